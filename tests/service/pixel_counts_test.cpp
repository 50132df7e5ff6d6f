// Pixel counts: an area asked for in millimetres or inches gives the image a user
// reckons, width and height times the resolution, each to the nearest pixel, in every
// mode and at every resolution: the scanner's own, one it scales to, one it enlarges to,
// halftone's whole bytes and the far edges of the glass included.
#include <gtest/gtest.h>

#include "service/service_fixture.h"

namespace lumikit::testing {
namespace {

class PixelCounts : public ServiceTest {
protected:
    // The area as the tools give it: millimetres from the corner of the glass, in
    // single-precision inches.
    static virt::RectIn Mm(double left, double top, double width, double height) {
        auto in = [](double mm) { return double(static_cast<float>(mm / 25.4)); };
        return {in(left), in(top), in(left + width), in(top + height)};
    }
};

TEST_F(PixelCounts, AreasAndResolutionsGiveTheCountsAUserReckons) {
    struct Case {
        const char* what;
        int mode, dpi;
        virt::RectIn area;
        long width, height;
        int bits;
    };
    const virt::RectIn glass{0.0, 0.0, 8.5, 11.7};
    const Case cases[] = {
        {"an inch at 300 dpi, 0.1 mm in", 0, 300, Mm(0.1, 0.1, 25.4, 25.4), 300, 300, 24},
        {"an inch at 1200 dpi (enlarged)", 0, 1200, Mm(0, 0, 25.4, 25.4), 1200, 1200, 24},
        {"two inches at 50 dpi, 5 mm in", 0, 50, Mm(5, 5, 50.8, 50.8), 100, 100, 24},
        {"the whole glass at 150 dpi", 0, 150, glass, 1275, 1755, 24},
        {"the whole glass at 300 dpi", 1, 300, glass, 2550, 3510, 8},
        {"the whole glass in halftone", 3, 150, glass, 1275, 1755, 1},
        {"an inch in halftone", 3, 100, {1.0, 1.0, 2.0, 2.0}, 100, 100, 1},
        {"7.874 mm at 120 dpi (scaled)", 0, 120, Mm(20, 20, 7.874, 7.874), 37, 37, 24},
        {"1.1 inch at 250 dpi (scaled)", 1, 250, {1.0, 1.0, 2.1, 2.1}, 275, 275, 8},
        {"52.5 pixels at 150 dpi", 1, 150, {1.0, 1.0, 1.35, 2.0}, 53, 150, 8},
        {"line art, 33.3 x 10 mm", 2, 300, Mm(30, 30, 33.3, 10), 393, 118, 1},
        {"line art enlarged", 2, 1200, Mm(30, 30, 5, 5), 236, 236, 1},
        {"a tenth of an inch at 2400 dpi", 1, 2400, {2.0, 2.0, 2.1, 2.1}, 240, 240, 8},
    };
    Fresh();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScanStruct s = Record(c.mode, c.dpi, c.area);
        BITMAPINFOHEADER info{};
        long lineBytes = 0;
        ASSERT_EQ(SS_CalcScanInfo(&s, &info, &lineBytes), 1);
        EXPECT_EQ(info.biWidth, c.width);
        EXPECT_EQ(info.biHeight, c.height);
        EXPECT_EQ(info.biBitCount, c.bits);
        EXPECT_EQ(lineBytes, (c.width * c.bits + 31) / 32 * 4);
    }
    // DeScreen scans at 300 dpi and averages down to the resolution asked for.
    ScanStruct s = Record(0, 150, {1.0, 1.0, 3.0, 2.5});
    s.nFilter = 5;
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    ASSERT_EQ(SS_CalcScanInfo(&s, &info, &lineBytes), 1);
    EXPECT_EQ(info.biWidth, 300);
    EXPECT_EQ(info.biHeight, 225);
}

// The scan delivers what the dry run announced, line for line, never a byte past the
// caller's block: where the chain makes more (an enlargement, halftone's whole bytes at
// the right edge of the glass) the lines are cut to the announced width, and the cut
// keeps the image's pixels where they were.
TEST_F(PixelCounts, ScansDeliverTheAnnouncedImage) {
    struct Case {
        const char* what;
        int mode, dpi;
        virt::RectIn area;
        long width, height;
    };
    const Case cases[] = {
        {"colour enlarged", 0, 1200, {3.9, 3.9, 4.15, 4.1}, 300, 240},
        {"halftone to the glass's edge", 3, 100, {0.0, 3.8, 8.5, 4.3}, 850, 50},
        {"grey scaled", 1, 120, {3.8, 3.8, 4.31, 4.2}, 61, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        const Image img = ScanToMemory(Record(c.mode, c.dpi, c.area), 7);
        EXPECT_EQ(img.Width(), c.width);
        EXPECT_EQ(img.Height(), c.height);
    }
    // The enlarged grey scan sees the black box's top left corner (4.0 inches across and
    // down) where it lies: 0.1 inch, 120 pixels, in from the area's edges.
    Fresh();
    const Image img = ScanToMemory(Record(1, 1200, {3.9, 3.9, 4.15, 4.1}), 7);
    ASSERT_EQ(img.Width(), 300);
    const long y = 200, x = 240;
    EXPECT_GT(img.At(60, y), 150);
    EXPECT_LT(img.At(x, y), 60);
    int edge = 0;
    while (edge < 300 && img.At(edge, y) > 100) ++edge;
    EXPECT_NEAR(edge, 120, 3);
}

}  // namespace
}  // namespace lumikit::testing
