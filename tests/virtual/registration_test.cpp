// Colour registration and geometry through the engine, measured at a fraction of a line:
// the top and bottom edges of the chart's black box (4.0 and 5.0 inch down) as each
// colour sees them, at every resolution the engine offers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "edge.h"
#include "engine/device_fixture.h"
#include "lumikit/dib.h"

namespace lumikit::testing {
namespace {

class Registration : public ScannerTest, public ::testing::WithParamInterface<int> {
protected:
    // Scans the box from `top` (inches) and returns how far each colour (red, green,
    // blue) sees its top and bottom edges from where they lie, in lines, averaged over
    // the two edges.
    std::array<double, 3> EdgeOffsets(engine::CLM9831& dev, int dpi, float top) {
        std::array<double, 3> at{};
        SHScanParam p = Request(0, dpi, 4.5f, top, 5.5f, 5.2f);
        CDib image;
        int started = 0;
        EXPECT_EQ(dev.ScanInit(&p, &image, &started), 1);
        const uint32_t lineBytes = engine::UnpaddedLineBytes(image.GetNBit(), uint32_t(image.GetWidth()));
        const uint32_t stride = engine::AlignedLineBytes(lineBytes);
        const uint32_t pixels = lineBytes / 3;
        std::vector<uint8_t> block(stride * 64);
        std::array<std::vector<double>, 3> profile;  // image order: blue, green, red
        for (int16_t got; (got = dev.Scan(block.data(), 64)) > 0;)
            for (int k = 0; k < got; ++k)
                for (int c = 0; c < 3; ++c) {
                    double sum = 0;
                    for (uint32_t i = pixels / 8; i < pixels * 7 / 8; ++i)
                        sum += block[k * stride + 3 * i + c];
                    profile[c].push_back(sum / (pixels * 3 / 4));
                }
        dev.ScanEnd();
        const size_t lines = profile[1].size();
        EXPECT_GE(lines, size_t(1.3 * dpi));
        if (lines < size_t(1.3 * dpi)) return at;
        // A line covers [k, k + 1) / dpi below the top: an edge at y shows at y x dpi - 1/2.
        const double topEdge = (4.0 - top) * dpi - 0.5, bottomEdge = (5.0 - top) * dpi - 0.5;
        for (int c = 0; c < 3; ++c) {
            const auto& v = profile[c];
            const double paper = v[1], box = v[lines / 2];
            const double t = EdgeAt(v, Crossing(v, 0, paper, box));
            const double b = EdgeAt(v, Crossing(v, size_t(lines / 2), box, paper));
            EXPECT_NEAR(t, topEdge, 1.0) << "channel " << c << " at " << dpi << " dpi";
            EXPECT_NEAR(b, bottomEdge, 1.0) << "channel " << c << " at " << dpi << " dpi";
            at[2 - c] = (t - topEdge + b - bottomEdge) / 2;
        }
        return at;
    }
};

// Red and blue against green, in lines of the resolution asked for. Where the motor
// steps at the resolution asked for, the colours meet within a few hundredths of a line,
// so a colour off by a tenth of a line shows. Where it steps at a resolution of its own
// (92 dpi for 50 and 75), the engine resamples by picking between raw lines, without
// smoothing first; an edge's place then depends on where it falls between the picked
// positions, which differ by colour. There the offsets are averaged over four areas a
// quarter line apart, as over the many edges of a page, and what remains (up to about
// 0.05 line at 75 dpi) is the resampling's own.
TEST_P(Registration, ColoursMeetTheBoxsEdgesTogether) {
    const int dpi = GetParam();
    auto dev = Connect();
    std::array<double, 3> at = EdgeOffsets(*dev, dpi, 3.8f);
    const int scanned = dev->Layout().nActualYRes;
    if (scanned != dpi) {
        for (int j = 1; j < 4; ++j) {
            const auto more = EdgeOffsets(*dev, dpi, 3.8f + float(j) / (4.0f * float(dpi)));
            for (int c = 0; c < 3; ++c) at[c] += more[c];
        }
        for (double& v : at) v /= 4;
    }
    const double red = at[0] - at[1], blue = at[2] - at[1];
    const double tolerance = scanned == dpi ? 0.03 : 0.08;
    EXPECT_LT(std::fabs(red), tolerance) << dpi << " dpi";
    EXPECT_LT(std::fabs(blue), tolerance) << dpi << " dpi";
    if (std::getenv("LUMIKIT_SHOW_REGISTRATION"))
        std::printf("%4d dpi: green %+.3f, red %+.3f, blue %+.3f lines (scanned at %d dpi)\n", dpi, at[1],
                    red, blue, scanned);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, Registration, ::testing::Values(50, 75, 100, 150, 200, 300, 400, 600));

}  // namespace
}  // namespace lumikit::testing
