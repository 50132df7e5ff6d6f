// Colour registration and geometry through the engine, measured at a fraction of a line:
// the top and bottom edges of the chart's black box (4.0 and 5.0 inch down) as each
// colour sees them, at every resolution the engine offers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/device_fixture.h"
#include "lumikit/dib.h"

namespace lumikit::testing {
namespace {

class Registration : public ScannerTest, public ::testing::WithParamInterface<int> {};

// Where a column-averaged profile crosses half way from `from` to `to`, in lines,
// searching from line `start` on, interpolated between the two lines around it.
double Crossing(const std::vector<double>& p, size_t start, double from, double to) {
    const double half = (from + to) / 2;
    for (size_t k = start + 1; k < p.size(); ++k)
        if ((p[k - 1] - half) * (p[k] - half) <= 0 && p[k - 1] != p[k])
            return double(k - 1) + (half - p[k - 1]) / (p[k] - p[k - 1]);
    return -1;
}

TEST_P(Registration, ColoursMeetTheBoxsEdgesTogether) {
    const int dpi = GetParam();
    auto dev = Connect();
    const float top = 3.8f;
    SHScanParam p = Request(0, dpi, 4.5f, top, 5.5f, 5.2f);
    CDib image;
    int started = 0;
    ASSERT_EQ(dev->ScanInit(&p, &image, &started), 1);
    const uint32_t lineBytes = uint32_t(dev->m_nLineBytes), stride = uint32_t(dev->m_nLineBytesAligned);
    const uint32_t pixels = lineBytes / 3;
    std::vector<uint8_t> block(stride * 64);
    std::array<std::vector<double>, 3> profile;  // image order: blue, green, red
    for (int16_t got; (got = dev->Scan(block.data(), 64)) > 0;)
        for (int k = 0; k < got; ++k)
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (uint32_t i = pixels / 8; i < pixels * 7 / 8; ++i) sum += block[k * stride + 3 * i + c];
                profile[c].push_back(sum / (pixels * 3 / 4));
            }
    dev->ScanEnd();
    const size_t lines = profile[1].size();
    ASSERT_GE(lines, size_t(1.3 * dpi));
    // A line covers [k, k + 1) / dpi below the top: an edge at y shows at y x dpi - 1/2.
    const double topEdge = (4.0 - top) * dpi - 0.5, bottomEdge = (5.0 - top) * dpi - 0.5;
    std::array<double, 3> at{};
    for (int c = 0; c < 3; ++c) {
        const auto& v = profile[c];
        const double paper = v[1], box = v[lines / 2];
        const double t = Crossing(v, 0, paper, box), b = Crossing(v, size_t(lines / 2), box, paper);
        EXPECT_NEAR(t, topEdge, 1.0) << "channel " << c << " at " << dpi << " dpi";
        EXPECT_NEAR(b, bottomEdge, 1.0) << "channel " << c << " at " << dpi << " dpi";
        at[c] = (t - topEdge + b - bottomEdge) / 2;
    }
    // Red and blue against green, in lines of this resolution. Where the rows lie a whole
    // number of lines apart every colour is a plain copy of a raw line; elsewhere the
    // engine interpolates between two lines, which moves the half-way point of an edge
    // as sharp as a line by up to a tenth of a line, depending on the phase.
    const double red = at[2] - at[1], blue = at[0] - at[1];
    const int scanned = dev->m_nActualYRes;  // the motor's resolution, resampled to dpi
    const bool whole = scanned == dpi && (8 * dpi) % 600 == 0;
    EXPECT_LT(std::fabs(red), whole ? 0.03 : 0.15) << dpi << " dpi";
    EXPECT_LT(std::fabs(blue), whole ? 0.03 : 0.15) << dpi << " dpi";
    if (std::getenv("LUMIKIT_SHOW_REGISTRATION"))
        std::printf("%4d dpi: green %+.3f, red %+.3f, blue %+.3f lines (pauses %d, ITA %d, MCLK %.1f, SS %d)\n", dpi, at[1], red, blue, int(Scanner().Counters().pauses), int(dev->m_nITA), dev->m_dMCLK, int(dev->m_nSS));
}

INSTANTIATE_TEST_SUITE_P(Resolutions, Registration, ::testing::Values(50, 75, 100, 150, 200, 300, 400, 600));

}  // namespace
}  // namespace lumikit::testing
