// IQ_CalcAbruptStreaks on the virtual scanner's uniform strip, and IQ_CalcCorrNoise on
// the same scans: a speck's streak and the lamp's flicker against a clean machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "diag_fixture.h"

namespace lumikit::testing {
namespace {

class StreakScan : public DiagScanTest {
protected:
    int Measure(short dpi, short count, std::vector<double>& results, std::vector<long>& positions,
                short& filled) {
        results.assign(6, -1.0);
        positions.assign(6, -7);
        filled = count;
        return IQ_CalcAbruptStreaks(dpi, ScanPath().c_str(), results.data(), positions.data(), &filled);
    }
};

TEST_F(StreakScan, SlotCountChoosesGroupsAndBlocks) {
    struct Case {
        short dpi, count;
        int result;
        short filled;
        int slots;  // result slots written
    };
    const Case cases[] = {
        {150, 2, 1, 2, 2}, {600, 3, 1, 3, 3},  // three offered, three filled
        {600, 5, 1, 4, 4}, {150, 5, 0, 5, 0},  // 84 lines hold no block from line 79
        {150, 0, 0, 0, 0},
    };
    Fresh(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dpi << " dpi, " << c.count << " slots");
        std::vector<double> results;
        std::vector<long> positions;
        short filled = 0;
        ASSERT_EQ(Measure(c.dpi, c.count, results, positions, filled), c.result);
        EXPECT_EQ(filled, c.filled);
        for (int i = 0; i < 6; ++i) {
            if (i < c.slots) {
                // A clean strip: small steps only.
                EXPECT_GE(results[i], 0.0) << i;
                EXPECT_LT(results[i], 1.5) << i;
            } else {
                EXPECT_EQ(results[i], -1.0) << i;
                EXPECT_EQ(positions[i], -7) << i;
            }
        }
    }
}

TEST_F(StreakScan, RefusesAFailedScan) {
    Fresh(1);
    std::vector<double> results(4, -1.0);
    std::vector<long> positions(4, -7);
    short filled = 2;
    EXPECT_EQ(IQ_CalcAbruptStreaks(150, Path("no/such/dir/strip.bmp").c_str(), results.data(),
                                   positions.data(), &filled),
              0);
    EXPECT_EQ(results[0], -1.0);
    EXPECT_EQ(positions[0], -7);
    hwapi::DeviceManager().Disconnect();
    EXPECT_EQ(Measure(150, 2, results, positions, filled), 0);
    EXPECT_EQ(results[0], -1.0);
}

// Good and bad figures over a few seeds: every bad one clear of the good ones by several
// times the good ones' run-to-run spread.
struct Separation {
    double goodMin = 1e9, goodMax = -1e9, badMin = 1e9;
    void Good(double v) {
        goodMin = std::min(goodMin, v);
        goodMax = std::max(goodMax, v);
    }
    void Bad(double v) { badMin = std::min(badMin, v); }
    bool Clear() const { return badMin > goodMax + 3 * (goodMax - goodMin); }
};
std::ostream& operator<<(std::ostream& out, const Separation& s) {
    return out << "good " << s.goodMin << "-" << s.goodMax << ", bad from " << s.badMin;
}

// A speck on the glass (a dark streak) or on the calibration strip (a light one after
// shading) against a clean machine in the streak figures, with the streak's column; the
// lamp's flicker against the same clean scans in the line means of the strip scans.
TEST_F(StreakScan, ArtefactsStandOutOverSeeds) {
    constexpr short kDpi = 150;
    constexpr int kColumn = 2400;  // optical pixels: scan column 600
    const int low[3] = {0, 0, 0}, high[3] = {255, 255, 255};
    const char* const machines[] = {"", "speck=glass:2400", "speck=strip:2400", "flicker=0.03"};
    Separation streak[2][2];  // [glass, strip][groups of 2, of 20]
    Separation flicker[3];    // residual range of the line means per channel
    for (uint64_t seed : {21, 22, 23}) {
        for (int m = 0; m < 4; ++m) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " " << machines[m]);
            Fresh(seed, machines[m]);
            std::vector<double> results;
            std::vector<long> positions;
            short filled = 0;
            ASSERT_EQ(Measure(kDpi, 2, results, positions, filled), 1);
            double mx[3], mn[3];
            ASSERT_EQ(IQ_CalcCorrNoise(0, ScanPath().c_str(), low, high, mx, mn), 1);
            for (int k = 0; k < 2; ++k) {
                if (m == 0) {
                    streak[0][k].Good(results[k]);
                    streak[1][k].Good(results[k]);
                } else if (m <= 2) {
                    streak[m - 1][k].Bad(results[k]);
                    // The step's pair of groups holds the streak's column.
                    const int group = k == 0 ? 2 : 20, column = kColumn * kDpi / 600;
                    EXPECT_GT(positions[k], column - 3 * group - 1) << k;
                    EXPECT_LE(positions[k], column + 1) << k;
                }
            }
            for (int j = 0; j < 3; ++j) {
                if (m == 0) flicker[j].Good(mx[j] - mn[j]);
                if (m == 3) flicker[j].Bad(mx[j] - mn[j]);
            }
        }
    }
    for (int w = 0; w < 2; ++w)
        for (int k = 0; k < 2; ++k)
            EXPECT_TRUE(streak[w][k].Clear()) << machines[w + 1] << " slot " << k << ": " << streak[w][k];
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(flicker[j].Clear()) << "channel " << j << ": " << flicker[j];
}

}  // namespace
}  // namespace lumikit::testing
