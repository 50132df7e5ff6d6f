// IQ_CalcStartStop on the virtual scanner with the diagnostics target on its glass.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "diag_fixture.h"
#include "lumikit/dib.h"
#include "lumikit/file.h"

namespace lumikit::testing {
namespace {

constexpr short kDpi = 300;
// The stripes, wide enough for both bands (2.0-3.35 and 5.35-6.7 inch).
constexpr float kLeft = 0.0f, kTop = 0.05f, kRight = 6.8f, kBottom = 0.5f;

class StartStopScan : public DiagScanTest {
protected:
    int Measure(short count, std::vector<double>& results, short& filled, float right = kRight) {
        results.assign(20, -1.0);
        filled = count;
        return IQ_CalcStartStop(kLeft, kTop, right, kBottom, kDpi, 128, ScanPath().c_str(), results.data(),
                                &filled);
    }
    // The copy beside the scan is the scan with the tracked bright samples set white:
    // only bytes inside the two bands (300 dpi: bytes 1800-3019 and 4815-6034 of a
    // line, the red walk's reach included) differ, and only as 255.
    void CheckMarkedCopy(const char* name) {
        CDib scan, copy;
        CFile scanFile(ScanPath().c_str(), CFile::modeRead),
            copyFile(ScanPath(name).c_str(), CFile::modeRead);
        ASSERT_EQ(scan.ReadBmp(scanFile), 1);
        ASSERT_EQ(copy.ReadBmp(copyFile), 1);
        ASSERT_EQ(copyFile.GetLength(), scanFile.GetLength());
        ASSERT_EQ(copy.GetHeight(), scan.GetHeight());
        ASSERT_EQ(copy.GetWidth(), scan.GetWidth());
        long marked = 0, changedOtherwise = 0;
        const long lineBytes = scan.GetLineByte();
        for (long i = 0; i < lineBytes * scan.GetHeight(); ++i) {
            if (copy.GetImgBuf()[i] == scan.GetImgBuf()[i]) continue;
            const long x = i % lineBytes;
            const bool inBand = (x >= 1800 && x <= 3019) || (x >= 4815 && x <= 6034);
            if (copy.GetImgBuf()[i] == 255 && inBand) {
                ++marked;
            } else {
                ++changedOtherwise;
            }
        }
        EXPECT_GT(marked, 300);
        EXPECT_EQ(changedOtherwise, 0);
    }
};

TEST_F(StartStopScan, SlotCountChoosesBandsTestAndCopy) {
    struct Case {
        short count;
        int result;
        short filled;
        const char* copy;  // the marked copy written, if any
        bool stops;        // the carriage stops and restarts during the scan
    };
    const Case cases[] = {
        {-18, 1, 18, "ss_nostopchk.bmp", false},
        {12, 1, 9, nullptr, true},
        {18, 1, 18, "ss_stopchk.bmp", true},
        {8, 0, 8, nullptr, false},
        {-8, 0, -8, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Fresh(1);
        std::filesystem::remove_all(m_dir / "scans");
        std::filesystem::create_directory(m_dir / "scans");
        const uint64_t pausesBefore = Scanner().Counters().pauses;
        std::vector<double> results;
        short filled = 0;
        ASSERT_EQ(Measure(c.count, results, filled), c.result);
        EXPECT_EQ(filled, c.filled);
        EXPECT_EQ(Exists(ScanPath()), c.result == 1);  // too few slots: nothing scanned
        for (const char* name : {"ss_stopchk.bmp", "ss_nostopchk.bmp"})
            EXPECT_EQ(Exists(ScanPath(name)), c.copy != nullptr && std::string(name) == c.copy) << name;
        if (c.copy != nullptr) CheckMarkedCopy(c.copy);
        const uint64_t pauses = Scanner().Counters().pauses - pausesBefore;
        if (c.stops) {
            EXPECT_GT(pauses, 100u);  // about once a line over 135 lines
        } else {
            EXPECT_EQ(pauses, 0u);
        }
        if (c.result == 0) {
            EXPECT_EQ(results[0], -1.0);
            continue;
        }
        // The target's edges move 3 pixels a line.
        for (int i = 0; i < c.filled; i += 3) {
            EXPECT_GT(results[i], 2.7) << i;
            EXPECT_LT(results[i + 1], 3.3) << i;
            EXPECT_LT(results[i + 2], 0.2) << i;
        }
        EXPECT_EQ(results[c.filled], -1.0);  // nothing beyond the slots filled
    }
}

TEST_F(StartStopScan, RefusesBandsOutsideTheAreaAndFailedScans) {
    Fresh(1);
    std::vector<double> results;
    short filled = 0;
    // 3.3 inches hold no first band; 6.0 inches hold the first but not the second.
    EXPECT_EQ(Measure(9, results, filled, 3.3f), 0);
    EXPECT_EQ(Measure(18, results, filled, 6.0f), 0);
    EXPECT_EQ(filled, 18);
    EXPECT_EQ(results[0], -1.0);

    // A scan file that cannot be created.
    filled = 18;
    results.assign(20, -1.0);
    EXPECT_EQ(IQ_CalcStartStop(kLeft, kTop, kRight, kBottom, kDpi, 128, Path("no/such/dir/scan.bmp").c_str(),
                               results.data(), &filled),
              0);
    EXPECT_EQ(filled, 18);
    EXPECT_EQ(results[0], -1.0);
    EXPECT_EQ(IQ_CalcStartStop(kLeft, kTop, kRight, kBottom, kDpi, 128, nullptr, results.data(), &filled), 0);

    // No scanner.
    hwapi::DeviceManager().Disconnect();
    EXPECT_EQ(Measure(9, results, filled), 0);
    EXPECT_EQ(results[0], -1.0);
}

// Good and bad figures of a measurement over a few seeds, slot by slot: the bad one
// must stand clear of the good one by several times the good one's run-to-run spread.
struct Separation {
    std::vector<double> goodMin, goodMax, badMin;
    void Add(bool bad, const std::vector<double>& figures) {
        if (goodMin.empty()) {
            goodMin.assign(figures.size(), 1e9);
            goodMax.assign(figures.size(), -1e9);
            badMin.assign(figures.size(), 1e9);
        }
        for (size_t i = 0; i < figures.size(); ++i) {
            if (bad) {
                badMin[i] = std::min(badMin[i], figures[i]);
            } else {
                goodMin[i] = std::min(goodMin[i], figures[i]);
                goodMax[i] = std::max(goodMax[i], figures[i]);
            }
        }
    }
    void Check() const {
        for (size_t i = 0; i < goodMin.size(); ++i)
            EXPECT_GT(badMin[i], goodMax[i] + 3 * (goodMax[i] - goodMin[i]))
                << "figure " << i << ": good " << goodMin[i] << "-" << goodMax[i] << ", bad from "
                << badMin[i];
    }
};

TEST_F(StartStopScan, JitterAtRestartsStandsOutOverSeeds) {
    Separation deviations;
    for (uint64_t seed : {11, 12, 13}) {
        for (bool jitter : {false, true}) {
            Fresh(seed, jitter ? "jitter=0.5" : "");
            std::vector<double> results;
            short filled = 0;
            ASSERT_EQ(Measure(18, results, filled), 1);
            // The deviation of the edge's movement, per channel and band.
            std::vector<double> figures;
            for (int i = 2; i < 18; i += 3) figures.push_back(results[i]);
            deviations.Add(jitter, figures);
        }
    }
    deviations.Check();
}

}  // namespace
}  // namespace lumikit::testing
