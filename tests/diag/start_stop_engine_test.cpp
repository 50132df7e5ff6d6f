// The start-stop test switch: the scan after it stops and restarts the carriage again
// and again, whatever was left running before it, even when its lines are far smaller
// than the chip's memory and the host keeps up; the scan after that does not.
#include <gtest/gtest.h>

#include <vector>

#include "diag_fixture.h"

namespace lumikit::testing {
namespace {

class StartStopSwitch : public DiagScanTest {
protected:
    // Pauses of the chip during one whole scan of 75 lines of 900 bytes.
    uint64_t ScanPauses(bool leaveRunning = false) {
        SHScanParam p = Request(0, 150, 0.0f, 0.05f, 2.0f, 0.55f);
        BITMAPINFOHEADER info{};
        int lineBytes = 0, started = 0;
        const uint64_t before = Scanner().Counters().pauses;
        EXPECT_EQ(SH_ScanInit(&p, &info, &lineBytes, &started), 1);
        if (leaveRunning) return 0;
        std::vector<unsigned char> buffer(static_cast<size_t>(lineBytes) * 16);
        int lines = 0;
        for (int n; (n = SH_Scan(buffer.data(), 16)) > 0;) lines += n;
        EXPECT_EQ(lines, info.biHeight);
        EXPECT_EQ(SH_ScanEnd(), 1);
        return Scanner().Counters().pauses - before;
    }
};

TEST_F(StartStopSwitch, StopsTheNextScanOnly) {
    Fresh(1);
    EXPECT_EQ(ScanPauses(), 0u);
    ASSERT_EQ(SH_SetTestStartStop(1), 1);
    EXPECT_GT(ScanPauses(), 15u);
    EXPECT_EQ(ScanPauses(), 0u);
}

TEST_F(StartStopSwitch, SurvivesEndingAScanLeftRunning) {
    Fresh(1);
    // An application started a scan and never ended it; the next set-up ends that one
    // first, which must not cancel the test asked for the new scan.
    ScanPauses(true);
    ASSERT_EQ(SH_SetTestStartStop(1), 1);
    EXPECT_GT(ScanPauses(), 15u);
}

}  // namespace
}  // namespace lumikit::testing
