// Carriage, sensor and readiness on the virtual scanner, in virtual time.
#include <gtest/gtest.h>

#include "engine/device_fixture.h"

namespace lumikit::testing {
namespace {

class MechanicsTest : public ScannerTest {
protected:
    std::unique_ptr<engine::CLM9831> Connect() {
        auto d = std::make_unique<engine::CLM9831>(engine::DriverIniPath().c_str());
        EXPECT_EQ(d->ConnectScanner(1), 1);
        return d;
    }
    uint64_t Writes() { return Scanner().Counters().writes; }
    uint64_t Transfers() { return Scanner().Counters().transfers; }
};

TEST_F(MechanicsTest, FirstHomeMoveOfTheProcessNudgesOffTheSensor) {
    auto d = Connect();
    // The connection's own home move was the first of the process.
    EXPECT_FALSE(engine::FirstHomePending());

    for (int longNudge : {0, 1}) {
        engine::SetFirstHomePending(true);
        const double t0 = NowMs();
        ASSERT_EQ(d->MotorMoveHome(longNudge, 1), 1);
        // Forward for 350 or 500 ms, a 100 ms pause, then back to the sensor.
        EXPECT_GE(NowMs() - t0, longNudge ? 600.0 : 450.0);
        EXPECT_FALSE(engine::FirstHomePending());
        EXPECT_NEAR(Scanner().CarriagePosition(), 0.0, 5.0);
        EXPECT_FALSE(Scanner().Busy());
    }

    // Later home moves from home only look at the sensor.
    const double t1 = NowMs();
    const uint64_t w = Writes();
    ASSERT_EQ(d->MotorMoveHome(0, 1), 1);
    EXPECT_LT(NowMs() - t1, 50.0);
    // Three register reads (each a request) and the sensor configuration in 0x58 set
    // and restored: no command.
    EXPECT_EQ(Writes() - w, 6u);
}

TEST_F(MechanicsTest, HomeMoveAlreadyRunningIsNotRestarted) {
    auto d = Connect();
    Scanner().PlaceCarriage(3000);
    ASSERT_EQ(d->WriteRegister(0x07, 2), 1);
    const uint64_t w = Writes();
    const uint64_t t = Transfers();
    EXPECT_EQ(d->MotorMoveHome(0, 0), 1);
    EXPECT_EQ(Writes() - w, 1u);     // the read request header only
    EXPECT_EQ(Transfers() - t, 2u);  // ... and its answer
    EXPECT_TRUE(Scanner().Busy());
    // A caller that waits for home waits for the running move, without a new command.
    EXPECT_EQ(d->MotorMoveHome(0, 1), 1);
    EXPECT_FALSE(Scanner().Busy());
    EXPECT_NEAR(Scanner().CarriagePosition(), 0.0, 1.0);
}

TEST_F(MechanicsTest, MovesByDistanceAndToPosition) {
    auto d = Connect();
    Scanner().PlaceCarriage(1000);

    const uint64_t t = Transfers();
    EXPECT_EQ(d->MotorMove(0, 0, 300, 0, 1), 1);
    EXPECT_EQ(Transfers(), t);

    // One inch back at 300 dpi is 600 motor steps, a counted move.
    ASSERT_EQ(d->MotorMove(-300, 0, 300, 0, 1), 1);
    EXPECT_NEAR(Scanner().CarriagePosition(), 400.0, 2.0);
    EXPECT_EQ(Scanner().Register(0x4A) * 256 + Scanner().Register(0x4B), 600);
    ASSERT_EQ(d->MotorMove(150, 0, 300, 0, 1), 1);
    EXPECT_NEAR(Scanner().CarriagePosition(), 700.0, 2.0);

    EXPECT_EQ(d->MotorMove(10, 0, 0, 0, 1), 0);  // no resolution, no move
    EXPECT_NEAR(Scanner().CarriagePosition(), 700.0, 2.0);

    // Positions count from the scan origin, 360 steps from home.
    ASSERT_EQ(d->MotorMoveTo(300, 0, 600, 0, 1), 1);
    EXPECT_NEAR(Scanner().CarriagePosition(), 660.0, 2.0);
}

TEST_F(MechanicsTest, HomeSensorOnTheSecondInput) {
    auto config = virt::VirtualScannerConfig::Defaults();
    config.homeInput = 2;
    Plug(config);
    SetIni("PictaroM470C.ini", "Paper Sensor", "Home_Sensor", "2");
    SetIni("PictaroM470C.ini", "Paper Sensor", "REG_0x58", "47");  // the chip homes on input 2
    auto d = Connect();
    EXPECT_EQ(d->MotorIsHome(0), 2);
    Scanner().PlaceCarriage(500);
    EXPECT_EQ(d->MotorIsHome(0), 0);
    // The sensor configuration is restored after each look.
    EXPECT_EQ(Scanner().Register(0x58), d->Shadow()[0x58]);
}

TEST_F(MechanicsTest, BusyChipTimesOut) {
    auto d = Connect();
    virt::VirtualFaults faults;
    faults.stuckBusy = true;
    Scanner().SetFaults(faults);
    Scanner().PlaceCarriage(2000);
    ASSERT_EQ(d->WriteRegister(0x07, 2), 1);

    const uint64_t t = Transfers();
    EXPECT_EQ(d->IsScannerReady(0), 0);
    EXPECT_EQ(Transfers() - t, 2u);  // one look: request and answer

    d->SetLogging(true);
    const double t0 = NowMs();
    EXPECT_EQ(d->IsScannerReady(-1), 0);
    // (11.7 + 5) inches at 1 inch per second (on a millisecond tick).
    EXPECT_GE(NowMs() - t0, 16699.0);
    EXPECT_LT(NowMs() - t0, 16800.0);
    EXPECT_NE(ReadFile("LM9831Log.txt").find("CLM9831::IsScannerReady, scanner is not ready"),
              std::string::npos);
}

TEST_F(MechanicsTest, CarriageThatNeverGetsHomeFailsTheReset) {
    auto d = Connect();
    virt::VirtualFaults faults;
    faults.neverHome = true;
    Scanner().SetFaults(faults);
    Scanner().PlaceCarriage(2000);
    d->Caps().bStatus = 161;

    const double t0 = NowMs();
    EXPECT_EQ(d->ResetScanner(0, 1), 0);
    EXPECT_LE(NowMs() - t0, 16700.0 + 200.0);
    EXPECT_EQ(d->ErrCode(), 7);
    EXPECT_EQ(+d->Caps().bStatus, 0);
}

TEST_F(MechanicsTest, ColdStartWaitsForANegativeWarmUpTime) {
    SetIni("PictaroM470C.ini", "Scanner Caps", "WarmUpTime", "-30");
    auto d = Connect();
    ASSERT_EQ(+d->Caps().nWarmUpTime, -30);
    Scanner().PlaceCarriage(1200);

    const double t0 = NowMs();
    ASSERT_EQ(d->ResetScanner(0, 0), 1);
    const double cold = NowMs() - t0;
    EXPECT_GE(cold, 30000.0 - 1.0);  // counted on the millisecond tick
    EXPECT_LT(cold, 30500.0);        // the home move runs inside the wait
    EXPECT_NEAR(Scanner().CarriagePosition(), 0.0, 5.0);

    // Hot and home: no move, no wait.
    const double t1 = NowMs();
    ASSERT_EQ(d->ResetScanner(1, 0), 1);
    EXPECT_LT(NowMs() - t1, 100.0);
}

TEST_F(MechanicsTest, LampSwitchesThroughTheShadow) {
    auto d = Connect();
    ASSERT_EQ(d->SetLampNow(0, 1), 1);
    const auto chip = Scanner().Registers();
    const int expected[] = {0x3F, 0xFF, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x01, 0x3F, 0xFF};
    for (int i = 0; i < 12; ++i) {
        if (i >= 4 && i < 8) continue;  // 0x30-0x33 belong to the green lamp
        EXPECT_EQ(chip[0x2C + i], expected[i]) << i;
        EXPECT_EQ(d->Shadow()[0x2C + i], expected[i]) << i;
    }
    EXPECT_EQ(chip[0x29], 1);

    ASSERT_EQ(d->MotorOff(1), 1);
    EXPECT_EQ(Scanner().Register(0x45) & 0x10, 0);
    EXPECT_EQ(d->Shadow()[0x45] & 0x10, 0x10);  // the shadow keeps the motor bit
}

}  // namespace
}  // namespace lumikit::testing
