// Finding and cutting photos in memory, without a scanner: a white border exactly as
// light as the lid is told from it by the thin shadow along the photo's edge alone, and a
// photo on a black lid by its colour; each comes out at its size and straight.
#include "photo_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "photo_glass.h"

namespace lumiscan {
namespace {

using lumikit::testing::GlassPhoto;

struct Lid {
    const char* name;
    unsigned char level;  // grey
    unsigned char border;
    double shadowMm;  // the width of the shadow round each photo; 0 none
};

// The glass at one point: the photo there, its shadow, or the lid.
void At(const std::vector<GlassPhoto>& photos, const Lid& lid, double gx, double gy, unsigned char rgb[3]) {
    rgb[0] = rgb[1] = rgb[2] = lid.level;
    for (const GlassPhoto& ph : photos) {
        double u = 0, v = 0;
        if (ph.PhotoPoint(gx, gy, u, v)) {
            ph.Colour(u, v, rgb);
            if (rgb[0] == 250 && rgb[1] == 250) rgb[0] = rgb[1] = rgb[2] = lid.border;
            return;
        }
        GlassPhoto grown = ph;
        grown.w += 2 * lid.shadowMm / 25.4, grown.h += 2 * lid.shadowMm / 25.4;
        if (lid.shadowMm > 0 && grown.PhotoPoint(gx, gy, u, v)) rgb[0] = rgb[1] = rgb[2] = lid.level * 6 / 10;
    }
}

// The glass at `dpi` as a sensor sees it: each pixel the mean of the light over its area
// (3 x 3 points), so that a shadow narrower than a pixel still darkens it.
Picture Render(const std::vector<GlassPhoto>& photos, const Lid& lid, double dpi) {
    Picture p = Picture::Blank(long(8.0 * dpi), long(8.0 * dpi), 3);
    for (long y = 0; y < p.height; ++y)
        for (long x = 0; x < p.width; ++x) {
            int sum[3] = {0, 0, 0};
            for (int k = 0; k < 9; ++k) {
                unsigned char rgb[3];
                At(photos, lid, (x + (k % 3 + 0.5) / 3) / dpi, (y + (k / 3 + 0.5) / 3) / dpi, rgb);
                for (int c = 0; c < 3; ++c) sum[c] += rgb[c];
            }
            for (int c = 0; c < 3; ++c) p.Line(y)[3 * x + c] = static_cast<unsigned char>((sum[c] + 4) / 9);
        }
    return p;
}

TEST(PhotoSplit, EachPhotoIsFoundMeasuredAndCut) {
    constexpr double kPreviewDpi = 50, kScanDpi = 100;
    const std::vector<GlassPhoto> three = lumikit::testing::ThreePhotos();
    struct Case {
        Lid lid;
        std::vector<GlassPhoto> photos;
    };
    // On the white lid, the two photos with white borders: what tells them from the lid is
    // the shadow alone (a borderless photo on the lid is the tool's test on the virtual
    // scanner, whose optics and shadow are the machine's own).
    const Case cases[] = {{{"white lid as light as the borders", 235, 235, 0.4}, {three[0], three[1]}},
                          {{"black lid", 12, 245, 0}, three}};
    for (const Case& c : cases) {
        const Lid& lid = c.lid;
        const std::vector<GlassPhoto>& photos = c.photos;
        SCOPED_TRACE(lid.name);
        const std::vector<GlassArea> found = FindPhotos(Render(photos, lid, kPreviewDpi), kPreviewDpi);
        ASSERT_EQ(found.size(), photos.size());
        const Picture scan = Render(photos, lid, kScanDpi);
        for (size_t i = 0; i < photos.size(); ++i) {
            SCOPED_TRACE(i);
            const GlassPhoto& p = photos[i];
            EXPECT_TRUE(found[i].single) << found[i].why;
            EXPECT_NEAR(found[i].cx, p.cx, 0.05);
            EXPECT_NEAR(found[i].cy, p.cy, 0.05);
            PhotoEdges edges;
            std::string why;
            ASSERT_TRUE(MeasurePhoto(scan, kScanDpi, Scaled(found[i], 0, 0, kScanDpi),
                                     3 * kScanDpi / kPreviewDpi, edges, why))
                << why;
            EXPECT_NEAR(edges.width, p.w * kScanDpi, 0.01 * p.w * kScanDpi);
            EXPECT_NEAR(edges.height, p.h * kScanDpi, 0.01 * p.h * kScanDpi);
            EXPECT_NEAR(edges.degrees, p.degrees, 0.3);
            const Picture cut = CutPhoto(scan, edges);
            EXPECT_NEAR(cut.width, p.w * kScanDpi, 0.01 * p.w * kScanDpi + 2);
            // The cut's corners are the photo's, not the lid or its shadow.
            for (long y : {0L, cut.height - 1})
                for (long x : {0L, cut.width - 1}) {
                    const unsigned char* px = cut.Line(y) + 3 * x;
                    const int level = (px[0] + px[1] + px[2]) / 3;
                    if (p.border > 0)
                        EXPECT_EQ(level, lid.border) << x << "," << y;
                    else
                        EXPECT_GT(std::abs(level - lid.level), 40) << x << "," << y;
                }
        }
    }
}

}  // namespace
}  // namespace lumiscan
