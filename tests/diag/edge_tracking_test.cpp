// Edge tracking of the start-stop measurement on edges whose position on every line is
// known: soft edges whose level falls linearly, so that the crossing of the threshold
// lies exactly where the edge was drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "diag/edge_tracking.h"
#include "diag_images.h"

namespace lumikit::testing {
namespace {

using diag::ByteBand;

constexpr int kDpi = 100;  // band 0: pixels 200 to 335
constexpr long kWidth = 345;

// Bright (200) left of the edge, dark (20) right of it, falling 36 levels per pixel from
// `start`; integer levels whenever start is a multiple of a quarter pixel.
int SoftEdge(long x, double start) {
    const double v = 200.0 - 36.0 * (static_cast<double>(x) - start);
    return static_cast<int>(std::clamp(v, 20.0, 200.0));
}

struct Expected {
    double minimum, maximum, deviation;
};

// What the measurement must report for edge starts xs[0..]: the movements from line 3 on
// (tracking begins at line 2), without the first and the last.
Expected Expect(const std::vector<double>& xs) {
    std::vector<double> moves;
    for (size_t k = 3; k + 2 < xs.size(); ++k) moves.push_back(xs[k] - xs[k - 1]);
    moves = std::vector<double>(moves.begin() + 1, moves.end() - 1);
    const double mean = [&] {
        double s = 0;
        for (double m : moves) s += m;
        return s / static_cast<double>(moves.size());
    }();
    double squares = 0;
    for (double m : moves) squares += (m - mean) * (m - mean);
    return {*std::min_element(moves.begin(), moves.end()), *std::max_element(moves.begin(), moves.end()),
            std::sqrt(squares / static_cast<double>(moves.size() - 1))};
}

// Edge starts for `lines` lines: from 205, `step` pixels a line, plus a repeating
// disturbance in quarter pixels.
std::vector<double> Starts(int lines, double step, const std::vector<double>& disturbance) {
    std::vector<double> xs;
    for (int k = 0; k < lines; ++k)
        xs.push_back(205.0 + step * k + (disturbance.empty() ? 0.0 : disturbance[k % disturbance.size()]));
    return xs;
}

TEST(StartStopEdge, ReportsEachChannelsMovementFromTheEdgePositions) {
    constexpr int kLines = 40;
    struct Channel {
        double step;
        std::vector<double> disturbance;
    };
    // Red moves exactly one pixel a line; green 1.5 with restarts that throw it back
    // and forth; blue 1.25 a line, evenly.
    const Channel channels[3] = {{1.0, {}}, {1.5, {0, 0.25, -0.25, 0.5, 0, -0.5, 0.25}}, {1.25, {}}};
    std::vector<double> starts[3];
    for (int c = 0; c < 3; ++c) starts[c] = Starts(kLines, channels[c].step, channels[c].disturbance);

    CDib image;
    MakeImage(image, kWidth, kLines, kDpi, [&](long x, long y, int c) { return SoftEdge(x, starts[c][y]); });
    double results[9];
    std::fill(results, results + 9, -1.0);
    ASSERT_TRUE(diag::MeasureStartStopBand(image, diag::StartStopBand(0, kDpi), results));

    for (int c = 0; c < 3; ++c) {
        const Expected e = Expect(starts[c]);
        SCOPED_TRACE(c);
        EXPECT_NEAR(results[3 * c], e.minimum, 1e-9);
        EXPECT_NEAR(results[3 * c + 1], e.maximum, 1e-9);
        EXPECT_NEAR(results[3 * c + 2], e.deviation, 1e-9);
    }
    EXPECT_EQ(results[0], 1.0);
    EXPECT_EQ(results[1], 1.0);
    EXPECT_EQ(results[2], 0.0);
    EXPECT_GT(results[5], 0.2);  // green's disturbance is seen

    // The bright samples walked over are marked in the buffer; the edge and the dark side
    // are not, nor the lines left out at the ends.
    // Line 10 is searched from just right of line 9's edge, not from the band's start.
    const long line = 10;
    const long edgePixel = static_cast<long>(std::floor(starts[2][line] + 2.5));  // last >= 110
    EXPECT_EQ(ByteAt(image, 3 * (edgePixel - 1), line), 255);
    EXPECT_EQ(ByteAt(image, 3 * edgePixel, line), SoftEdge(edgePixel, starts[2][line]));
    EXPECT_EQ(ByteAt(image, 3 * (edgePixel + 5), line), 20);
    EXPECT_EQ(ByteAt(image, 3 * 210, line), 200);
    EXPECT_EQ(ByteAt(image, 3 * 201, 2), 255);
    EXPECT_EQ(ByteAt(image, 3 * 201, 1), 200);
}

TEST(StartStopEdge, NoEdgeOrTooFewMovementsGiveZeros) {
    struct Case {
        const char* name;
        long lines;
        PixelFn level;
    };
    const Case cases[] = {
        {"uniform", 30, [](long, long, int) { return 128; }},
        {"vertical edge, never further right", 30, [](long x, long, int) { return SoftEdge(x, 260); }},
        // Lines 2 and 3 give one movement, line 4 a second: two are too few.
        {"five lines", 7, [](long x, long y, int) { return SoftEdge(x, 210.0 + y); }},
        {"shorter than the lines left out", 4, [](long x, long y, int) { return SoftEdge(x, 210.0 + y); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDib image;
        MakeImage(image, kWidth, c.lines, kDpi, c.level);
        double results[9];
        std::fill(results, results + 9, -1.0);
        ASSERT_TRUE(diag::MeasureStartStopBand(image, diag::StartStopBand(0, kDpi), results));
        for (double r : results) EXPECT_EQ(r, 0.0);
    }
}

TEST(StartStopEdge, OneSampleHasNoSpread) {
    // Lines 2-5 tracked: three movements, of which the statistics keep the middle one.
    CDib image;
    MakeImage(image, kWidth, 8, kDpi, [](long x, long y, int) { return SoftEdge(x, 210.0 + 1.5 * y); });
    double results[9];
    ASSERT_TRUE(diag::MeasureStartStopBand(image, diag::StartStopBand(0, kDpi), results));
    EXPECT_EQ(results[0], 1.5);
    EXPECT_EQ(results[1], 1.5);
    EXPECT_EQ(results[2], 0.0);
}

TEST(StartStopEdge, BandsStartOnAPixelAndMustLieInsideTheLine) {
    struct Case {
        int dpi, index;
        long s, e;
    };
    // 2 inches and 5.35 inches in, 1.35 inches wide; at 150 dpi 16.05 x 150 = 2407.5
    // would start on a green byte.
    const Case cases[] = {{100, 0, 600, 1005},  {300, 0, 1800, 3015}, {300, 1, 4815, 6030},
                          {150, 1, 2406, 3013}, {50, 1, 801, 1003},   {600, 1, 9630, 12060}};
    for (const Case& c : cases) {
        const ByteBand b = diag::StartStopBand(c.index, c.dpi);
        EXPECT_EQ(b.s, c.s) << c.dpi << " dpi band " << c.index;
        EXPECT_EQ(b.e, c.e) << c.dpi << " dpi band " << c.index;
    }

    // Band 0 at 100 dpi may read red bytes up to 1005 + 4: lines of 337 pixels hold
    // them, lines of 336 do not.
    double results[9] = {};
    for (long width : {336L, 337L}) {
        CDib image;
        MakeImage(image, width, 20, kDpi, [](long x, long y, int) { return SoftEdge(x, 210.0 + y); });
        EXPECT_EQ(diag::MeasureStartStopBand(image, diag::StartStopBand(0, kDpi), results), width == 337)
            << width;
    }
}

}  // namespace
}  // namespace lumikit::testing
