#include "auto_area.h"

#include <cstdio>

#include "scan_page.h"

namespace lumiscan {

namespace {

// Lines of margin the area finder adds above and below the document.
constexpr short kMarginLines = 0;
// The area finder takes a pixel whose three channels all lie below this as the lid
// (the "AutoEdgeBlack" default); it reads the setting itself.
constexpr int kLidLevel = 30;
// Of the preview outside the area found, at least this share must be that dark for the
// edges to be the page's: a light lid, near the level, reads as page in places.
constexpr double kSureDarkShare = 0.9;
// An area found that spans this much of the glass both ways has found no edge at all.
constexpr long kWholeGlassPercent = 97;

struct Rect {
    long left, top, right, bottom;  // lines from the top of the preview
};

// The share of the pixels outside `r` that the area finder counts as lid.
double DarkShareOutside(const GlassPreview& p, const Rect& r) {
    long dark = 0, all = 0;
    const long w = p.info.biWidth, h = p.info.biHeight;
    for (long y = 0; y < h; ++y) {
        const unsigned char* line = p.image.data() + (h - 1 - y) * p.lineBytes;
        const bool rowInside = y >= r.top && y < r.bottom;
        for (long x = 0; x < w; ++x) {
            if (rowInside && x >= r.left && x < r.right) continue;
            const unsigned char* px = line + 3 * x;
            dark += px[0] < kLidLevel && px[1] < kLidLevel && px[2] < kLidLevel;
            ++all;
        }
    }
    return all == 0 ? 1.0 : static_cast<double>(dark) / static_cast<double>(all);
}

}  // namespace

ScanStruct FindDocument(const ScanStruct& settings, const GlassPreview& preview, double* degrees) {
    if (degrees) *degrees = 0;
    BITMAPINFOHEADER info = preview.info;
    const long height = info.biHeight;
    // The preview is a BMP body, bottom line first, as the area finder takes it; the lines
    // it reports count from the buffer's start, the bottom of the glass.
    long left = 0, low = 0, right = 0, high = 0;
    double angle = 0;
    std::vector<unsigned char> image = preview.image;  // the finder takes a writable buffer
    SS_GetAutoArea(image.data(), &info, &left, &low, &right, &high, &angle, kMarginLines);
    const Rect found{left, height - high, right, height - low};
    if (found.right <= found.left || found.bottom <= found.top) {
        std::fprintf(stderr, "lumiscan: warning: no document found on the glass; scanning the whole area\n");
        return settings;
    }
    // An area as large as the glass is the lid taken for the page, not a page found.
    const bool wholeGlass = (found.right - found.left) * 100 >= info.biWidth * kWholeGlassPercent &&
                            (found.bottom - found.top) * 100 >= height * kWholeGlassPercent;
    const double share = wholeGlass ? 0.0 : DarkShareOutside(preview, found);
    if (wholeGlass || share < kSureDarkShare) {
        char why[96];
        if (wholeGlass)
            std::snprintf(why, sizeof why, "no edge stands out against it");
        else
            std::snprintf(why, sizeof why, "%.0f%% of what lies round the area found is dark, %.0f%% needed",
                          share * 100, kSureDarkShare * 100);
        std::fprintf(stderr,
                     "lumiscan: warning: the document's edges cannot be told from the lid (%s); scanning "
                     "the area as given, not turned. Next: scan on a dark backing, or give the area with "
                     "-l -t -x -y\n",
                     why);
        return settings;
    }
    const double dpiX = DpiOf(info.biXPelsPerMeter), dpiY = DpiOf(info.biYPelsPerMeter);
    ScanStruct result = settings;
    result.sh.fLeft = static_cast<float>(preview.left + found.left / dpiX);
    result.sh.fTop = static_cast<float>(preview.top + found.top / dpiY);
    result.sh.fRight = static_cast<float>(preview.left + found.right / dpiX);
    result.sh.fBottom = static_cast<float>(preview.top + found.bottom / dpiY);
    std::fprintf(stderr, "lumiscan: document found at %.2f,%.2f to %.2f,%.2f inches, skewed %.2f degrees\n",
                 result.sh.fLeft, result.sh.fTop, result.sh.fRight, result.sh.fBottom, angle);
    if (degrees) *degrees = angle;
    return result;
}

}  // namespace lumiscan
