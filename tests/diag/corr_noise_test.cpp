// IQ_CalcCorrNoise on BMP files built in the test, whose series means are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "diag_images.h"
#include "lumikit/diag.h"
#include "platform/test_tempdir.h"

namespace lumikit::testing {
namespace {

// Residual extremes of a straight trend with series `raised` lifted by d: the fit takes
// a share of the lift from every point.
void LiftedResiduals(long n, long raised, double d, double& largest, double& smallest) {
    const double xm = (n - 1) / 2.0;
    double sxx = 0;
    for (long i = 0; i < n; ++i) sxx += (i - xm) * (i - xm);
    largest = 0.0;
    smallest = 255.0;
    for (long i = 0; i < n; ++i) {
        const double fitted = d / n + d * (raised - xm) * (i - xm) / sxx;
        const double r = (i == raised ? d : 0.0) - fitted;
        largest = std::max(largest, r);
        smallest = std::min(smallest, r);
    }
}

class CorrNoise : public ::testing::Test {
protected:
    // Writes the image and measures it; the three channels' results.
    int Run(bool columns, long width, long height, const PixelFn& level, std::vector<int> low = {0, 0, 0},
            std::vector<int> high = {255, 255, 255}) {
        const std::string path = m_dir.File("noise.bmp");
        EXPECT_TRUE(WriteImage(path, width, height, 300, level));
        std::fill(m_max, m_max + 3, -99.0);
        std::fill(m_min, m_min + 3, -99.0);
        return IQ_CalcCorrNoise(columns ? 1 : 0, path.c_str(), low.data(), high.data(), m_max, m_min);
    }
    TempDir m_dir;
    double m_max[3], m_min[3];
};

TEST_F(CorrNoise, StraightTrendsLeaveNoResidual) {
    struct Case {
        const char* name;
        bool columns;
        long width, height;
        PixelFn level;
    };
    const Case cases[] = {
        // Each line a level of its own on a straight ramp, differently per channel; the
        // pixels of a line alternate around it so that only the mean is straight.
        {"lines", false, 24, 16,
         [](long x, long y, int c) { return 40 + (c + 1) * 3 * static_cast<int>(y) + (x % 2 ? 5 : -5); }},
        {"columns", true, 16, 24,
         [](long x, long y, int c) { return 200 - (c + 2) * static_cast<int>(x) + (y % 2 ? 3 : -3); }},
        // Constant columns of a straight ramp give the same when read as lines.
        {"lines of a constant image", false, 30, 20, [](long, long, int c) { return 90 + c; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run(c.columns, c.width, c.height, c.level), 1);
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(m_max[j], 0.0, 1e-9) << j;
            EXPECT_NEAR(m_min[j], 0.0, 1e-9) << j;
        }
    }
}

TEST_F(CorrNoise, OneSteppedSeriesGivesItsResiduals) {
    struct Case {
        const char* name;
        bool columns;
        long width, height, raised;
    };
    // A streak (one column 12 levels up) and a flicker (one line 12 levels up) over a
    // straight ramp; the lines count from the bottom of the image, as stored.
    const Case cases[] = {
        {"column", true, 20, 26, 7}, {"line", false, 26, 20, 13}, {"first column", true, 12, 12, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run(c.columns, c.width, c.height,
                      [&](long x, long y, int ch) {
                          const long series = c.columns ? x : y;
                          return 60 + 2 * static_cast<int>(series) + ch + (series == c.raised ? 12 : 0);
                      }),
                  1);
        const long n = c.columns ? c.width : c.height;
        double largest, smallest;
        LiftedResiduals(n, c.raised, 12.0, largest, smallest);
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(m_max[j], largest, 1e-9) << j;
            EXPECT_NEAR(m_min[j], smallest, 1e-9) << j;
        }
        EXPECT_GT(m_max[0], 8.0);  // most of the lift stays in the residual
    }
}

TEST_F(CorrNoise, OnlySamplesInsideTheRangeCount) {
    // Line 5 carries specks of 250 (red) and 3 (blue) that would lift or sink its mean;
    // outside each channel's range they are left out. Green's range is empty.
    const PixelFn level = [](long x, long y, int c) {
        if (y == 5 && x % 4 == 0) return c == 0 ? 250 : c == 2 ? 3 : 100;
        return 100 + static_cast<int>(y);
    };
    ASSERT_EQ(Run(false, 20, 10, level, {10, 200, 10}, {240, 100, 240}), 1);
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(m_max[j], 0.0, 1e-9) << j;
        EXPECT_NEAR(m_min[j], 0.0, 1e-9) << j;
    }

    // The same specks inside the range do count.
    ASSERT_EQ(Run(false, 20, 10, level), 1);
    EXPECT_GT(m_max[0], 10.0);
    EXPECT_LT(m_min[2], -5.0);
}

TEST_F(CorrNoise, SeriesShorterThanTheirCountTakeWhatTheImageHas) {
    // 40 columns but only 6 lines: every column gives its 6 samples and nothing beyond
    // the image is read. One series: no line to fit.
    ASSERT_EQ(Run(true, 40, 6, [](long x, long, int) { return 30 + static_cast<int>(x); }), 1);
    EXPECT_NEAR(m_max[1], 0.0, 1e-9);
    ASSERT_EQ(Run(false, 40, 1, [](long x, long, int) { return static_cast<int>(x); }), 1);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(m_max[j], 0.0);
        EXPECT_EQ(m_min[j], 0.0);
    }
}

TEST_F(CorrNoise, RefusesFilesItCannotMeasure) {
    const std::string grey = m_dir.File("grey.bmp");
    {
        CDib dib;
        dib.NewPixelBmp(8, 10, 10, 300, 300);
        dib.AllocBuffer(10);
        CFile file(grey.c_str(), CFile::modeCreate | CFile::modeWrite);
        dib.WriteBmp(file);
    }
    const std::string text = m_dir.File("text.bmp");
    WriteFile(text, "BM not really a bitmap");
    const std::string truncated = m_dir.File("truncated.bmp");
    ASSERT_TRUE(WriteImage(truncated, 10, 10, 300, [](long, long, int) { return 1; }));
    WriteFile(truncated, ReadFile(truncated).substr(0, 200));

    const int low[3] = {0, 0, 0}, high[3] = {255, 255, 255};
    for (const std::string& path : {m_dir.File("missing.bmp"), grey, text, truncated}) {
        double mx[3] = {-9, -9, -9}, mn[3] = {-9, -9, -9};
        EXPECT_EQ(IQ_CalcCorrNoise(1, path.c_str(), low, high, mx, mn), 0) << path;
        EXPECT_EQ(mx[0], -9);
        EXPECT_EQ(mn[2], -9);
    }
    double mx[3], mn[3];
    EXPECT_EQ(IQ_CalcCorrNoise(1, nullptr, low, high, mx, mn), 0);
    EXPECT_EQ(IQ_CalcCorrNoise(1, grey.c_str(), nullptr, high, mx, mn), 0);
}

}  // namespace
}  // namespace lumikit::testing
