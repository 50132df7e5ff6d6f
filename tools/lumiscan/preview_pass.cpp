#include "preview_pass.h"

#include <algorithm>
#include <cstring>

#include "interrupt.h"
#include "scan_page.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

constexpr long kPreviewBlockLines = 256;

// The columns and lines of the preview that an area in inches covers, from its top.
struct Window {
    long left = 0, top = 0, width = 0, height = 0;
};

Window WindowOf(const ScanStruct& settings, const GlassPreview& p) {
    const double dpiX = DpiOf(p.info.biXPelsPerMeter), dpiY = DpiOf(p.info.biYPelsPerMeter);
    const long w = p.info.biWidth, h = p.info.biHeight;
    auto clamp = [](double v, long hi) { return std::clamp(static_cast<long>(v), 0L, hi); };
    Window win;
    win.left = clamp((settings.sh.fLeft - p.left) * dpiX, w - 1);
    win.top = clamp((settings.sh.fTop - p.top) * dpiY, h - 1);
    win.width = std::max(1L, clamp((settings.sh.fRight - p.left) * dpiX + 0.5, w) - win.left);
    win.height = std::max(1L, clamp((settings.sh.fBottom - p.top) * dpiY + 0.5, h) - win.top);
    return win;
}

}  // namespace

GlassPreview PreviewGlass(const ScanStruct& settings) {
    GlassPreview p;
    ScanStruct preview = settings;
    ScanStruct glass{};
    short status = 0;
    SS_GetDefaultScanStruct(&status, &glass);
    preview.sh.fLeft = glass.sh.fLeft;
    preview.sh.fTop = glass.sh.fTop;
    preview.sh.fRight = glass.sh.fRight;
    preview.sh.fBottom = glass.sh.fBottom;
    p.left = glass.sh.fLeft;
    p.top = glass.sh.fTop;

    if (!SS_PreviewScanInit(&preview, &p.info, &p.lineBytes) || p.info.biHeight <= 0 || p.lineBytes <= 0) {
        SS_ScanEnd();
        Fail(kExitTransfer, "the preview could not start. Next: switch the scanner off and on");
    }
    const long height = p.info.biHeight;
    // The preview comes top of the glass first, each block with its lines bottom first:
    // a block goes below the ones before it in the bottom-first image, i.e. nearer the
    // buffer's start.
    p.image.resize(static_cast<size_t>(height * p.lineBytes));
    std::vector<unsigned char> block(static_cast<size_t>(std::min(height, kPreviewBlockLines) * p.lineBytes));
    long done = 0;
    while (done < height) {
        const short want = static_cast<short>(std::min(height - done, kPreviewBlockLines));
        const short got = SS_PreviewScan(block.data(), want);
        if (got <= 0) break;
        std::copy_n(block.data(), got * p.lineBytes, p.image.data() + (height - done - got) * p.lineBytes);
        done += got;
        if (PendingSignal() != 0) break;
    }
    SS_ScanEnd();
    StopIfInterrupted("during the preview");
    if (done < height)
        Fail(kExitTransfer,
             "the transfer from the scanner failed during the preview. Next: check the cable, scan again");
    return p;
}

void LearnHistograms(const ScanStruct& settings, const GlassPreview& preview) {
    // The area alone, so that the lid round a small page does not weigh in.
    const Window win = WindowOf(settings, preview);
    const int bytesPerPixel = preview.info.biBitCount / 8;
    const long lineBytes = (win.width * bytesPerPixel + 3) / 4 * 4;
    std::vector<unsigned char> area(static_cast<size_t>(win.height * lineBytes));
    for (long y = 0; y < win.height; ++y) {
        // Both bottom line first: line y of the area from the top is preview line top + y.
        const long from = preview.info.biHeight - 1 - (win.top + y), to = win.height - 1 - y;
        std::memcpy(area.data() + to * lineBytes,
                    preview.image.data() + from * preview.lineBytes + win.left * bytesPerPixel,
                    static_cast<size_t>(win.width * bytesPerPixel));
    }
    BITMAPINFOHEADER info = preview.info;
    info.biWidth = win.width;
    info.biHeight = win.height;
    info.biSizeImage = static_cast<DWORD>(area.size());
    ScanStruct effect = settings;
    effect.sh.nCalibCtrl = 0;   // count the histograms
    effect.bHistoEqualize = 0;  // of the levels as they are, not as the last ones would spread them
    if (!SS_PreviewEffectInit(&effect, &info) ||
        !SS_PreviewEffect(area.data(), static_cast<short>(win.height)))
        Fail(kExitFailure, "the preview for --equalize could not be measured (error " +
                               std::to_string(SS_GetErrCode()) + "). Next: scan without --equalize");
}

}  // namespace lumiscan
