// Scan geometry and timing: the register values and sizes a scan request turns into,
// checked against values worked out by hand from the shipped model's settings. The
// computation needs no device; a few tests check that the device object applies it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "chip/lm9831_registers.h"
#include "engine/device_fixture.h"
#include "engine/scan_geometry.h"
#include "engine/scan_param.h"
#include "lumikit/dib.h"

namespace lumikit::testing {
namespace {

using namespace chip;
using engine::CLM9831;
using engine::ScanGeometry;

// The shipped model: 600 dpi sensor of 5410 pixels, document from pixel 200, 48 MHz,
// 600 steps per inch, 1 inch per second, 512 KB, line separation -8.
engine::ScannerFacts ModelFacts() {
    engine::ScannerFacts f;
    f.nCrystalFreq = 48000000;
    f.nOpticalRes = 600;
    f.nMotorStepsPerInch = 600;
    f.dMaxScanSpeed = 1.0;
    f.dScannerLength = 11.7;
    f.nXStart = 200;
    f.nYStart = 360;
    f.nTotalPixels = 5410;
    f.nRamSize = 512;
    return f;
}

engine::TimingSettings ModelTiming(int xRes) {
    engine::TimingSettings t;
    for (int i = 0; i < kSensorTimingCount; ++i) t.nSensorTiming[i] = static_cast<uint8_t>(i + 1);
    t.nLineSeparation = -8;
    t.nMinIntegrationTime = 600.0 / xRes > 2 ? 4 : 5;
    t.nMaxIntegrationTimeLowLamp = 12;
    t.nMaxIntegrationTimeHighLamp = 8;
    t.nDutyHigh = 4095;
    t.nDutyLow = 2730;
    return t;
}

// The parts of the reset register image the timing depends on, as the shipped
// settings program them: CDS on, one TR pulse of 3 with guard band 1, 40 steps to
// reverse, acceleration 1/3/3, 3 extra lines.
struct ResetImage {
    uint8_t regs[kRegisterCount] = {};
    ResetImage() {
        regs[kRegDataMode] = 0x1D;
        regs[kRegSensorConfig] = kSensorCds;
        regs[kRegTrPulse] = 0x13;
        regs[kRegStepsToReverse] = 40;
        regs[kRegAcceleration] = 0xF4;
        regs[kRegExtraLines] = 3;
    }
};

struct Computed {
    bool ok = false;
    engine::ScanLayout layout;
    engine::RegisterPatch regs;
};

// Runs both parts of the computation the way a scan set-up does.
Computed Compute(const SHScanParam& request, engine::ScannerFacts facts = ModelFacts(), int separation = -8,
                 int32_t transferRate = 1000000, bool scanning = true, bool fitLineToBus = true) {
    Computed s;
    engine::ScanParam p;
    int depth = 0;
    if (!engine::MakeScanParam(request, false, facts, p, depth)) return s;
    engine::TimingSettings timing = ModelTiming(p.nXRes);
    timing.nLineSeparation = separation;
    timing.bFitLineToBus = fitLineToBus;
    ResetImage image;
    ScanGeometry g(facts, timing, image.regs);
    s.ok = g.Place(p, scanning) && g.Time(transferRate);
    s.layout = g.Layout();
    s.regs = g.Registers();
    return s;
}

TEST(GeometryChoice, HardwareResolutions) {
    using engine::ChooseXResolution;
    using engine::ChooseYResolution;
    EXPECT_EQ(ChooseXResolution(120, true, true, true, true), 150);
    EXPECT_EQ(ChooseXResolution(80, true, true, true, true), 100);
    EXPECT_EQ(ChooseXResolution(80, true, false, true, true), 150);
    EXPECT_EQ(ChooseXResolution(40, false, true, true, true), 75);
    EXPECT_EQ(ChooseXResolution(250, true, true, true, true), 300);
    EXPECT_EQ(ChooseXResolution(350, true, true, true, false), 600);
    EXPECT_EQ(ChooseXResolution(1200, true, true, true, true), 600);
    EXPECT_EQ(ChooseYResolution(120, -1), 150);
    EXPECT_EQ(ChooseYResolution(1234, -1), 1200);
    EXPECT_EQ(ChooseYResolution(5000, -1), 2400);
    EXPECT_EQ(ChooseYResolution(600, -1), 600);
    EXPECT_EQ(ChooseYResolution(1234, 333), 333);
}

TEST(Geometry, FullWidthColourAt300Dpi) {
    // The clock as the transfer rate's divider gives it, before the line is fitted to
    // the bus in finer steps.
    const Computed s =
        Compute(ScannerTest::Request(0, 300, 0.0f, 0.0f, 8.5f, 1.0f), ModelFacts(), -8, 1000000, true, false);
    ASSERT_TRUE(s.ok);
    const engine::ScanLayout& l = s.layout;
    EXPECT_EQ(s.regs.Value(kRegDataMode), 0x1A);   // divider code 2, 8-bit samples
    EXPECT_EQ(s.regs.Value(kRegColorMode), 0x08);  // pixel-rate colour, grey channel green
    for (int i = 0; i < kSensorTimingCount; ++i) EXPECT_EQ(s.regs.Value(kRegSensorTiming + i), i + 1);
    EXPECT_EQ(s.regs.Value16(kRegDataPixelStart), 200u);
    EXPECT_EQ(s.regs.Value16(kRegDataPixelEnd), 5300u);
    EXPECT_EQ(s.regs.Value16(kRegStartOfScan), 360u);  // the scan origin
    EXPECT_EQ(s.regs.Value16(kRegScanStepSize), 677u);
    EXPECT_EQ(s.regs.Value16(kRegDataPixelDelay), 116u);
    EXPECT_EQ(s.regs.Value(kRegMclkDivider), 4);  // MCLK 3
    EXPECT_EQ(s.regs.Value(kRegIntegrationAdjust), 0);
    EXPECT_EQ(s.regs.Value16(kRegGreenPwmDuty), 2730u);  // MCLK beyond the high-lamp limit
    EXPECT_EQ(s.regs.Value16(kRegFastStepSize), 277u);
    EXPECT_EQ(s.regs.Value(kRegPauseLimit), 144);  // 288 KB of 512
    EXPECT_EQ(s.regs.Value(kRegMemoryConfig), 0x21);
    // Registers the geometry has no say in stay as they were.
    EXPECT_FALSE(s.regs.Has(kRegMotorControl));
    EXPECT_FALSE(s.regs.Has(kRegAdcOffset));

    EXPECT_EQ(l.nDesiredPPL, 2550u);
    EXPECT_EQ(l.nDesiredBPL, 7650u);
    EXPECT_EQ(l.nDesiredNOL, 300u);
    EXPECT_EQ(l.nScannedPPL, 2550u);
    EXPECT_EQ(l.nScannedBPL, 7652u);
    EXPECT_EQ(l.nLL, 5420);
    EXPECT_DOUBLE_EQ(l.dMCLK, 3.0);
    // SS 677 moves the carriage 600 x 677 x 4 / 5420 = 299.78 lines per inch: the
    // colour rows (8 optical lines apart) are 3.997 of those lines apart, and 300 lines
    // at 300 dpi take 299.78 raw lines.
    const double achieved = 600.0 * 677 * 4 / 5420;
    EXPECT_DOUBLE_EQ(l.dActualYRes, achieved);
    EXPECT_EQ(l.nActualYRes, 300);
    EXPECT_DOUBLE_EQ(l.dColorOffset[0], achieved * 8 / 600);
    EXPECT_DOUBLE_EQ(l.dColorOffset[1], 0.0);
    EXPECT_DOUBLE_EQ(l.dColorOffset[2], -achieved * 8 / 600);
    EXPECT_EQ(l.nLinesToRead, 308u);  // 300 lines and 8 for the colour rows
    EXPECT_EQ(l.nTotalBytes, 7652u * 308u);
    EXPECT_EQ(l.nLampA, 1);
    EXPECT_EQ(l.nLampB, 0);
}

// At the optical resolution in colour the clock cannot give the sensor six periods per
// pixel, so the integration-time adjustment stretches the line and the step size with
// it. The achieved resolution and the restart delay follow the final step size and the
// stretched line: after a pause the run back to the stop (40 steps at full speed, 3 at
// half and 3 at a quarter: 58 step periods) plus the delay ends on a line boundary.
TEST(Geometry, StretchedLineAtTheOpticalResolution) {
    const Computed s = Compute(ScannerTest::Request(0, 600, 0.0f, 0.0f, 8.5f, 1.0f));
    ASSERT_TRUE(s.ok);
    const engine::ScanLayout& l = s.layout;
    ASSERT_GT(l.nITA, 0);
    // The line: the sensor's 5420 periods, or more where it was fitted to the bus.
    ASSERT_GE(l.nLL, 5420);
    EXPECT_EQ(s.regs.Has(kRegLineEnd) ? s.regs.Value16(kRegLineEnd) : 5410u, 5410u + (l.nLL - 5420u));
    const double period = double(l.nLL) * (l.nITA + 1) / l.nITA;                // pixel periods per line
    EXPECT_EQ(l.nSS, (l.nITA + 1u) * (uint32_t(l.nLL) * 600 / 2400) / l.nITA);  // stretched
    EXPECT_DOUBLE_EQ(l.dActualYRes, 600.0 * 4 * l.nSS / period);
    EXPECT_NEAR(l.dActualYRes, 600, 0.5);
    const double dpd = s.regs.Value16(kRegDataPixelDelay);
    ASSERT_GT(dpd, 0);
    ASSERT_LE(dpd, period);
    const double late = std::fmod(dpd + 58.0 * 4 * l.nSS, period);  // past the last boundary
    EXPECT_TRUE(late < 1e-6 || period - late < 1.0)
        << "the run back ends " << late << " periods after a boundary";
}

TEST(Geometry, NonNativeResolutionUsesTheNextDivider) {
    const Computed grey = Compute(ScannerTest::Request(1, 120, 1.0f, 1.0f, 2.0f, 2.0f));
    ASSERT_TRUE(grey.ok);
    EXPECT_EQ(grey.regs.Value(kRegDataMode) & kDataModeDividerMask, 4);  // 600 / 150
    EXPECT_EQ(grey.regs.Value(kRegColorMode) & kColorModeMask, kColorModeOneChannel);
    EXPECT_EQ(grey.layout.nDesiredPPL, 150u);
    EXPECT_EQ(grey.layout.nDesiredYRes, 150);
    // Below 150 dpi the motor cannot step slowly enough at any permitted clock: the
    // slowest clock is used and the resolution follows the step size.
    const Computed slow = Compute(ScannerTest::Request(0, 50, 1.0f, 1.0f, 2.0f, 2.0f));
    ASSERT_TRUE(slow.ok);
    // LB2 = 7.5 is above UB1 = 4.0: MCLK 4, SS = 48e6 / (600 x 3 x 4 x 32) = 208,
    // actual resolution 600 x 208 x 4 / 5420 = 92.
    EXPECT_EQ(slow.layout.nDesiredYRes, 50);
    EXPECT_DOUBLE_EQ(slow.layout.dMCLK, 4.0);
    EXPECT_EQ(slow.regs.Value(kRegMclkDivider), 6);
    EXPECT_EQ(slow.regs.Value16(kRegScanStepSize), 208u);
    EXPECT_EQ(slow.layout.nActualYRes, 92);
    EXPECT_DOUBLE_EQ(slow.layout.dActualYRes, 600.0 * 208 * 4 / 5420);
    // 50 lines at 92.10/50 raw lines each (92.1 of them, so 93 are read), and
    // ceil(2 x 92.10 x 8 / 600) for the colour rows.
    EXPECT_EQ(slow.layout.nLinesToRead, 93u + 3u);
}

TEST(Geometry, GreyStartFollowsTheChosenColourRow) {
    // Positive separation: the blue row sees a line 2k steps after the red one does.
    unsigned sts[3] = {};
    for (int channel = 1; channel <= 3; ++channel) {
        const Computed s =
            Compute(ScannerTest::Request(1, 300, 0.0f, 1.0f, 1.0f, 2.0f, channel), ModelFacts(), 8);
        ASSERT_TRUE(s.ok);
        sts[channel - 1] = s.regs.Value16(kRegStartOfScan);
        EXPECT_EQ(s.regs.Value(kRegColorMode), kColorModeOneChannel | (channel - 1) << kColorModeGrayShift);
        EXPECT_EQ(s.layout.dColorOffset[0], 0.0);
        EXPECT_EQ(s.layout.nGreyLeadSteps, 10u);
    }
    // sep = 300 x 8 / 600 = 4 lines, k = 4 x 600 / 300 = 8 steps.
    EXPECT_EQ(sts[2] - sts[0], 16u);
    EXPECT_EQ(sts[1] - sts[0], 8u);
    // Ten optical lines early, for the data path to drop.
    EXPECT_EQ(sts[0], 600u + 360u - 10u);
}

TEST(Geometry, MemoryConfigurationAndPauseLimit) {
    for (int ram : {512, 2048}) {
        engine::ScannerFacts facts = ModelFacts();
        facts.nRamSize = static_cast<uint16_t>(ram);
        const Computed s = Compute(ScannerTest::Request(0, 300, 0.0f, 0.0f, 8.5f, 2.0f), facts);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.regs.Value(kRegMemoryConfig), ram == 2048 ? 0x61 : 0x21);
    }
    // A tiny scan: less than one kilobyte in all, the pause limit floor of 2 KB.
    const Computed tiny = Compute(ScannerTest::Request(1, 75, 0.0f, 0.0f, 0.1f, 0.05f));
    ASSERT_TRUE(tiny.ok);
    EXPECT_LT(tiny.layout.nTotalBytes, 2048u);
    EXPECT_EQ(tiny.regs.Value(kRegPauseLimit), 2 * 512 / (2 * 512));
    EXPECT_EQ(engine::PauseLimitKb(512, 100, 40, 3, 500), 2u);
    // With no steps to reverse the extra lines come off the limit: 3 lines of 7652 bytes.
    EXPECT_EQ(engine::PauseLimitKb(512, 7652, 0, 3, 1u << 30), 512u - 7u - 217u - 23u);
}

TEST(Geometry, WindowSlidesLeftToStayOnTheSensor) {
    // 180 pixels from 8.4 inches would end at pixel 5420, past 5410 - 20.
    const Computed s = Compute(ScannerTest::Request(0, 600, 8.4f, 0.0f, 8.7f, 0.5f));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.regs.Value16(kRegDataPixelEnd), 5390u);
    EXPECT_EQ(s.regs.Value16(kRegDataPixelEnd) - s.regs.Value16(kRegDataPixelStart), 180u);
}

TEST(Geometry, BadRequestsAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        SHScanParam p;
    } cases[] = {
        {"zero width", ScannerTest::Request(0, 300, 1.0f, 1.0f, 1.0f, 2.0f)},
        {"right left of left", ScannerTest::Request(0, 300, 2.0f, 1.0f, 1.0f, 2.0f)},
        {"zero height", ScannerTest::Request(0, 300, 1.0f, 1.0f, 2.0f, 1.0f)},
        {"less than a pixel", ScannerTest::Request(0, 300, 1.0f, 1.0f, 1.001f, 2.0f)},
        {"resolution 0", ScannerTest::Request(0, 0, 1.0f, 1.0f, 2.0f, 2.0f)},
        {"negative resolution", ScannerTest::Request(0, -300, 1.0f, 1.0f, 2.0f, 2.0f)},
        {"wider than the pixel tables", ScannerTest::Request(0, 600, 0.0f, 0.0f, 28.0f, 1.0f)},
        {"wider than the sensor", ScannerTest::Request(0, 600, 0.0f, 0.0f, 9.0f, 1.0f)},
        {"left of the sensor", ScannerTest::Request(0, 300, -1.0f, 0.0f, 1.0f, 1.0f)},
        {"below the bed", ScannerTest::Request(0, 300, 0.0f, 11.0f, 1.0f, 11.8f)},
        {"starts below the bed", ScannerTest::Request(0, 300, 0.0f, 12.0f, 1.0f, 13.0f)},
        {"not a number", ScannerTest::Request(0, 300, nan, 0.0f, 1.0f, 1.0f)},
        {"huge", ScannerTest::Request(0, 300, 0.0f, -3e38f, 1.0f, 3e38f)},
    };
    for (auto& c : cases) EXPECT_FALSE(Compute(c.p).ok) << c.what;
    // A model without the settings every computation divides by cannot scan.
    engine::ScannerFacts noClock = ModelFacts();
    noClock.nCrystalFreq = 0;
    EXPECT_FALSE(Compute(ScannerTest::Request(0, 300, 1.0f, 1.0f, 2.0f, 2.0f), noClock).ok);
    // The largest window the sensor holds is still fine.
    EXPECT_TRUE(Compute(ScannerTest::Request(0, 600, 0.0f, 0.0f, 8.95f, 0.5f)).ok);
}

// ---- the device object applies the computation ----

class GeometryDeviceTest : public ScannerTest {
protected:
    // A device object with the settings of a shipped model and its register image,
    // not connected (nothing here needs the chip).
    std::unique_ptr<CLM9831> Make(const std::string& ini = "PictaroM470C.ini") {
        auto d = std::make_unique<CLM9831>(Path(ini).c_str());
        d->SetLogging(false);
        d->LoadScannerInfo();
        EXPECT_EQ(d->SetupRegisters(), 1);
        return d;
    }
};

TEST_F(GeometryDeviceTest, ScanInfoProgramsTheShadowAndSizesTheImage) {
    // The line fitted to the bus depends on the sensor timing, which differs here.
    SetIni("PictaroM470C.ini", "Sensor Settings", "Fit_Line_To_Bus", "0");
    auto d = Make();
    SHScanParam p = Request(0, 300, 0.0f, 0.0f, 8.5f, 1.0f);
    CDib image;
    ASSERT_EQ(d->CalcScanInfo(&p, &image, 0), 1);
    // The same values as the computation alone, now in the register shadow (a set-up
    // outside a scan, so without the scan's row corrections).
    const Computed s = Compute(p, ModelFacts(), -8, 1000000, false, false);
    ASSERT_TRUE(s.ok);
    for (int reg = 0; reg < kRegisterCount; ++reg) {
        // The sensor timing comes from the model's settings there, not the made-up one.
        if (s.regs.Has(reg) && (reg < kRegSensorTiming || reg >= kRegSensorTiming + kSensorTimingCount)) {
            EXPECT_EQ(d->Shadow()[reg], s.regs.Value(reg)) << "register " << reg;
        }
    }
    EXPECT_EQ(image.GetWidth(), 2550);
    EXPECT_EQ(image.GetHeight(), 300);
    EXPECT_EQ(image.GetNBit(), 24);
    // Lamp channel A lit for the whole line, B dark.
    EXPECT_EQ(d->Shadow16(kRegLampAOn), kLampLitOn);
    EXPECT_EQ(d->Shadow16(kRegLampBOn), kLampLitOff);
}

TEST_F(GeometryDeviceTest, BadRequestsLeaveTheImageAlone) {
    auto d = Make();
    SHScanParam wide = Request(0, 600, 0.0f, 0.0f, 9.0f, 1.0f);
    CDib image;
    EXPECT_EQ(d->CalcScanInfo(&wide, &image, 0), 0);
    EXPECT_EQ(image.GetWidth(), 0);
    EXPECT_EQ(d->CalcScanInfo(nullptr, nullptr, 0), 0);
}

}  // namespace
}  // namespace lumikit::testing
