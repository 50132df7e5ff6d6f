// The host side of the data path: the raw-line buffer's size, and that it keeps the raw
// lines later image lines still need while giving room for more.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/scan_buffer.h"

namespace lumikit::testing {
namespace {

engine::ScanLayout GreyLayout(uint32_t lines) {
    engine::ScanLayout l;
    l.nScannedBPL = 100;
    l.nScannedPPL = 100;
    l.nDesiredPPL = 100;
    l.nDesiredBPL = 100;
    l.nDesiredNOL = lines;
    l.nDesiredYRes = l.nActualYRes = 300;
    return l;
}

TEST(ScanBuffer, SizedFromTheRequestAndNeverReplacedWhileInUse) {
    engine::ScanBuffer b;
    // 20 of 1000 lines asked for: those and a margin of 30, at least 1 + 32 lines.
    ASSERT_TRUE(b.Ensure(20, GreyLayout(1000), false));
    EXPECT_EQ(b.Bytes(), 50u * 100u);
    // A scan of a single line still gets the lines the recomposer must hold.
    engine::ScanBuffer small;
    ASSERT_TRUE(small.Ensure(1, GreyLayout(1), false));
    EXPECT_EQ(small.Bytes(), 33u * 100u);

    // Holding lines of a scan, a bigger need (80 lines between the colour rows) is
    // refused rather than dropping them.
    b.Arrived(300, 100);
    engine::ScanLayout colour = GreyLayout(1000);
    colour.dColorOffset[0] = 40;
    colour.dColorOffset[2] = -40;
    EXPECT_FALSE(b.Ensure(20, colour, true));
    EXPECT_EQ(b.RawLines(), 3u);
    b.Restart();
    EXPECT_TRUE(b.Fresh());
    ASSERT_TRUE(b.Ensure(20, colour, true));
    EXPECT_EQ(b.Bytes(), (20u + 30u) * 3u * 100u);
}

TEST(ScanBuffer, KeepsTheRawLinesStillNeededAndMakesRoomBehindThem) {
    engine::ScanBuffer b;
    const engine::ScanLayout l = GreyLayout(1000);
    ASSERT_TRUE(b.Ensure(20, l, false));
    engine::RecomposeSetup setup;
    setup.colorMode = engine::kScanGray;
    setup.scannedBPL = 100;
    setup.desiredPPL = 100;
    setup.desiredBPL = 100;
    setup.step = 1.0;
    b.StartRecompose(setup);
    const uint32_t capacity = b.FreeLines(100);
    ASSERT_EQ(capacity, 50u);
    for (uint32_t k = 0; k < 10; ++k) std::memset(b.FreeArea(100) + k * 100, static_cast<int>(k), 100);
    b.Arrived(10 * 100, 100);
    EXPECT_EQ(b.FreeLines(100), capacity - 10);

    uint8_t out[4 * 100];
    ASSERT_EQ(b.Recompose(out, 4, false), 4u);
    b.Delivered(4);
    EXPECT_EQ(out[3 * 100], 3);
    b.DropConsumed(100);
    // The lines behind the four made are still there, now at the front.
    EXPECT_LE(b.RawLines(), 7u);
    EXPECT_EQ(b.Data()[(b.RawLines() - 1) * 100], 9);
    EXPECT_EQ(b.FreeLines(100), capacity - b.RawLines());
    EXPECT_EQ(b.BytesRead(), 1000u);
    EXPECT_EQ(b.LinesDelivered(), 4u);
}

}  // namespace
}  // namespace lumikit::testing
