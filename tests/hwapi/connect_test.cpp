// Connecting through the hardware interface to the virtual scanner, and what the
// interface answers before, during and after a connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/device_fixture.h"
#include "hwapi/device_manager.h"
#include "lumikit/hwapi.h"

namespace lumikit::testing {
namespace {

class HwapiTest : public ScannerTest {
protected:
    void SetUp() override {
        hwapi::DeviceManager().Disconnect();
        ScannerTest::SetUp();
    }
    void TearDown() override {
        hwapi::DeviceManager().Disconnect();
        ScannerTest::TearDown();
    }
    engine::CLM9831* Device() { return hwapi::DeviceManager().Device(); }
};

TEST_F(HwapiTest, ConnectResolvesModelProgramsRegistersAndParks) {
    EXPECT_EQ(SH_GetConnectionMode(), -1);
    EXPECT_EQ(SH_GetModelID(), -1);
    EXPECT_EQ(SH_GetInitFname(), nullptr);
    EXPECT_EQ(SH_GetInitKey(), nullptr);

    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    EXPECT_EQ(SH_GetConnectionMode(), 5);
    EXPECT_EQ(SH_GetModelID(), 2);
    EXPECT_STREQ(SH_GetInitKey(), "PictaroM470C");
    EXPECT_EQ(std::string(SH_GetInitFname()), Path("PictaroM470C.ini"));
    EXPECT_STREQ(engine::EngineRoot(), "Software\\Korvane\\Pictaro\\M470\\PictaroM470C\\");

    // The chip holds exactly the driver's register image.
    const auto chip = Scanner().Registers();
    for (int r = 0x08; r < 0x80; ++r)
        EXPECT_EQ(chip[r], Device()->m_Registers[r]) << "register 0x" << std::hex << r;
    EXPECT_EQ(chip[0x59], 170);
    EXPECT_EQ(chip[0x46] * 256 + chip[0x47], 833);  // 48 MHz / 24 / (4 x 600 x 1.0)

    // Parked: idle, at the home sensor.
    EXPECT_FALSE(Scanner().Busy());
    EXPECT_NEAR(Scanner().CarriagePosition(), 0.0, 5.0);
    EXPECT_EQ(SH_MotorIsHome(0), 1);

    const ScannerCaps& caps = Device()->m_Caps;
    EXPECT_EQ(caps.bStatus, 0);
    EXPECT_STREQ(caps.szChipName, "LM9831");
    EXPECT_EQ(caps.nXResolutions[0], 600);
    EXPECT_EQ(caps.nYOrigin, -360);
    EXPECT_EQ(caps.nWindowRight[4], 5100);
    EXPECT_EQ(caps.nRamSize, 512);
    EXPECT_EQ(caps.nReserved168, 14);
}

}  // namespace
}  // namespace lumikit::testing
