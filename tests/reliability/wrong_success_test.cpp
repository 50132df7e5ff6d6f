// A scan that went wrong at the scanner must never come back as a good image: the
// failed step fails the operation that depends on it, with a reason the caller can
// read, and the carriage goes home.
#include <gtest/gtest.h>

#include <set>

#include "reliability/fault_rig.h"

namespace lumikit::testing {
namespace {

class WrongSuccessTest : public FaultRig {
protected:
    // A colour area well down the page, so that a carriage left at the wrong place
    // shows in the image.
    Plan Colour() {
        Plan plan;
        plan.request = Request(0, 100, {1.0, 3.5, 1.5, 5.5});
        plan.block = 16;
        return plan;
    }
    // Index in the bus log of the last write of `command` to the command register
    // in [from, to); -1 when there is none.
    static long LastCommand(int command, size_t from, size_t to) {
        for (size_t i = to; i-- > from;) {
            const BusEvent& e = BusLog()[i];
            if (e.out && e.reg == 0x07 && e.value == command) return long(i);
        }
        return -1;
    }
};

TEST_F(WrongSuccessTest, FailedTransferWhileTheCarriageIsPlacedFailsTheSetUp) {
    const Outcome reference = Run(Colour());
    ASSERT_EQ(reference.failedAt, -1);
    ASSERT_EQ(Scanner().Counters().transfers, BusLog().size()) << "every transfer recorded";
    const std::vector<BusEvent> log = BusLog();

    // After calibration the set-up sends the carriage home (command 2), then forward
    // to just before the area (a counted move, command 5). Every transfer from a little
    // before that home move to the start of the approach is failed in turn.
    const size_t setUp = reference.phaseStart[kSetUp], scanning = reference.phaseStart[kScanning];
    const long approach = LastCommand(5, setUp, scanning);
    const long home = LastCommand(2, setUp, size_t(std::max(approach, 0L)));
    ASSERT_GT(approach, 0);
    ASSERT_GT(home, 0);
    int failures = 0, notHome = 0;
    for (long i = std::max<long>(home - 16, long(setUp)); i <= approach; ++i) {
        Plan plan = Colour();
        plan.faults.failTransfer = uint32_t(i + 1);
        const Outcome o = Run(plan);
        const std::string verdict = Judge(o, reference, true);
        EXPECT_EQ(verdict, "") << "transfer " << i + 1 << " (register 0x" << std::hex << int(log[i].reg)
                               << (log[i].out ? " out" : " in") << ")";
        if (o.failedAt == kSetUp) {
            ++failures;
            notHome += o.errCode == engine::kErrNotHome;
            EXPECT_TRUE(o.errCode == engine::kErrNotHome || o.errCode == engine::kErrScanFailed) << o.errCode;
        }
    }
    EXPECT_GT(failures, 0);
    EXPECT_GT(notHome, 0) << "the window reaches back into the home move";
}

TEST_F(WrongSuccessTest, FailedDataReadEndsTheScanWithAReason) {
    const Outcome reference = Run(Colour());
    ASSERT_EQ(reference.failedAt, -1);
    // The image data reads of the scan: fail the first, one in the middle and the last.
    std::vector<size_t> reads;
    for (size_t i = reference.phaseStart[kScanning]; i < reference.phaseStart[kEnd]; ++i)
        if (!BusLog()[i].out && BusLog()[i].reg == 0x00) reads.push_back(i);
    ASSERT_GE(reads.size(), 2u);
    for (size_t i : std::set<size_t>{reads.front(), reads[reads.size() / 2], reads.back()}) {
        Plan plan = Colour();
        plan.faults.failTransfer = uint32_t(i + 1);
        const Outcome o = Run(plan);
        EXPECT_EQ(o.failedAt, kScanning) << "transfer " << i + 1;
        EXPECT_EQ(o.errCode, engine::kErrScanFailed) << "transfer " << i + 1;
        EXPECT_TRUE(o.parked) << "transfer " << i + 1;
        EXPECT_LT(o.image.data.size(), reference.image.data.size());
        // The lines handed out before the failure are the reference's.
        EXPECT_TRUE(std::equal(o.image.data.begin(), o.image.data.end(), reference.image.data.begin()));
    }
}

TEST_F(WrongSuccessTest, AFailedScanStaysFailedUntilTheNextSetUp) {
    const Outcome reference = Run(Colour());
    size_t middle = 0;
    for (size_t i = reference.phaseStart[kScanning]; i < reference.phaseStart[kEnd]; ++i)
        if (!BusLog()[i].out && BusLog()[i].reg == 0x00) middle = i;
    Fresh();
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    SHScanParam p = Colour().request;
    Image img;
    ASSERT_EQ(SH_ScanInit(&p, &img.info, &img.lineBytes, nullptr), 1);
    virt::VirtualFaults faults;
    faults.failTransfer = uint32_t(middle + 1);
    Scanner().SetFaults(faults);
    std::vector<uint8_t> buffer(size_t(img.lineBytes) * 16);
    int n = 0;
    while ((n = SH_Scan(buffer.data(), 16)) > 0) {
    }
    EXPECT_EQ(SH_GetErrCode(), engine::kErrScanFailed);
    // No more lines from the broken scan, and no second report of the same failure.
    EXPECT_EQ(SH_Scan(buffer.data(), 16), 0);
    EXPECT_EQ(SH_GetErrCode(), 0);
    EXPECT_EQ(SH_ScanEnd(), 1);
    // The scanner is usable again: a new scan delivers every line.
    ASSERT_EQ(SH_ScanInit(&p, &img.info, &img.lineBytes, nullptr), 1);
    int lines = 0;
    while ((n = SH_Scan(buffer.data(), 16)) > 0) lines += n;
    EXPECT_EQ(lines, img.info.biHeight);
    EXPECT_EQ(SH_GetErrCode(), 0);
    EXPECT_EQ(SH_ScanEnd(), 1);
}

// An application switches the lamp off between scans and scans again after a while:
// the set-up lights a cold lamp. Measured at once, the white calibration would see a
// fifth less light than the scan after it, and the image would come out too bright;
// the calibration waits until the lamp is warm again, and the image is the one of a
// scanner whose lamp stayed on.
TEST_F(WrongSuccessTest, LampSwitchedOffBetweenScansIsWarmAgainBeforeCalibration) {
    const Outcome reference = Run(Colour());
    ASSERT_EQ(reference.failedAt, -1);
    for (const uint64_t darkSeconds : {1, 5, 90}) {
        Plan plan = Colour();
        plan.beforeSetUp = [&] {
            ASSERT_EQ(SH_SetLampNow(0, 0), 1);
            virt::Clock().Advance(darkSeconds * 1'000'000);
        };
        const Outcome o = Run(plan);
        EXPECT_EQ(Judge(o, reference, true), "") << darkSeconds << " s dark";
    }
}

TEST_F(WrongSuccessTest, ChipStuckBusyNeverConnects) {
    // A chip that never reports idle after a command: the first connection sends the
    // carriage home and waits in vain; the second finds the home move "still running"
    // and must not take that for a parked carriage.
    Fresh();
    virt::VirtualFaults faults;
    faults.stuckBusy = true;
    Scanner().SetFaults(faults);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(SH_ConnectScannerAuto(), 0) << "attempt " << attempt;
        EXPECT_EQ(SH_GetErrCode(), engine::kErrNotHome) << "attempt " << attempt;
    }
}

}  // namespace
}  // namespace lumikit::testing

namespace lumikit::testing {
namespace {

TEST_F(FaultRig, FailedDataReadEndsTheServiceScanWithAReason) {
    // Through the scan service: SS_Scan returns 0 before the image is whole, and both
    // the service's and the hardware's error codes say that it failed.
    Fresh();
    ASSERT_EQ(SS_ConnectScannerAuto(), 1);
    short status = 0;
    ScanStruct s{};
    SS_GetDefaultScanStruct(&status, &s);
    s.sh.nScanMode = 0;
    s.sh.nResolution = 100;
    s.sh.fLeft = 1.0f, s.sh.fTop = 3.5f, s.sh.fRight = 1.5f, s.sh.fBottom = 5.5f;
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    int topFirst = 0;
    ASSERT_EQ(SS_ScanInit(&s, &info, &lineBytes, &topFirst), 1);
    ASSERT_EQ(SS_GetErrCode(), 0);
    // The next read of image data fails.
    virt::VirtualFaults faults;
    faults.failTransfer = uint32_t(Scanner().Counters().transfers + 4);
    faults.failTransferCount = 1000;
    Scanner().SetFaults(faults);
    std::vector<uint8_t> buffer(size_t(lineBytes) * 16);
    int lines = 0, n = 0;
    while ((n = SS_Scan(buffer.data(), 16)) > 0) lines += n;
    EXPECT_LT(lines, info.biHeight);
    EXPECT_EQ(SS_GetErrCode(), -1);
    EXPECT_EQ(SH_GetErrCode(), engine::kErrScanFailed);
    SS_ScanEnd();
}

}  // namespace
}  // namespace lumikit::testing
