// Histograms: counting by depth and channel, the automatic threshold, and the tone tables
// built from a histogram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "lumikit/histogram.h"

namespace {

std::vector<unsigned char> Table(CToneFilter& f) {
    return std::vector<unsigned char>(f.GetTable(), f.GetTable() + 256);
}

std::vector<double> Bins(std::initializer_list<std::pair<int, double>> filled) {
    std::vector<double> bins(256, 0.0);
    for (auto [level, count] : filled) bins[level] = count;
    return bins;
}

}  // namespace

TEST(Histogram, CountsByDepthAndChannel) {
    struct Case {
        unsigned short bits;
        short channel;
        std::vector<unsigned char> pixel;  // one pixel's bytes, repeated over a 3 x 2 image
        int bin;                           // -1: nothing counted
    };
    const Case cases[] = {
        {24, 0, {255, 255, 255}, 255},  // the three weights add up to 1
        {24, 0, {0, 0, 255}, 45},       // pure red
        {24, 0, {0, 255, 0}, 207},     {24, 1, {10, 20, 30}, 30}, {24, 2, {10, 20, 30}, 20},
        {24, 3, {10, 20, 30}, 10},     {24, 9, {10, 20, 30}, -1}, {32, 0, {0, 0, 255, 99}, 45},
        {32, 3, {10, 20, 30, 99}, 10}, {8, 2, {77}, 77},
    };
    for (const Case& c : cases) {
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(c.bits, 2, 3, 300, 300), 1);
        std::vector<unsigned char> lines(static_cast<size_t>(2 * dib.GetLineByte()), 0xEE);
        for (int line = 0; line < 2; ++line)
            for (int x = 0; x < 3; ++x)
                std::memcpy(lines.data() + line * dib.GetLineByte() + x * c.pixel.size(), c.pixel.data(),
                            c.pixel.size());
        CHistogram h;
        h.SetChannel(c.channel);
        ASSERT_EQ(h.Reset(&dib), 1);
        EXPECT_EQ(h.Count(lines.data(), 2), 1);
        EXPECT_EQ(h.Count(lines.data(), 1), 1) << "bins accumulate over blocks";
        std::vector<double> expect(256, 0.0);
        if (c.bin >= 0) expect[c.bin] = 9;
        EXPECT_EQ(std::vector<double>(h.GetTable(), h.GetTable() + 256), expect)
            << c.bits << "-bit channel " << c.channel;
    }
}

TEST(Histogram, LuminanceBinOfEveryColour) {
    // Every one of the 2^24 colours, grouped by the bin the formula gives it in double
    // precision (red, green and blue terms added in that order). Each group is counted on
    // its own in lines of 66 pixels, all but the last two of which take the fast path,
    // so any colour counted in another bin shows up.
    const auto bin = [](int r, int g, int b) {
        const double red = 0.17697 * r;
        const double green = 0.8124 * g;
        const double blue = 0.01063 * b;
        const double y = red + green + blue;
        return static_cast<int>(y > 255.0 ? 255.0 : y);
    };
    std::vector<uint32_t> start(257, 0);
    std::vector<uint8_t> bins(1u << 24);
    for (uint32_t c = 0; c < (1u << 24); ++c)
        ++start[(bins[c] = static_cast<uint8_t>(bin(c >> 16, (c >> 8) & 0xFF, c & 0xFF))) + 1];
    for (int k = 0; k < 256; ++k) start[k + 1] += start[k];
    std::vector<uint32_t> order(1u << 24);
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (uint32_t c = 0; c < (1u << 24); ++c) order[next[bins[c]]++] = c;

    constexpr long kWidth = 66, kUsed = 64;
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(24, 1, kWidth, 300, 300), 1);
    const long lb = dib.GetLineByte();
    for (int k = 0; k < 256; ++k) {
        const long n = start[k + 1] - start[k];
        if (n == 0) continue;
        const long lines = (n + kUsed - 1) / kUsed;
        std::vector<unsigned char> buf(static_cast<size_t>(lines * lb), 0);
        for (long i = 0; i < lines * kWidth; ++i) {
            const long line = i / kWidth, x = i % kWidth, at = line * kUsed + x;
            const uint32_t c = order[start[k] + (x < kUsed && at < n ? at : 0)];
            unsigned char* px = buf.data() + line * lb + 3 * x;
            px[0] = static_cast<unsigned char>(c & 0xFF);  // blue, green, red
            px[1] = static_cast<unsigned char>((c >> 8) & 0xFF);
            px[2] = static_cast<unsigned char>(c >> 16);
        }
        CHistogram h;
        ASSERT_EQ(h.Reset(&dib), 1);
        ASSERT_EQ(h.Count(buf.data(), lines), 1);
        ASSERT_EQ(h.GetTable()[k], static_cast<double>(lines * kWidth)) << "bin " << k;
    }
}

TEST(Histogram, GreyCountsEqualAPlainCount) {
    // Random grey images of widths that end inside and on a group of sixteen, counted in
    // blocks; then flat images whose counts of one level pass 65535 within a block and
    // within a single line.
    struct Case {
        long width, height, block;
        int flat;  // -1: random levels
    };
    const Case cases[] = {
        {1, 5, 2, -1},      {15, 7, 3, -1},      {16, 4, 4, -1},      {61, 9, 4, -1},
        {1031, 40, 16, -1}, {5000, 120, 120, 7}, {600000, 2, 2, 255},
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(8, c.height, c.width, 300, 300), 1);
        const long lb = dib.GetLineByte();
        std::vector<unsigned char> image(static_cast<size_t>(c.height * lb));
        std::vector<double> want(256, 0.0);
        for (long y = 0; y < c.height; ++y) {
            for (long x = 0; x < lb; ++x) {
                const unsigned char v =
                    static_cast<unsigned char>(c.flat >= 0 && x < c.width ? c.flat : rng());
                image[y * lb + x] = v;
                if (x < c.width) want[v] += 1.0;
            }
        }
        CHistogram h;
        ASSERT_EQ(h.Reset(&dib), 1);
        for (long y = 0; y < c.height; y += c.block)
            ASSERT_EQ(h.Count(image.data() + y * lb, std::min(c.block, c.height - y)), 1);
        EXPECT_EQ(std::vector<double>(h.GetTable(), h.GetTable() + 256), want)
            << c.width << " x " << c.height;
    }
}

TEST(Histogram, RefusedImagesAndDepthsLeaveTheBins) {
    CDib grey, mono, deep;
    ASSERT_EQ(grey.NewPixelBmp(8, 1, 4, 300, 300), 1);
    ASSERT_EQ(mono.NewPixelBmp(1, 1, 4, 300, 300), 1);
    ASSERT_EQ(deep.NewPixelBmp(16, 1, 4, 300, 300), 1);
    CHistogram h;
    ASSERT_EQ(h.Reset(&grey), 1);
    unsigned char line[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    ASSERT_EQ(h.Count(line, 1), 1);
    EXPECT_EQ(h.Reset(&mono), 0);
    EXPECT_EQ(h.GetTable()[5], 4) << "a refused Reset keeps the bins and the binding";
    ASSERT_EQ(h.Count(line, 1), 1);
    EXPECT_EQ(h.GetTable()[5], 8);
    ASSERT_EQ(h.Reset(&deep), 1);
    EXPECT_EQ(h.Count(line, 1), 0);
    EXPECT_EQ(h.GetTable()[5], 0);
}

TEST(Histogram, AutoThreshold) {
    struct Case {
        std::vector<double> bins;
        int threshold;
    };
    const Case cases[] = {
        {Bins({}), 0},
        {Bins({{90, 1000}}), 45},              // lower peak stays 0
        {Bins({{20, 500}, {200, 500}}), 110},  // mean between the peaks
        {Bins({{20, 10}, {30, 40}, {200, 50}, {250, 60}}), 140},
        {Bins({{0, 5}}), 0},
        {Bins({{255, 5}}), 127},
    };
    for (const Case& c : cases) {
        CHistoFilter f;
        f.SetHistoTable(c.bins.data());
        EXPECT_EQ(f.CalcAutoThreshold(), c.threshold);
        unsigned char t = 0xAB;
        f.HistoAutoThreshold(&t);
        EXPECT_EQ(t, c.threshold);
        EXPECT_EQ(f[static_cast<unsigned char>(c.threshold)], 255);
        if (c.threshold > 0) {
            EXPECT_EQ(f[static_cast<unsigned char>(c.threshold - 1)], 0);
        }
    }
}

TEST(HistoFilter, FlatOrEmptyHistogramsLeaveTheTable) {
    for (const auto& bins : {Bins({}), Bins({{0, 300}}), Bins({{77, 300}})}) {
        CHistoFilter f;
        f.InvertTable();
        const std::vector<unsigned char> before = Table(f);
        f.SetHistoTable(bins.data());
        f.HistoScaling();
        EXPECT_EQ(Table(f), before) << "a single occupied level cannot be stretched";
        f.HistoEqualization();
        if (bins[77] == 0) {
            EXPECT_EQ(Table(f), before) << "no samples above level 0";
        } else {
            // Every sample at 77: the cumulative count jumps to the total there.
            EXPECT_EQ(f[76], 0);
            EXPECT_EQ(f[77], 255);
        }
    }
}

TEST(HistoFilter, StretchAndEqualisation) {
    CHistoFilter f;
    auto bins = Bins({{50, 1}, {150, 1}});
    f.SetHistoTable(bins.data());
    f.HistoScaling();
    EXPECT_EQ(f[49], 0);
    EXPECT_EQ(f[50], 0);
    EXPECT_EQ(f[51], 3);  // ceiling(2.55)
    EXPECT_EQ(f[100], 128);
    EXPECT_EQ(f[150], 255);
    EXPECT_EQ(f[151], 255);

    // Level 0's count is left out of the equalisation.
    bins = Bins({{0, 10}, {100, 20}, {200, 70}});
    f.SetHistoTable(bins.data());
    f.HistoEqualization();
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[99], 0);
    EXPECT_EQ(f[100], 57);  // ceiling(20 / 90 * 255)
    EXPECT_EQ(f[199], 57);
    EXPECT_EQ(f[200], 255);

    // Evenly spread samples give almost the identity.
    std::vector<double> even(256, 4.0);
    f.SetHistoTable(even.data());
    f.HistoEqualization();
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[255], 255);
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(f[static_cast<unsigned char>(i)], i, 1) << i;
}

TEST(HistoFilter, SpecificationAgainstTargets) {
    const auto bins = Bins({{0, 10}, {100, 20}, {200, 70}});

    // A uniform target maps each level just below its equalised level.
    CHistoFilter lin;
    lin.SetHistoTable(bins.data());
    lin.HistoLinearize(5, 5);
    EXPECT_EQ(lin[0], 0);
    EXPECT_EQ(lin[100], 56);
    EXPECT_EQ(lin[200], 254);

    // A target with all its weight at the top pushes every occupied level there.
    std::vector<double> top(256, 0.0);
    top[255] = 1.0;
    CHistoFilter f;
    f.SetHistoTable(bins.data());
    f.HistoPreScribe(top.data());
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[100], 254);
    EXPECT_EQ(f[200], 254);

    // A target without a positive total leaves the table as it was.
    std::vector<double> zero(256, 0.0);
    f.InvertTable();
    const std::vector<unsigned char> before = Table(f);
    f.HistoPreScribe(zero.data());
    EXPECT_EQ(Table(f), before);
}

TEST(Histogram, TargetDistributions) {
    double t[256];
    CHistogram::CalcLinear(t, 10, 20);
    EXPECT_DOUBLE_EQ(t[0], 10);
    EXPECT_NEAR(t[255], 20, 1e-9);
    CHistogram::CalcGaussian(t, 128, 10);
    EXPECT_DOUBLE_EQ(t[128], 1);
    EXPECT_NEAR(t[138], std::exp(-0.5), 1e-12);
    CHistogram::CalcExponential(t, 2, 3);
    EXPECT_EQ(t[2], 0);
    EXPECT_DOUBLE_EQ(t[3], 2 * std::exp(-3.0));
    CHistogram::CalsRayleight(t, 4, 10);
    EXPECT_EQ(t[9], 0);
    EXPECT_DOUBLE_EQ(t[14], (4.0 / 16) * std::exp(-0.5));
    CHistogram::CalsHyperbolicCubicRoot(t, 8, 27);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[7], 0);
    EXPECT_NEAR(t[8], 0.25 / 3, 1e-12);
    EXPECT_EQ(t[28], 0);
    CHistogram::CalcHyperbolicLog(t, 1, std::exp(2.0));
    EXPECT_NEAR(t[2], 0.25, 1e-12);
}
