// Photos cut out of one scan of the glass (--split), and one page cut to its edges
// (--deskew), on the virtual scanner's white lid and on a black one. Every figure is
// measured here on the files written, from what the glass holds: each photo's size, the
// straightness of the dark bar across it, and the levels along its outermost pixels
// against the lid's own, taken from a plain scan of the same glass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "photo_glass.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using lumikit::testing::GlassPhoto;
using test::Result;

constexpr int kGlassDpi = 200;
constexpr double kGlassWidthIn = 7.5, kGlassHeightIn = 7.2;

struct Image {
    int width = 0, height = 0;
    std::string rgb;
    int Level(int x, int y) const {  // the mean of the three channels
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (size_t(y) * width + x) * 3;
        return (p[0] + p[1] + p[2]) / 3;
    }
};

Image Load(const std::string& path) {
    Image im;
    const std::string size = test::Run("identify -format '%w %h' '" + path + "'");
    if (std::sscanf(size.c_str(), "%d %d", &im.width, &im.height) != 2) return {};
    im.rgb = test::Run("convert '" + path + "' -depth 8 rgb:-");
    if (im.rgb.size() != size_t(im.width) * im.height * 3) return {};
    return im;
}

// The median level of a rectangle of the image (pixels).
int MedianLevel(const Image& im, int l, int t, int r, int b) {
    std::vector<int> v;
    for (int y = t; y < b; ++y)
        for (int x = l; x < r; ++x) v.push_back(im.Level(x, y));
    if (v.empty()) return -1;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Where, going down column x from row y0, the level first falls below `level`: the upper
// edge of the dark bar, to a fraction of a pixel; -1 when it never does before y1.
double FallBelow(const Image& im, int x, int y0, int y1, int level) {
    for (int y = y0 + 1; y < y1; ++y) {
        const int a = im.Level(x, y - 1), b = im.Level(x, y);
        if (a >= level && b < level) return y - 1 + 0.5 + double(a - level) / double(a - b);
    }
    return -1;
}

// The bar's upper edge on the output: its angle (degrees, from a straight line through
// its points) and its mean row.
struct Bar {
    double degrees = 99, row = -1;
};
Bar MeasureBar(const Image& im, int barLevel) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int x = im.width / 5; x < im.width * 4 / 5; ++x) {
        const double y = FallBelow(im, x, im.height / 8, im.height / 2, barLevel);
        if (y < 0) continue;
        n += 1, sx += x, sy += y, sxx += double(x) * x, sxy += x * y;
    }
    if (n < im.width / 4.0) return {};
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    return {std::atan(slope) * 180 / M_PI, sy / n};
}

// The share of the outermost ring of pixels that look like lid: for a photo with a white
// border, anything darker than half-way from the lid to the border (the lid, its shadow);
// for a textured edge on a white lid, anything as light as the lid; on a black lid,
// anything dark.
double LidShare(const Image& im, const GlassPhoto& photo, bool whiteLid, int lid, int border) {
    long lidLike = 0, all = 0;
    auto looksLid = [&](int v) {
        if (!whiteLid) return v < lid + 40;
        return photo.border > 0 ? v < (lid + border) / 2 : v > lid - 12;
    };
    for (int x = 0; x < im.width; ++x)
        for (int y : {0, im.height - 1}) lidLike += looksLid(im.Level(x, y)), ++all;
    for (int y = 1; y < im.height - 1; ++y)
        for (int x : {0, im.width - 1}) lidLike += looksLid(im.Level(x, y)), ++all;
    return double(lidLike) / double(all);
}

class Split : public test::ToolRun {
protected:
    void Glass(const std::vector<GlassPhoto>& photos) const {
        ASSERT_TRUE(lumikit::testing::WritePhotoGlass(Path("glass.bmp"), photos, kGlassWidthIn,
                                                      kGlassHeightIn, kGlassDpi));
    }
    std::string Env(const char* lid) const {
        return std::string("LUMIKIT_VIRTUAL_GLASS=glass.bmp LUMIKIT_VIRTUAL_LID=") + lid;
    }
};

TEST_F(Split, EachPhotoComesOutStraightAtItsSizeWithNoLidLeft) {
    struct Case {
        const char* name;
        const char* lid;
        std::vector<GlassPhoto> photos;
        std::string args;
        int dpi;
        std::vector<std::string> files;
    };
    const std::vector<GlassPhoto> page = {{3.8, 3.6, 5.0, 6.0, 2.5, 0.25}};
    const Case cases[] = {
        {"three photos, white lid",
         "white",
         lumikit::testing::ThreePhotos(),
         "--split --resolution 150 --batch=photo%d.png",
         150,
         {"photo1.png", "photo2.png", "photo3.png"}},
        {"three photos, black lid",
         "black",
         lumikit::testing::ThreePhotos(),
         "--split --resolution 150 --batch=photo%d.png",
         150,
         {"photo1.png", "photo2.png", "photo3.png"}},
        {"one page, --deskew, white lid",
         "white",
         page,
         "--deskew --resolution 75 -o page.png",
         75,
         {"page.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Glass(c.photos);
        // The levels of the lid (in the glass's upper left corner, clear of every photo), of
        // the first photo's white border and of its bar, from a plain scan of the top of the
        // glass down to that bar.
        const GlassPhoto& first = c.photos.front();
        const double barY = first.cy - first.h * 0.16;
        ASSERT_EQ(Tool("--resolution 50 -y " + std::to_string(int((barY + 0.2) * 25.4)) + " -o plain.png",
                       Env(c.lid))
                      .status,
                  0);
        const Image plain = Load(Path("plain.png"));
        ASSERT_GT(plain.width, 0);
        const int lid = MedianLevel(plain, 5, 5, 15, 25);  // 0.1-0.3 x 0.1-0.5 inches
        const int border =
            MedianLevel(plain, int((first.cx - first.w / 4) * 50), int((first.cy - first.h / 2) * 50 + 4),
                        int((first.cx + first.w / 4) * 50), int((first.cy - first.h / 2) * 50 + 6));
        const int bar = MedianLevel(plain, int(first.cx * 50 - 5), int(barY * 50 - 1), int(first.cx * 50 + 5),
                                    int(barY * 50 + 1));

        const Result r = Tool(c.args, Env(c.lid));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        for (size_t i = 0; i < c.files.size(); ++i) {
            SCOPED_TRACE(c.files[i]);
            const GlassPhoto& p = c.photos[i];
            const Image out = Load(Path(c.files[i]));
            ASSERT_GT(out.width, 0) << r.err;
            EXPECT_NEAR(out.width, p.w * c.dpi, 0.01 * p.w * c.dpi) << r.err;
            EXPECT_NEAR(out.height, p.h * c.dpi, 0.01 * p.h * c.dpi) << r.err;
            const Bar b = MeasureBar(out, (bar + 80) / 2);
            EXPECT_NEAR(b.degrees, 0, 0.3) << r.err;
            EXPECT_NEAR(b.row, GlassPhoto::kBarTop * p.h * c.dpi, 0.01 * p.h * c.dpi) << r.err;
            EXPECT_LT(LidShare(out, p, std::string(c.lid) == "white", lid, border), 0.005)
                << "lid " << lid << ", border " << border;
        }
    }
}

TEST_F(Split, PhotosThatTouchAreAWarningNamingTheirArea) {
    // Two photos lying over each other's corner, one apart from them, and one against the
    // glass's left edge.
    Glass({{2.0, 2.0, 2.4, 1.8, 0, 0},
           {3.6, 3.1, 2.0, 1.6, 12, 0},
           {5.5, 6.0, 2.0, 1.4, -3, 0.1},
           {0.6, 6.3, 1.2, 0.8, 0, 0}});
    const Result dry = Tool("-n --split --resolution 50 -o album.tiff", Env("white"));
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.err.find("would cut 3 photos"), std::string::npos) << dry.err;
    // An area on the command line takes the photos whose middle lies in it.
    const Result part = Tool("-n --split --resolution 50 -x 100 -y 120 -o album.tiff", Env("white"));
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_NE(part.err.find("would cut 1 photo from"), std::string::npos) << part.err;

    const Result r = Tool("--split --resolution 50 -o album.tiff", Env("white"));
    ASSERT_EQ(r.status, 0) << r.err;
    double l = 0, rt = 0, t = 0, b = 0;
    const size_t at = r.err.find("warning: the area at ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "warning: the area at %lf-%lf mm across, %lf-%lf mm down", &l,
                          &rt, &t, &b),
              4)
        << r.err;
    // The pair's bounding box: 0.8 inch from the left to the turned photo's right corner.
    EXPECT_NEAR(l, 0.8 * 25.4, 2);
    EXPECT_NEAR(t, 1.1 * 25.4, 2);
    EXPECT_NEAR(rt, (3.6 + 1.0 * std::cos(12 * M_PI / 180) + 0.8 * std::sin(12 * M_PI / 180)) * 25.4, 2);
    EXPECT_NEAR(b, (3.1 + 1.0 * std::sin(12 * M_PI / 180) + 0.8 * std::cos(12 * M_PI / 180)) * 25.4, 2);
    EXPECT_NE(r.err.find("(it touches the edge of the glass)"), std::string::npos) << r.err;
    // Every area is a page of the one file: the pair as it lies, the photo apart, the one
    // on the edge as it lies.
    EXPECT_EQ(test::Run("identify -format '%w %h\\n' '" + Path("album.tiff") + "' | wc -l"), "3\n");
    const std::string pages = test::Run("identify -format '%w %h\\n' '" + Path("album.tiff") + "'");
    int w2 = 0, h2 = 0;
    ASSERT_EQ(std::sscanf(pages.c_str() + pages.find('\n') + 1, "%d %d", &w2, &h2), 2) << pages;
    EXPECT_NEAR(w2, 100, 3);  // a pixel inside each edge
    EXPECT_NEAR(h2, 70, 3);
}

TEST_F(Split, RefusesWhatItCannotWrite) {
    struct Case {
        const char* args;
        const char* says;
    };
    const Case cases[] = {
        {"--split -o one.png", "give --batch=photo%d.png, or -o a PDF or TIFF file"},
        {"--split --mode Lineart --batch=p%d.png", "--split cuts photos from colour and grey scans"},
        {"--split --batch-count 3 --batch=p%d.png", "--split scans the glass once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Tool(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace lumiscan
