// The register image built from the settings, as the chip receives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/device_fixture.h"
#include "engine/shadow_restore.h"

namespace lumikit::testing {
namespace {

// Tests build a device with Make, run SetupRegisters and compare the shadow, the host's copy of
// the registers, with what the virtual chip received.
class RegistersTest : public ScannerTest {
protected:
    // A device object reading its settings from `ini` alone (it need not exist).
    std::unique_ptr<engine::CLM9831> Make(const std::string& ini = "settings.ini") {
        // Settings must be loaded before SetupRegisters, which builds the image from them. A file
        // that does not exist leaves the built-in defaults.
        auto d = std::make_unique<engine::CLM9831>(Path(ini).c_str());
        d->LoadScannerInfo();
        return d;
    }
};

TEST_F(RegistersTest, NoSettingsGiveTheBuiltInImageInOneBlock) {
    auto d = Make();
    // Counters are compared as differences, so traffic from before this point does not matter.
    d->SetLogging(false);  // the log's register dump would read the chip as well
    const auto before = Scanner().Counters();
    ASSERT_EQ(d->SetupRegisters(), 1);
    const auto after = Scanner().Counters();
    // 120 registers from 0x08: one raw write of two packets (60 + 60 data bytes).
    EXPECT_EQ(after.writes - before.writes, 1u);
    // 120 data bytes and 8 more, four for each of the two packets.
    EXPECT_EQ(after.bytesOut - before.bytesOut, 128u);

    // A selection, not the whole block: registers left out here are not checked.
    const std::vector<std::pair<int, int>> expected = {
        {0x08, 0x00}, {0x09, 0x1D}, {0x0B, 0x02}, {0x0C, 0x20}, {0x0D, 0x27}, {0x0E, 0x13}, {0x1A, 0x01},
        {0x1B, 0x01}, {0x1C, 15},   {0x1D, 50},   {0x1E, 0x00}, {0x1F, 0x00}, {0x20, 0x15}, {0x21, 0x22},
        {0x26, 0x08}, {0x27, 0x00}, {0x29, 0x01}, {0x2A, 0x0F}, {0x2B, 0xFF}, {0x2C, 0x00}, {0x2D, 0x01},
        {0x2E, 0x3F}, {0x2F, 0xFF}, {0x30, 0x00}, {0x33, 0x00}, {0x34, 0x3F}, {0x35, 0xFF}, {0x36, 0x00},
        {0x37, 0x01}, {0x38, 0x20}, {0x3A, 0x20}, {0x3B, 0x00}, {0x40, 0x40}, {0x42, 0x20}, {0x45, 0x13},
        {0x46, 0x03}, {0x47, 0x41}, {0x48, 0x03}, {0x49, 0x41}, {0x4A, 0x00}, {0x4B, 0x00}, {0x4E, 0x01},
        {0x4F, 0x01}, {0x50, 40},   {0x51, 0xF4}, {0x53, 0x01}, {0x54, 0x03}, {0x55, 0x18}, {0x56, 0x0F},
        {0x57, 0x0F}, {0x58, 0x0F},
    };
    const auto chip = Scanner().Registers();
    for (auto [reg, value] : expected) {
        // Both copies are compared, so a value computed but never sent fails as surely as one
        // computed wrongly.
        EXPECT_EQ(d->Shadow()[reg], value) << "register 0x" << std::hex << reg;
        EXPECT_EQ(chip[reg], value) << "chip register 0x" << std::hex << reg;
    }
}

// Text settings match by prefix and without regard to case: "GREENISH" counts as green, while
// "Posit" is too short to match and leaves the bit clear. Numbers are shifted into place and cut
// to the register's eight bits.
TEST_F(RegistersTest, TextPrefixesAndOverflowingShifts) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        int reg;
        // The bits compared; the rest of the register may hold other settings and is ignored.
        int mask;
        int expected;
    };
    // Two cases overflow. Hold_Current_Timeout 40 shifted left by three is 0x140, of which 0x40
    // stays. Steps_50 4 shifted by six is 0x100, which leaves nothing, so the default 0xF4 loses
    // its top two bits and becomes 0x34.
    const Case cases[] = {
        {"Misc Timing", "Gray_Channel", "red", 0x26, 0x18, 0x00},
        {"Misc Timing", "Gray_Channel", "blue", 0x26, 0x18, 0x10},
        {"Misc Timing", "Gray_Channel", "GREENISH", 0x26, 0x18, 0x08},
        {"Misc Timing", "Color_Mode", "2", 0x26, 0x07, 0x04},
        {"Misc Timing", "Color_Mode", "3", 0x26, 0x07, 0x05},
        {"Misc Timing", "CIS_TR_Timing", "mode2", 0x0B, 0x18, 0x10},
        {"Misc Timing", "CIS_TR_Timing", "Mode1", 0x0B, 0x18, 0x08},
        {"Sensor Settings", "Input_Polarity", "positive", 0x0B, 0x01, 0x01},
        {"Sensor Settings", "Input_Polarity", "Posit", 0x0B, 0x01, 0x00},  // 8 characters compared
        {"Sensor Settings", "Sensor_Type", "EVENODDX", 0x0B, 0x04, 0x04},
        {"Sensor Settings", "CDS", "Off", 0x0B, 0x02, 0x00},
        {"Sensor Settings", "TR2_Polarity", "negative", 0x0C, 0x40, 0x40},
        {"Sensor Settings", "CP1_Status", "active", 0x0D, 0x08, 0x08},
        {"Sensor Settings", "TR_Pulse", "2", 0x0D, 0x80, 0x80},
        {"Illumination Settings", "Illumination_Mode", "off", 0x29, 0xFF, 0x00},
        {"Illumination Settings", "Illumination_Mode", "MODE3 bright", 0x29, 0xFF, 0x03},
        {"Stepper Motor Settings", "Stepping", "Full", 0x45, 0x03, 0x00},
        {"Stepper Motor Settings", "Phase_B_Polarity", "Negative", 0x45, 0x08, 0x08},
        {"Stepper Motor Settings", "Stepper_Motor_Output_Status", "off", 0x45, 0x10, 0x00},
        {"Stepper Motor Settings", "Steps_50", "4", 0x51, 0xFF, 0x34},
        {"Stepper Motor Settings", "Hold_Current_Timeout", "40", 0x55, 0xFF, 0x40},
        {"3 Channel Line Rate Settings", "TR_Blue", "1", 0x26, 0x80, 0x80},
        {"3 Channel Line Rate Settings", "TR_Green_Drop", "3", 0x27, 0xFF, 0x0C},
        {"Scanner Info", "RAM_Size", "2048", 0x42, 0xFF, 0x60},
    };
    for (const Case& c : cases) {
        const std::string ini = "case.ini";
        // Emptied for each case, so one setting alone differs from the defaults and no earlier
        // case leaks in.
        WriteFile(ini, "");
        SetIni(ini, c.section, c.key, c.value);
        auto d = Make(ini);
        ASSERT_EQ(d->SetupRegisters(), 1);
        EXPECT_EQ(d->Shadow()[c.reg] & c.mask, c.expected)
            << c.key << "=" << c.value << " register 0x" << std::hex << c.reg;
    }
}

TEST_F(RegistersTest, UnknownIlluminationModeKeepsThePreviousValue) {
    WriteFile("lamp.ini", "[Illumination Settings]\nIllumination_Mode=Strobe\n");
    auto d = Make("lamp.ini");
    // The pair at 0x28 holds 0x28 in its high byte and 0x29 in its low one, so the mask keeps 0x28
    // as it was. The built-in mode is 1; starting from 2 tells a kept value from a fall back to
    // the default.
    d->SetShadow16(0x28, (d->Shadow16(0x28) & 0xFF00u) | 0x02u);
    ASSERT_EQ(d->SetupRegisters(), 1);
    EXPECT_EQ(d->Shadow()[0x29], 0x02);
    EXPECT_EQ(Scanner().Register(0x29), 0x02);
}

TEST_F(RegistersTest, ZeroSpeedsDoNotBreakTheStepSize) {
    WriteFile("zero.ini", "[Scanner Info]\nMax_Scan_Speed=0\nMotor_Steps_Per_Inch=0\n");
    auto d = Make("zero.ini");
    ASSERT_EQ(d->SetupRegisters(), 1);
    // With both speeds zero the 16-bit step size in 0x46 and 0x47 ends at its largest value,
    // 0xFFFF, instead of the default 0x0341.
    EXPECT_EQ(d->Shadow()[0x46], 0xFF);
    EXPECT_EQ(d->Shadow()[0x47], 0xFF);
}

TEST_F(RegistersTest, FailedBlockWriteFails) {
    auto d = Make();
    virt::VirtualFaults faults;
    // Counted from the transfers already made, so the fault begins with the block write. The run
    // of 100 is there so that a repeated attempt would fail too.
    faults.failTransfer = static_cast<uint32_t>(Scanner().Counters().transfers) + 1;
    faults.failTransferCount = 100;
    Scanner().SetFaults(faults);
    EXPECT_EQ(d->SetupRegisters(), 0);
}

TEST(ShadowRestore, PutsTheListedRegistersBackOnEveryPathOut) {
    uint8_t shadow[chip::kRegisterCount] = {};
    shadow[0x22] = 1;
    shadow[0x23] = 2;
    shadow[chip::kRegPauseLimit] = 3;
    // Leaves early, the way a failed calibration step does.
    auto step = [&](bool fail) {
        // The values are saved here and put back when the guard goes out of scope, whichever
        // return is taken.
        engine::ShadowRestore guard(shadow, {0x22, 0x23, chip::kRegPauseLimit});
        shadow[0x22] = shadow[0x23] = shadow[chip::kRegPauseLimit] = 0xEE;
        shadow[0x24] = 0x77;  // not listed: stays as the step left it
        EXPECT_EQ(guard.Saved(chip::kRegPauseLimit), 3);
        // 0x24 was zero on entry and holds 0x77 now, so the 0 shows that Saved does not read the
        // live shadow.
        EXPECT_EQ(guard.Saved(0x24), 0);
        if (fail) return 0;
        // A late change on the successful path is undone as well: 0x22 goes back to 1.
        shadow[0x22] = 0x55;
        return 1;
    };
    for (bool fail : {true, false}) {
        // The guard does not restore 0x24, so it is cleared by hand; otherwise the second pass
        // would start with the first one's 0x77.
        shadow[0x24] = 0;
        step(fail);
        EXPECT_EQ(shadow[0x22], 1) << fail;
        EXPECT_EQ(shadow[0x23], 2) << fail;
        EXPECT_EQ(shadow[chip::kRegPauseLimit], 3) << fail;
        EXPECT_EQ(shadow[0x24], 0x77) << fail;
    }
}

}  // namespace
}  // namespace lumikit::testing
