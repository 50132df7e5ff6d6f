// Skew detection on bright rectangles drawn on black with a known angle.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lumikit/fillarea.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A 24-bit image, line y at y * stride (top line first), black with a bright rectangle of
// w x h pixels centred at (cx, cy) and turned by `degrees`: a positive angle makes its
// upper edge rise towards the right.
struct Page {
    CDib dib;
    std::vector<unsigned char> lines;
    Page(long width, long height, double cx, double cy, double w, double h, double degrees) {
        dib.NewPixelBmp(24, height, width, 100, 100);
        const long stride = dib.GetLineByte();
        lines.assign(static_cast<size_t>(height * stride), 0);
        const double t = degrees * kPi / 180, c = std::cos(t), s = std::sin(t);
        for (long y = 0; y < height; ++y)
            for (long x = 0; x < width; ++x) {
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                const double along = dx * c - dy * s;  // along the upper edge
                const double across = dx * s + dy * c;
                if (std::fabs(along) <= w / 2 && std::fabs(across) <= h / 2) {
                    unsigned char* p = &lines[static_cast<size_t>(y * stride + 3 * x)];
                    p[0] = 210, p[1] = 220, p[2] = 230;
                }
            }
    }
};

}  // namespace

TEST(SkewWand, AngleOfRotatedRectangles) {
    for (double degrees : {5.0, -5.0, 10.0, -10.0, 2.0, -2.0}) {
        Page page(500, 450, 250, 225, 320, 200, degrees);
        CSkewWand wand;
        ASSERT_EQ(wand.Reset(&page.dib, 0, 5, 40), 1);
        ASSERT_EQ(wand.FindEdge(page.lines.data(), page.dib.GetHeight()), 1);
        // Rising upper edge: the upper-left / lower-right pair is the flatter one and the
        // result is negative; falling: positive.
        EXPECT_NEAR(wand.CalcSkewAngle(), -degrees, 0.6) << degrees;

        long left, top, right, bottom;
        wand.GetRect(&left, &top, &right, &bottom, 0);
        const double t = std::fabs(degrees) * kPi / 180;
        const double halfW = (320 * std::cos(t) + 200 * std::sin(t)) / 2;
        const double halfH = (320 * std::sin(t) + 200 * std::cos(t)) / 2;
        EXPECT_NEAR(left, 250 - halfW, 2) << degrees;
        EXPECT_NEAR(right, 250 + halfW, 2) << degrees;
        EXPECT_NEAR(top, 225 - halfH, 4) << degrees;
        EXPECT_NEAR(bottom, 225 + halfH, 4) << degrees;
    }
}

TEST(SkewWand, StraightRectangleAndTheImageBorders) {
    // Touching the top of the image: rows 0 ... 49, columns 100 ... 299.
    Page page(400, 120, 200, 25, 200, 50, 0);
    CSkewWand wand;
    ASSERT_EQ(wand.Reset(&page.dib, 0, 5, 40), 1);
    // An end line past the image is cut to its height.
    ASSERT_EQ(wand.FindEdge(page.lines.data(), 1000), 1);
    const double angle = wand.CalcSkewAngle();
    EXPECT_EQ(angle, 0.0);
    EXPECT_TRUE(std::signbit(angle)) << "the upper left edge is the smallest: negated zero";

    struct Case {
        short margin;
        long left, top, right, bottom;
    };
    for (const Case& c : {Case{0, 100, 0, 299, 50}, Case{2, 100, 0, 299, 52}}) {
        long l = -1, t = -1, r = -1, b = -1;
        wand.GetRect(&l, &t, &r, &b, c.margin);
        EXPECT_EQ((std::vector<long>{l, t, r, b}), (std::vector<long>{c.left, c.top, c.right, c.bottom}))
            << "margin " << c.margin;
    }

    // Content reaching the bottom: the margin is cut at the image height.
    Page low(400, 60, 200, 35, 200, 50, 0);
    ASSERT_EQ(wand.Reset(&low.dib, 0, 5, 40), 1);
    ASSERT_EQ(wand.FindEdge(low.lines.data(), 60), 1);
    long l, t, r, b;
    wand.GetRect(&l, &t, &r, &b, 20);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(b, 60);

    // A start line below the content finds nothing; the positions stay as Reset left them.
    ASSERT_EQ(wand.Reset(&page.dib, 80, 5, 40), 1);
    ASSERT_EQ(wand.FindEdge(page.lines.data(), 120), 1);
    wand.GetRect(&l, &t, &r, &b, 0);
    EXPECT_EQ((std::vector<long>{l, t, r, b}), (std::vector<long>{0, 80, 0, 80}));
}

TEST(SkewWand, OnlyColourImages) {
    CDib grey;
    ASSERT_EQ(grey.NewPixelBmp(8, 4, 16, 100, 100), 1);
    std::vector<unsigned char> lines(static_cast<size_t>(4 * grey.GetLineByte()), 255);
    CSkewWand wand;
    ASSERT_EQ(wand.Reset(&grey, 0, 5, 40), 1);
    EXPECT_EQ(wand.FindEdge(lines.data(), 4), 0);
    CSkewWand fresh;
    EXPECT_EQ(fresh.FindEdge(lines.data(), 4), 0);
}
