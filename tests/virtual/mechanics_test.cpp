// Carriage, home sensor and timing of the virtual machine, driven register by register.
#include <gtest/gtest.h>

#include "bus.h"

namespace lumikit::virt::testing {
namespace {

// Clock registers as a driver leaves them after setup: divider 1, colour timing, a step
// size of 833 for 1 inch (600 steps) per second.
void MotorSetup(Bus& bus, bool motor = true) {
    ASSERT_TRUE(bus.Write1(0x08, 0));
    ASSERT_TRUE(bus.Write1(0x26, 0));
    ASSERT_TRUE(bus.Write16(0x48, 833));
    ASSERT_TRUE(bus.Write1(0x45, motor ? 0x13 : 0x03));
    ASSERT_TRUE(bus.Write1(0x51, 0xF4));     // accelerate after a standstill
    ASSERT_TRUE(bus.Write(0x56, {15, 15}));  // full drive current
    ASSERT_TRUE(bus.Write1(0x58, 0x0F));     // home on input 1
}

double Seconds() { return Clock().NowMicros() / 1e6; }

TEST(VirtualMechanics, CountedMovesLandOnTheStepCountInTheirTime) {
    Bus bus;
    MotorSetup(bus);
    struct Move {
        uint8_t command;
        uint16_t steps;
        double position;
    };
    const Move moves[] = {{5, 1234, 1234}, {6, 234, 1000}, {5, 0, 1000}, {6, 1, 999}, {5, 3001, 4000}};
    for (const Move& m : moves) {
        ASSERT_TRUE(bus.Write16(0x4A, m.steps));
        const double start = Seconds();
        ASSERT_TRUE(bus.Write1(0x07, m.command));
        ASSERT_TRUE(bus.WaitIdle(20000));
        EXPECT_DOUBLE_EQ(bus.scanner->CarriagePosition(), m.position);
        EXPECT_NEAR(Seconds() - start, m.steps / 600.0, 0.003) << m.steps << " steps";
    }
    // Home: back until the sensor switches, then idle.
    const double start = Seconds();
    ASSERT_TRUE(bus.Write1(0x07, 2));
    EXPECT_EQ(bus.Read1(0x07), 2);  // busy, and says with what
    ASSERT_TRUE(bus.WaitIdle(20000));
    EXPECT_NEAR(Seconds() - start, 4000 / 600.0, 0.003);
    EXPECT_EQ(bus.scanner->CarriagePosition(), 0.0);
}

TEST(VirtualMechanics, WithoutTheMotorBitTheChipCountsButTheCarriageStays) {
    Bus bus;
    MotorSetup(bus, false);
    bus.scanner->PlaceCarriage(500);
    ASSERT_TRUE(bus.Write16(0x4A, 300));
    ASSERT_TRUE(bus.Write1(0x07, 5));
    ASSERT_TRUE(bus.WaitIdle(2000));
    EXPECT_EQ(bus.scanner->CarriagePosition(), 500.0);
    ASSERT_TRUE(bus.Write1(0x07, 2));  // a home move never gets there
    EXPECT_FALSE(bus.WaitIdle(20000));
    ASSERT_TRUE(bus.Write1(0x07, 0));  // until it is stopped
    EXPECT_EQ(bus.Read1(0x07), 0);
}

TEST(VirtualMechanics, ACarriageThatNeverReachesHomeRunsIntoItsStop) {
    VirtualScannerConfig config;
    config.faults.neverHome = true;
    Bus bus(config);
    MotorSetup(bus);
    bus.scanner->PlaceCarriage(300);
    ASSERT_TRUE(bus.Write1(0x58, 0));
    ASSERT_TRUE(bus.Write1(0x07, 2));
    EXPECT_FALSE(bus.WaitIdle(20000));
    EXPECT_EQ(bus.scanner->CarriagePosition(), double(MachineFacts::kMinPosition));
    EXPECT_EQ(bus.Read1(0x02) & 3, 0);  // the switch never closes
}

TEST(VirtualMechanics, StopAndResetEndAMoveWhereTheCarriageIs) {
    Bus bus;
    MotorSetup(bus);
    ASSERT_TRUE(bus.Write1(0x07, 1));  // forward without a count
    bus.Sleep(500);
    ASSERT_TRUE(bus.Write(0x07, {0x00, 0x00, 0x20, 0x20, 0x00, 0x00}, false));  // reset pulse
    EXPECT_EQ(bus.Read1(0x07), 0);
    const double at = bus.scanner->CarriagePosition();
    EXPECT_NEAR(at, 300, 2);
    bus.Sleep(500);
    EXPECT_EQ(bus.scanner->CarriagePosition(), at);
}

struct SensorCase {
    int homeInput;
    uint8_t reg58;
    double position;
    uint8_t bits;  // expected bits 1-0 of register 0x02
};

class HomeSensor : public ::testing::TestWithParam<SensorCase> {};

TEST_P(HomeSensor, ShowsOnItsInputOnlyWhileUnmasked) {
    const SensorCase c = GetParam();
    VirtualScannerConfig config;
    config.homeInput = c.homeInput;
    config.modelNumber = 5;
    Bus bus(config);
    bus.scanner->PlaceCarriage(c.position);
    ASSERT_TRUE(bus.Write1(0x58, c.reg58));
    const uint8_t status = bus.Read1(0x02);
    EXPECT_EQ(status & 3, c.bits);
    EXPECT_EQ(status >> 5, 5);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HomeSensor,
                         ::testing::Values(SensorCase{1, 0x00, 0, 1}, SensorCase{1, 0x02, 0, 0},
                                           SensorCase{1, 0x10, 0, 1}, SensorCase{1, 0x00, 5, 0},
                                           SensorCase{1, 0x00, -20, 1}, SensorCase{2, 0x00, 0, 2},
                                           SensorCase{2, 0x10, 0, 0}, SensorCase{2, 0x02, 0, 2},
                                           SensorCase{2, 0x00, 100, 0}));

struct LineCase {
    uint8_t mclkReg;
    uint8_t ita;
    bool colour;
};

class LineTiming : public ::testing::TestWithParam<LineCase> {};

// The chip makes one line per line period: line length x 8 crystal clocks x the
// divider, three times that for pixel-rate colour, stretched by (ITA + 1) / ITA.
TEST_P(LineTiming, NLinesTakeNLinePeriods) {
    const LineCase c = GetParam();
    Bus bus;
    ScanSetup s;
    s.motor = false;
    s.colour = c.colour;
    s.mclkReg = c.mclkReg;
    s.width = 0.5;
    Program(bus, s);
    ASSERT_TRUE(bus.Write1(0x19, c.ita));
    const double mclk = c.mclkReg / 2.0 + 1.0;
    double period = kLinePixels * 8.0 * mclk * (c.colour ? 3 : 1) / 48e6 * 1e6;
    if (c.ita) period *= (c.ita + 1.0) / c.ita;
    const uint32_t lb = LineBytes(s);
    ASSERT_TRUE(bus.Write1(0x07, 3));
    const uint64_t start = Clock().NowMicros();
    for (uint32_t n : {1u, 20u, 57u}) {
        const uint64_t due = start + uint64_t(n * period + period / 2);
        Clock().SleepMicros(due - Clock().NowMicros());
        EXPECT_EQ(bus.scanner->FifoBytes(), n * lb) << n << " lines";
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, LineTiming,
                         ::testing::Values(LineCase{0, 0, true}, LineCase{4, 0, true}, LineCase{4, 0, false},
                                           LineCase{9, 2, true}, LineCase{2, 6, false}));

// A carriage that moves while scanning: the first line starts after the start-of-scan
// steps, then the carriage advances at the scan step rate.
TEST(VirtualMechanics, ScanTravelsStartOfScanThenMovesAtTheStepRate) {
    Bus bus;
    ScanSetup s;
    s.sts = 600;
    s.width = 0.5;
    Program(bus, s);
    ASSERT_TRUE(bus.Write1(0x07, 3));
    const double travel = 600 * 4 * 278 * 1.5e-6;  // 278 at 1.5 us per tick
    bus.Sleep(uint32_t(travel * 1000) - 5);
    EXPECT_EQ(bus.scanner->FifoBytes(), 0u);
    EXPECT_NEAR(bus.scanner->CarriagePosition(), 600, 4);
    const double period = kLinePixels * 8.0 * 3 * 3 / 48e6;
    bus.Sleep(uint32_t(100 * period * 1000) + 5);
    EXPECT_NEAR(bus.scanner->CarriagePosition(), 600 + 200, 4);  // 2 steps per line
    EXPECT_NEAR(double(bus.scanner->FifoBytes()) / LineBytes(s), 100, 1);
}

}  // namespace
}  // namespace lumikit::virt::testing

namespace lumikit::virt::testing {
namespace {

// What the carriage does with the chip's steps: 600 steps forward from 1000 under each
// drive set-up.
struct DriveCase {
    const char* what;
    uint8_t reg45, reg51, reg57;
    uint16_t fastStep;  // 833: 1 inch per second
    double position;    // where the carriage ends
    bool lost;          // steps the carriage did not follow
};

class Drive : public ::testing::TestWithParam<DriveCase> {};

TEST_P(Drive, TheCarriageFollowsOnlyWhatTheMotorCanDo) {
    const DriveCase c = GetParam();
    Bus bus;
    MotorSetup(bus);
    ASSERT_TRUE(bus.Write1(0x45, c.reg45));
    ASSERT_TRUE(bus.Write1(0x51, c.reg51));
    ASSERT_TRUE(bus.Write1(0x57, c.reg57));
    ASSERT_TRUE(bus.Write16(0x48, c.fastStep));
    bus.scanner->PlaceCarriage(1000);
    ASSERT_TRUE(bus.Write16(0x4A, 600));
    ASSERT_TRUE(bus.Write1(0x07, 5));
    ASSERT_TRUE(bus.WaitIdle(20000)) << c.what;  // the chip counts its steps either way
    EXPECT_DOUBLE_EQ(bus.scanner->CarriagePosition(), c.position) << c.what;
    EXPECT_EQ(bus.scanner->Counters().lostSteps > 0, c.lost) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Motor, Drive,
    ::testing::Values(DriveCase{"microsteps", 0x13, 0xF4, 15, 833, 1600, false},
                      DriveCase{"full steps", 0x10, 0xF4, 15, 3332, 3400, false},
                      DriveCase{"half steps", 0x11, 0xF4, 15, 1666, 2200, false},
                      // Full steps at the microsteps' step rate: four times the speed,
                      // past the motor's top speed of 1.5 in/s.
                      DriveCase{"full steps at 4 in/s", 0x10, 0xF4, 15, 833, 1000, true},
                      DriveCase{"phase A inverted", 0x17, 0xF4, 15, 833, 400, false},
                      DriveCase{"both phases inverted", 0x1F, 0xF4, 15, 833, 1600, false},
                      DriveCase{"no drive current", 0x13, 0xF4, 0, 833, 1000, true},
                      DriveCase{"a fifth of the current", 0x13, 0xF4, 2, 833, 1000, true},
                      DriveCase{"1.4 in/s with a run-up", 0x13, 0xF4, 15, 595, 1600, false},
                      DriveCase{"1.4 in/s from a standstill", 0x13, 0x04, 15, 595, 1000, true},
                      DriveCase{"2 in/s with a run-up", 0x13, 0xF4, 15, 416, 1000, true},
                      DriveCase{"8 in/s", 0x13, 0xF4, 15, 104, 1000, true}));

// The chip's home move ends at the switch on the input register 0x58 names (bit 5:
// input 2); watching the wrong one, the carriage runs on to its end stop and the chip
// stays busy.
TEST(VirtualMechanics, HomeMoveWatchesTheSelectedInput) {
    for (int wired : {1, 2})
        for (uint8_t reg58 : {uint8_t(0x0F), uint8_t(0x2F)}) {
            VirtualScannerConfig config;
            config.homeInput = wired;
            Bus bus(config);
            MotorSetup(bus);
            ASSERT_TRUE(bus.Write1(0x58, reg58));
            bus.scanner->PlaceCarriage(600);
            ASSERT_TRUE(bus.Write1(0x07, 2));
            const bool right = (reg58 & 0x20 ? 2 : 1) == wired;
            EXPECT_EQ(bus.WaitIdle(20000), right) << wired << " " << int(reg58);
            EXPECT_EQ(bus.scanner->CarriagePosition(), right ? 0.0 : double(MachineFacts::kMinPosition));
        }
}

}  // namespace
}  // namespace lumikit::virt::testing
