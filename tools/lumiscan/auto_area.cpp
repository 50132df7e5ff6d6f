#include "auto_area.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "scan_page.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

// Lines of margin the area finder adds above and below the document.
constexpr short kMarginLines = 0;

}  // namespace

ScanStruct FindDocument(const ScanStruct& settings, double* degrees) {
    if (degrees) *degrees = 0;
    double angle = 0;
    ScanStruct preview = settings;
    ScanStruct glass{};
    short status = 0;
    SS_GetDefaultScanStruct(&status, &glass);
    preview.sh.fLeft = glass.sh.fLeft;
    preview.sh.fTop = glass.sh.fTop;
    preview.sh.fRight = glass.sh.fRight;
    preview.sh.fBottom = glass.sh.fBottom;

    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    if (!SS_PreviewScanInit(&preview, &info, &lineBytes) || info.biHeight <= 0 || lineBytes <= 0) {
        SS_ScanEnd();
        Fail(kExitTransfer,
             "the preview for --auto-area could not start. Next: switch the scanner off and on");
    }
    const long height = info.biHeight;
    // The preview comes top of the glass first, each block with its lines bottom first:
    // a block goes below the ones before it in the bottom-first image, i.e. nearer the
    // buffer's start.
    std::vector<unsigned char> image(static_cast<size_t>(height * lineBytes));
    std::vector<unsigned char> block(static_cast<size_t>(std::min(height, 256L) * lineBytes));
    long done = 0;
    while (done < height) {
        const short want = static_cast<short>(std::min(height - done, 256L));
        const short got = SS_PreviewScan(block.data(), want);
        if (got <= 0) break;
        std::copy_n(block.data(), got * lineBytes, image.data() + (height - done - got) * lineBytes);
        done += got;
    }
    SS_ScanEnd();
    if (done < height)
        Fail(kExitTransfer,
             "the transfer from the scanner failed during the preview. Next: check the cable, scan again");

    // The preview is a BMP body, bottom line first, as the area finder takes it; the lines
    // it reports count from the buffer's start, the bottom of the glass.
    long left = 0, low = 0, right = 0, high = 0;
    SS_GetAutoArea(image.data(), &info, &left, &low, &right, &high, &angle, kMarginLines);
    const long top = height - high, bottom = height - low;
    if (right <= left || bottom <= top) {
        std::fprintf(stderr, "lumiscan: no document found on the glass; scanning the whole area\n");
        return settings;
    }
    const double dpiX = DpiOf(info.biXPelsPerMeter), dpiY = DpiOf(info.biYPelsPerMeter);
    ScanStruct found = settings;
    found.sh.fLeft = static_cast<float>(preview.sh.fLeft + left / dpiX);
    found.sh.fTop = static_cast<float>(preview.sh.fTop + top / dpiY);
    found.sh.fRight = static_cast<float>(preview.sh.fLeft + right / dpiX);
    found.sh.fBottom = static_cast<float>(preview.sh.fTop + bottom / dpiY);
    std::fprintf(stderr, "lumiscan: document found at %.2f,%.2f to %.2f,%.2f inches, skewed %.2f degrees\n",
                 found.sh.fLeft, found.sh.fTop, found.sh.fRight, found.sh.fBottom, angle);
    if (degrees) *degrees = angle;
    return found;
}

}  // namespace lumiscan
