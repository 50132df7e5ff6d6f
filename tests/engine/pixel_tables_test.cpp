// The per-pixel correction tables filled from measured raw lines: entries land at the
// right channel and position, and neighbouring pixels are kept within the allowed step.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/pixel_tables.h"

namespace lumikit::testing {
namespace {

using engine::GetEntry;
using engine::PixelLineLayout;

TEST(PixelTables, OffsetsPerChannelAndPositionWithNeighboursLimited) {
    // Two colour lines of three pixels: red 10, 10, 40; green 2; blue 0.
    const uint8_t raw[2][9] = {{10, 2, 0, 10, 2, 0, 40, 2, 0}, {10, 2, 0, 10, 2, 0, 40, 2, 0}};
    auto tables = std::make_unique<engine::PixelTables>();
    double sums[3] = {};
    tables->MeasureOffsets(&raw[0][0], 2, PixelLineLayout{9, true, 1}, 1, 0.0, 0.5, sums);
    EXPECT_EQ(GetEntry(tables->Channel(0), 0), 10 * 64 * 4);
    EXPECT_EQ(GetEntry(tables->Channel(0), 2), 10 * 64 * 4);
    EXPECT_EQ(GetEntry(tables->Channel(0), 4), 672 * 4);  // 10.5: half a level from its neighbour
    EXPECT_EQ(GetEntry(tables->Channel(1), 4), 2 * 64 * 4);
    EXPECT_EQ(GetEntry(tables->Channel(2), 4), 0);
    EXPECT_DOUBLE_EQ(sums[0], 60.0);  // the sums are of the levels as measured
    EXPECT_DOUBLE_EQ(sums[1], 6.0);

    // A grey line feeds only its own channel, one entry per byte.
    const uint8_t grey[4] = {4, 4, 4, 4};
    tables->Clear();
    double greySums[3] = {};
    tables->MeasureOffsets(grey, 1, PixelLineLayout{4, false, 2}, 2, 1.5, 1.0, greySums);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(GetEntry(tables->Channel(2), 2 * i), (2 + 1.5) * 64 * 4) << i;
        EXPECT_EQ(GetEntry(tables->Channel(0), 2 * i), 0) << i;
    }
}

TEST(PixelTables, ShadingGainsBringTheWhiteToTheTarget) {
    // Twelve white lines of a grey setup: 200 everywhere but a dim position at 100, and
    // the two padding bytes at the end of the line are not pixels.
    const uint32_t bpl = 8, f = 12;
    std::vector<uint8_t> raw(bpl * f, 200);
    for (uint32_t k = 0; k < f; ++k) raw[k * bpl + 4] = 100;
    auto tables = std::make_unique<engine::PixelTables>();
    tables->SetUnity();
    const int32_t targets[3] = {16000, 16000, 16000};
    double lo[3] = {10, 10, 10}, hi[3] = {0, 0, 0};
    tables->MeasureShading(raw.data(), f, PixelLineLayout{bpl, false, 1}, targets, 5.0, lo, hi);
    const uint8_t* green = tables->Channel(1);
    EXPECT_EQ(GetEntry(green, 0), 20480);       // 16000 / (200 x 64) = 1.25
    EXPECT_EQ(GetEntry(green, 2 * 4), 40960);   // twice the gain for half the white
    EXPECT_EQ(GetEntry(green, 2 * 6), 0x4000);  // padding keeps unity
    EXPECT_DOUBLE_EQ(lo[1], 1.25);
    EXPECT_DOUBLE_EQ(hi[1], 2.5);
    EXPECT_EQ(GetEntry(tables->Channel(0), 0), 0x4000);
}

}  // namespace
}  // namespace lumikit::testing
