// The arithmetic of calibration: code encodings, table entries and the statistics of
// the calibration scans.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/calibration.h"

namespace lumikit::engine {
namespace {

TEST(CalibrationCodes, GainCodeForWantedGain) {
    const std::pair<double, int> cases[] = {
        {2.5, 23}, {3.0, 31},   {4.5, 0x29},   {6.0, 0x30}, {0.5, 1},
        {1.0, 1},  {9.0, 0x3F}, {250.0, 0x3F}, {NAN, 1},    {-3.0, 1},
    };
    for (auto [g, code] : cases) EXPECT_EQ(GainCodeFor(g), code) << g;
}

TEST(CalibrationCodes, OffsetCodeMovesOneWayAndFreezes) {
    struct Step {
        bool high, low;
        int code, state;  // after the step
    };
    struct Case {
        const char* what;
        int code;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"zero offset too high goes negative", 0, {{true, false, 0x21, -1}}},
        {"positive offset too high shrinks", 5, {{true, false, 4, -1}, {true, false, 3, -1}}},
        {"negative zero too low goes positive", 0x20, {{false, true, 1, 1}}},
        {"negative offset too low shrinks", 0x23, {{false, true, 0x22, 1}}},
        {"stops at the most negative", 0x3E, {{true, false, 0x3F, 2}, {true, false, 0x3F, 2}}},
        {"stops at the most positive", 0x1E, {{false, true, 0x1F, 2}, {false, true, 0x1F, 2}}},
        {"lowered is never raised again", 0x22, {{true, false, 0x23, -1}, {false, true, 0x23, -1}}},
        {"raised is never lowered again", 2, {{false, true, 3, 1}, {true, false, 3, 1}}},
        {"inside the window nothing moves", 0x25, {{false, false, 0x25, 0}}},
    };
    for (const auto& c : cases) {
        uint8_t code = static_cast<uint8_t>(c.code);
        int state = kOffsetUntouched;
        for (const auto& s : c.steps) {
            const uint8_t before = code;
            const bool changed = AdjustOffsetCode(code, state, s.high, s.low);
            EXPECT_EQ(code, s.code) << c.what;
            EXPECT_EQ(state, s.state) << c.what;
            EXPECT_EQ(changed, code != before) << c.what;
        }
    }
}

TEST(CalibrationCodes, PixelTableEntries) {
    EXPECT_EQ(OffsetEntry(3.2 + 1.5), 1200);
    EXPECT_EQ(OffsetEntry(0), 0);
    EXPECT_EQ(OffsetEntry(-2), 0);       // limited, not wrapped to a huge offset
    EXPECT_EQ(OffsetEntry(300), 65535);  // limited, not wrapped to a tiny one
    EXPECT_EQ(ShadingEntry(1.25), 0x5000);
    EXPECT_EQ(ShadingEntry(1.0), 0x4000);
    EXPECT_EQ(ShadingEntry(4.0), 65535);
    EXPECT_EQ(ShadingEntry(3.9999), 65534);
    EXPECT_EQ(ShadingEntry(0), 0);
    uint8_t t[4] = {};
    PutEntry(t, 2, 0x04B0);
    EXPECT_EQ(t[2], 0x04);
    EXPECT_EQ(t[3], 0xB0);
    EXPECT_EQ(GetEntry(t, 2), 0x04B0);
}

TEST(CalibrationCodes, ShadingLinesAndKeptSamples) {
    // resolution, white height -> lines, kept
    const std::array<unsigned, 4> cases[] = {
        {300, 40, 20, 10}, {600, 40, 40, 30}, {150, 40, 12, 10}, {1200, 40, 20, 10},
        {75, 40, 12, 10},  {0, 40, 40, 30},   {600, 0, 12, 10},
    };
    for (auto [y, h, f, v] : cases) {
        EXPECT_EQ(ShadingLines(h, static_cast<uint16_t>(y)), f) << y;
        EXPECT_EQ(ShadingKept(ShadingLines(h, static_cast<uint16_t>(y))), v) << y;
    }
    EXPECT_EQ(ShadingKept(8), 8u);
}

TEST(CalibrationCodes, ShadingAverageDropsBrightAndDirtySamples) {
    auto average = [](std::vector<uint8_t> s, int previousLow, int* lowest = nullptr) {
        int low = -1;
        const double w = ShadingAverage(s.data(), 1, static_cast<uint32_t>(s.size()),
                                        ShadingKept(static_cast<uint32_t>(s.size())), previousLow, low);
        if (lowest) *lowest = low;
        return w;
    };
    // 20 lines keep the 10 largest and drop the 2 brightest of them.
    std::vector<uint8_t> ramp;
    for (int i = 1; i <= 20; ++i) ramp.push_back(static_cast<uint8_t>(i));
    EXPECT_DOUBLE_EQ(average(ramp, -1), (11 + 12 + 13 + 14 + 15 + 16 + 17 + 18) / 8.0);
    // Dirt: samples well below the previous pixel's darkest are dropped.
    std::vector<uint8_t> dirty = {200, 150, 200, 200, 150, 200, 200, 150, 200, 200, 150, 200};
    int lowest = 0;
    EXPECT_DOUBLE_EQ(average(dirty, -1), (6 * 200 + 2 * 150) / 8.0);
    EXPECT_DOUBLE_EQ(average(dirty, 200, &lowest), 200.0);
    EXPECT_EQ(lowest, 200);
    EXPECT_DOUBLE_EQ(average(dirty, 152), (6 * 200 + 2 * 150) / 8.0);  // within 3 levels
    // ... but at least five samples always stay.
    std::vector<uint8_t> mostlyDark = {250, 100, 100, 250, 100, 100, 100, 100, 100, 100, 100, 100};
    EXPECT_DOUBLE_EQ(average(mostlyDark, 200, &lowest), 100.0);
    EXPECT_EQ(lowest, 100);
    // Strided samples (one position of a raw block).
    const uint8_t block[] = {10, 99, 20, 99, 30, 99};
    int low = 0;
    EXPECT_DOUBLE_EQ(ShadingAverage(block, 2, 3, 3, -1, low), 20.0);
    EXPECT_EQ(low, 10);
    EXPECT_DOUBLE_EQ(ShadingAverage(block, 2, 3, 0, -1, low), 0.0);
}

TEST(CalibrationCodes, BlackLevelStatistics) {
    // Two lines, two grey columns: means 1 and 5; only the levels 1..5 count for the
    // spread, so 2 and 4 contribute and 0 and 6 do not.
    const uint8_t grey[] = {0, 4, 2, 6};
    BlackLevel b = MeasureBlackLevel(grey, 2, 2, 2, 1, 0);
    EXPECT_DOUBLE_EQ(b.mean, 3.0);
    EXPECT_NEAR(b.low, 3.0 - 3 * std::sqrt(0.5), 1e-12);
    // Colour: channel selects the byte of each pixel.
    const uint8_t rgb[] = {3, 0, 9, 3, 0, 9, 0, 0};  // one line of two pixels + 2 bytes
    b = MeasureBlackLevel(rgb, 1, 8, 2, 3, 0);
    EXPECT_DOUBLE_EQ(b.mean, 3.0);
    EXPECT_DOUBLE_EQ(b.low, 3.0);
    b = MeasureBlackLevel(rgb, 1, 8, 2, 3, 1);
    EXPECT_DOUBLE_EQ(b.low, 0.0);
    EXPECT_DOUBLE_EQ(ChannelMean(rgb, 1, 8, 2, 3, 2), 9.0);
    // Noise wide enough puts the low level below zero: reported as 0.
    const uint8_t noisy[] = {0, 10, 0, 10, 0, 10, 0, 10};
    EXPECT_DOUBLE_EQ(MeasureBlackLevel(noisy, 4, 2, 2, 1, 0).low, 0.0);
}

TEST(CalibrationCodes, PauseLimitOfStationaryScans) {
    EXPECT_EQ(CalibrationPauseLimit(10, 302, 512), 2);
    EXPECT_EQ(CalibrationPauseLimit(40, 15302, 512), (41u * 15302 / 2048 + 1) & 0xFF);
    EXPECT_EQ(CalibrationPauseLimit(10, 302, 0), (11u * 302 / 4 + 1) & 0xFF);  // no division by 0
    EXPECT_EQ(ChipMemoryBytes(kShadingMemory), 32768u);
    EXPECT_EQ(ChipMemoryBytes(kGammaMemory), 4096u);
    EXPECT_EQ(ChipMemoryBytes(7), 0u);
}

}  // namespace
}  // namespace lumikit::engine
