// The streak measurement on strips built in memory: the lightness of columns, the step
// search with its two group sizes, and the block of lines it reads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "diag/streaks.h"
#include "diag_images.h"
#include "platform/test_tempdir.h"

namespace lumikit::testing {
namespace {

// L* of a neutral grey level v: the channel weights add up to 1.
double GreyLightness(int v) {
    const double y = v / 255.0;
    return y > 0.008856 ? 116.0 * std::cbrt(y) - 16.0 : 903.3 * y;
}

TEST(Streaks, ColumnLightnessFromTheColumnsIntegerMeans) {
    struct Case {
        int r, g, b;
        double lightness;
    };
    const Case cases[] = {
        {255, 255, 255, 100.0},
        {0, 0, 0, 0.0},
        {2, 2, 2, GreyLightness(2)},  // below the cube root's range
        {120, 120, 120, GreyLightness(120)},
        {255, 0, 0, 116.0 * std::cbrt(0.2896) - 16.0},
        {0, 0, 255, 116.0 * std::cbrt(0.1046) - 16.0},
    };
    const long width = sizeof(cases) / sizeof(cases[0]);
    CDib image;
    // Two lines; the second one level higher in every channel (except at 255), so the
    // means lie half a level up and are cut back to the first line's levels.
    MakeImage(image, width, 2, 100, [&](long x, long y, int c) {
        const int v = c == 0 ? cases[x].r : c == 1 ? cases[x].g : cases[x].b;
        return y == 1 && v < 255 ? v + 1 : v;
    });
    std::vector<double> lightness;
    diag::ColumnLightness(image.GetImgBuf(), image.GetLineByte(), 2, width, lightness);
    ASSERT_EQ(lightness.size(), static_cast<size_t>(width));
    for (long x = 0; x < width; ++x) EXPECT_NEAR(lightness[x], cases[x].lightness, 1e-3) << x;
}

TEST(Streaks, StepBetweenGroupsTwoApart) {
    struct Case {
        const char* name;
        std::vector<double> lightness;
        int k;
        double step;
        long position;
    };
    const std::vector<double> flat(40, 50.0);
    auto with = [&](std::vector<std::pair<size_t, double>> changes) {
        std::vector<double> v = flat;
        for (auto [i, value] : changes) v[i] = value;
        return v;
    };
    const Case cases[] = {
        {"flat", flat, 2, 0.0, -7},
        // Column 9 lies in group 4 of two columns, compared with group 6 (columns 12, 13).
        {"one column, pairs of two", with({{9, 40.0}}), 2, 5.0, 8},
        // Group 5 (columns 10, 11) is only ever compared with group 7.
        {"second of a pair", with({{10, 44.0}}), 2, 3.0, 10},
        {"one column, groups of ten", with({{25, 30.0}}), 10, 2.0, 0},
        // The largest step wins; an equal one later does not replace it.
        {"largest first", with({{1, 40.0}, {17, 40.0}, {33, 30.0}}), 2, 10.0, 32},
        {"equal later", with({{1, 40.0}, {17, 40.0}}), 2, 5.0, 0},
        // 39 columns: groups of 20 leave one group, nothing to compare.
        {"one group", std::vector<double>(39, 10.0), 20, 0.0, -7},
    };
    for (const Case& c : cases) {
        double step = -1;
        long position = -7;
        diag::FindStep(c.lightness, c.k, step, position);
        EXPECT_DOUBLE_EQ(step, c.step) << c.name;
        EXPECT_EQ(position, c.position) << c.name;
    }
}

class StreakBlock : public ::testing::Test {
protected:
    static constexpr long kWidth = 220, kHeight = 70;
    // A strip of grey 180 with a dark column (60) at 101 on image lines 15-64 and one at
    // 150 on the lines outside them.
    static int Strip(long x, long y) {
        const long line = kHeight - 1 - y;  // buffer lines run from the bottom
        const bool inBlock = line >= 15 && line < 65;
        if ((x == 101 && inBlock) || (x == 150 && !inBlock)) return 60;
        return 180;
    }
    bool Measure(const PixelFn& level, long start, int slots, double* result, long* position) {
        const std::string path = m_dir.File("strip.bmp");
        EXPECT_TRUE(WriteImage(path, kWidth, kHeight, 150, level));
        CFile file;
        EXPECT_TRUE(file.Open(path.c_str(), CFile::modeRead));
        CDib image;
        EXPECT_EQ(image.ReadBmp(file), 1);
        return diag::MeasureStreakBlock(image, file, start, slots, result, position);
    }
    TempDir m_dir;
};

TEST_F(StreakBlock, MeasuresTheFiftyLinesFromTheStart) {
    double result[2] = {-1, -1};
    long position[2] = {-7, -7};
    ASSERT_TRUE(Measure([](long x, long y, int) { return Strip(x, y); }, 15, 2, result, position));
    const double depth = GreyLightness(180) - GreyLightness(60);
    // Column 101: group 50 of two (compared with 48), group 5 of twenty (with 7).
    EXPECT_NEAR(result[0], depth / 2, 1e-9);
    EXPECT_EQ(position[0], 96);
    EXPECT_NEAR(result[1], depth / 20, 1e-9);
    EXPECT_EQ(position[1], 100);

    // One slot: the second stays as it was.
    double one[2] = {-1, -1};
    long onePosition[2] = {-7, -7};
    ASSERT_TRUE(Measure([](long x, long y, int) { return Strip(x, y); }, 15, 1, one, onePosition));
    EXPECT_EQ(one[0], result[0]);
    EXPECT_EQ(one[1], -1);
    EXPECT_EQ(onePosition[1], -7);
}

TEST_F(StreakBlock, UniformStripGivesZeroAndLeavesPositions) {
    double result[2] = {-1, -1};
    long position[2] = {-7, 1234};
    ASSERT_TRUE(Measure([](long, long, int) { return 180; }, 15, 2, result, position));
    EXPECT_EQ(result[0], 0.0);
    EXPECT_EQ(result[1], 0.0);
    EXPECT_EQ(position[0], -7);
    EXPECT_EQ(position[1], 1234);
}

TEST_F(StreakBlock, BlockMustLieInsideTheImage) {
    const PixelFn uniform = [](long, long, int) { return 180; };
    for (long start : {20L, 21L, -1L}) {
        double result[2] = {-1, -1};
        long position[2] = {-7, -7};
        EXPECT_EQ(Measure(uniform, start, 2, result, position), start == 20) << start;
        if (start != 20) {
            EXPECT_EQ(result[0], -1);
        }
    }
}

}  // namespace
}  // namespace lumikit::testing
