// Scan geometry and timing: the register values a scan request turns into, checked
// against values worked out by hand from the shipped model settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "engine/device_fixture.h"
#include "engine/scan_param.h"
#include "lumikit/dib.h"

namespace lumikit::testing {
namespace {

using engine::CLM9831;

class GeometryTest : public ScannerTest {
protected:
    // A device object with the settings of a shipped model and its register image,
    // not connected (nothing here needs the chip).
    std::unique_ptr<CLM9831> Make(const std::string& ini = "PictaroM470C.ini") {
        auto d = std::make_unique<CLM9831>(Path(ini).c_str());
        d->m_bLogFile = 0;
        d->LoadScannerInfo();
        EXPECT_EQ(d->SetupRegisters(), 1);
        d->m_nScanState = engine::kScanStateScanning;
        return d;
    }
    static unsigned Reg16(const CLM9831& d, int reg) {
        return d.m_Registers[reg] * 256u + d.m_Registers[reg + 1];
    }
};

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

TEST_F(GeometryTest, FullWidthColourAt300Dpi) {
    // Worked by hand from the model settings: 600 dpi sensor of 5410 pixels, document
    // from pixel 200, 48 MHz, 600 steps per inch, 512 KB, line separation -8.
    auto d = Make();
    d->m_bLogFile = 1;
    SHScanParam p = Request(0, 300, 0.0f, 0.0f, 8.5f, 1.0f);
    CDib image;
    ASSERT_EQ(d->CalcScanInfo(&p, &image, 0), 1);
    // Each computation leaves its line in the engine log.
    const std::string log = ReadFile(engine::kLogFileName);
    for (const char* line :
         {"CLM9831::SetScanParam()\n", "ComputeHDPIDivider(): HDiv = 2.000000\n",
          "desired BPL  = 7650\n", "CompScanRect(): scanned  BPL = 7652\n",
          "CompScanRect(): R[22,23] DPS = 200\n", "CompScanRect(): R[4A,4B] STS = 360\n",
          "ComputeLineLength(): LL = 5420\n", "ComputeStepSize(): R[46,47] SS = 677\n",
          "ComputeDPD(): R[52,53] DPD = 116\n",
          "ComputeMCLKDivider: optimized MCLK divider =3.000000 , ITA = 0\n",
          "red offset = 4.000000\n", "number of scanned lines = 308\n",
          "CompPauseLimit(): Pause limit = 288 KB\n", "Green PWM duty cycle = 2730\n",
          "CLM9831::SetScanParam(): end\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    EXPECT_EQ(d->m_ScanParam.nXRes, 300);
    EXPECT_EQ(d->m_ScanParam.nYRes, 300);
    EXPECT_DOUBLE_EQ(d->m_dHDiv, 2.0);
    EXPECT_EQ(d->m_Registers[0x09], 0x1A);  // divider code 2, colour bits
    EXPECT_EQ(d->m_Registers[0x26], 0x08);  // colour mode 0, grey channel green
    EXPECT_EQ(d->m_nDesiredBPL, 7650u);
    EXPECT_EQ(Reg16(*d, 0x22), 200u);   // DPS
    EXPECT_EQ(Reg16(*d, 0x24), 5300u);  // DPE
    EXPECT_EQ(d->m_nScannedPPL, 2550u);
    EXPECT_EQ(d->m_nScannedBPL, 7652u);
    EXPECT_EQ(Reg16(*d, 0x4A), 360u);   // STS: the scan origin
    EXPECT_EQ(d->m_nLL, 5420);
    EXPECT_EQ(Reg16(*d, 0x46), 677u);   // SS
    EXPECT_EQ(Reg16(*d, 0x52), 116u);   // DPD
    EXPECT_DOUBLE_EQ(d->m_dMCLK, 3.0);
    EXPECT_EQ(d->m_nITA, 0);
    EXPECT_EQ(d->m_Registers[0x08], 4);
    EXPECT_EQ(d->m_Registers[0x19], 0);
    EXPECT_EQ(Reg16(*d, 0x2A), 2730u);  // the low-lamp duty: MCLK beyond the high-lamp limit
    EXPECT_EQ(Reg16(*d, 0x48), 277u);
    EXPECT_DOUBLE_EQ(d->m_dColorOffset[0], 4.0);
    EXPECT_DOUBLE_EQ(d->m_dColorOffset[1], 0.0);
    EXPECT_DOUBLE_EQ(d->m_dColorOffset[2], -4.0);
    EXPECT_EQ(d->m_nLinesToRead, 308u);  // 300 lines and 8 for the colour rows
    EXPECT_EQ(d->m_nTotalBytes, 7652u * 308u);
    EXPECT_EQ(d->m_Registers[0x4E], 144);  // 288 KB of 512
    EXPECT_EQ(d->m_Registers[0x42], 0x21);

    EXPECT_EQ(image.GetWidth(), 2550);
    EXPECT_EQ(image.GetHeight(), 300);
    EXPECT_EQ(image.GetNBit(), 24);
    EXPECT_EQ(d->m_nLineBytes, 7650);
    EXPECT_EQ(d->m_nLineBytesAligned, 7652);
}

TEST_F(GeometryTest, NonNativeResolutionUsesTheNextDivider) {
    auto d = Make();
    SHScanParam p = Request(1, 120, 1.0f, 1.0f, 2.0f, 2.0f);
    CDib image;
    ASSERT_EQ(d->CalcScanInfo(&p, &image, 0), 1);
    EXPECT_EQ(d->m_ScanParam.nXRes, 150);
    EXPECT_EQ(d->m_ScanParam.nYRes, 150);
    EXPECT_DOUBLE_EQ(d->m_dHDiv, 4.0);
    EXPECT_EQ(d->m_Registers[0x09] & 7, 4);
    EXPECT_EQ(image.GetWidth(), 150);
    EXPECT_EQ(image.GetNBit(), 8);
    // Below 150 dpi the motor cannot step slowly enough at any permitted clock: the
    // slowest clock is used and the resolution follows the step size.
    SHScanParam slow = Request(0, 50, 1.0f, 1.0f, 2.0f, 2.0f);
    ASSERT_EQ(d->CalcScanInfo(&slow, &image, 0), 1);
    // LB2 = 7.5 is above UB1 = 4.0: MCLK 4, SS = 48e6 / (600 x 3 x 4 x 32) = 208,
    // actual resolution 600 x 208 x 4 / 5420 = 92.
    EXPECT_EQ(d->m_nDesiredYRes, 50);
    EXPECT_DOUBLE_EQ(d->m_dMCLK, 4.0);
    EXPECT_EQ(Reg16(*d, 0x46), 208u);
    EXPECT_EQ(d->m_nActualYRes, 92);
    // 50 lines at 92/50 raw lines each, and ceil(2 x 92 x 8 / 600) for the colour rows.
    EXPECT_EQ(d->m_nLinesToRead, 92u + 3u);
}

TEST_F(GeometryTest, GreyStartFollowsTheChosenColourRow) {
    // Positive separation: the blue row sees a line 2k steps after the red one does.
    auto d = Make("PictaroM470CR.ini");
    SHScanParam red = Request(1, 300, 0.0f, 1.0f, 1.0f, 2.0f, 1);
    SHScanParam blue = Request(1, 300, 0.0f, 1.0f, 1.0f, 2.0f, 3);
    SHScanParam green = Request(1, 300, 0.0f, 1.0f, 1.0f, 2.0f, 2);
    ASSERT_EQ(d->CalcScanInfo(&red, nullptr, 0), 1);
    const unsigned stsRed = Reg16(*d, 0x4A);
    ASSERT_EQ(d->CalcScanInfo(&blue, nullptr, 0), 1);
    const unsigned stsBlue = Reg16(*d, 0x4A);
    ASSERT_EQ(d->CalcScanInfo(&green, nullptr, 0), 1);
    const unsigned stsGreen = Reg16(*d, 0x4A);
    // sep = 300 x 8 / 600 = 4 lines, k = 4 x 600 / 300 = 8 steps.
    EXPECT_EQ(stsBlue - stsRed, 16u);
    EXPECT_EQ(stsGreen - stsRed, 8u);
    // Ten optical lines early, for the data path to drop.
    EXPECT_EQ(stsRed, 600u + 360u - 10u);
    EXPECT_EQ(d->m_Registers[0x26], 0x04 | (1 << 3));
    EXPECT_EQ(d->m_dColorOffset[0], 0.0);
}

TEST_F(GeometryTest, MemoryConfigurationAndPauseLimit) {
    auto d = Make();
    for (int ram : {512, 2048}) {
        d->m_nRamSize = static_cast<uint16_t>(ram);
        SHScanParam p = Request(0, 300, 0.0f, 0.0f, 8.5f, 2.0f);
        ASSERT_EQ(d->CalcScanInfo(&p, nullptr, 0), 1);
        EXPECT_EQ(d->m_Registers[0x42], ram == 2048 ? 0x61 : 0x21);
    }
    // A tiny scan: less than one kilobyte in all, the pause limit floor of 2 KB.
    d->m_nRamSize = 512;
    SHScanParam tiny = Request(1, 75, 0.0f, 0.0f, 0.1f, 0.05f);
    ASSERT_EQ(d->CalcScanInfo(&tiny, nullptr, 0), 1);
    EXPECT_LT(d->m_nTotalBytes, 2048u);
    EXPECT_EQ(d->m_Registers[0x4E], 2 * 512 / (2 * 512));
    EXPECT_EQ(d->CompPauseLimit(), 2u);
}

TEST_F(GeometryTest, WindowSlidesLeftToStayOnTheSensor) {
    auto d = Make();
    // 180 pixels from 8.4 inches would end at pixel 5420, past 5410 - 20.
    SHScanParam p = Request(0, 600, 8.4f, 0.0f, 8.7f, 0.5f);
    ASSERT_EQ(d->CalcScanInfo(&p, nullptr, 0), 1);
    EXPECT_EQ(Reg16(*d, 0x24), 5390u);
    EXPECT_EQ(Reg16(*d, 0x24) - Reg16(*d, 0x22), 180u);
}

TEST_F(GeometryTest, BadRequestsAreRefused) {
    auto d = Make();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        SHScanParam p;
    } cases[] = {
        {"zero width", Request(0, 300, 1.0f, 1.0f, 1.0f, 2.0f)},
        {"right left of left", Request(0, 300, 2.0f, 1.0f, 1.0f, 2.0f)},
        {"zero height", Request(0, 300, 1.0f, 1.0f, 2.0f, 1.0f)},
        {"less than a pixel", Request(0, 300, 1.0f, 1.0f, 1.001f, 2.0f)},
        {"resolution 0", Request(0, 0, 1.0f, 1.0f, 2.0f, 2.0f)},
        {"negative resolution", Request(0, -300, 1.0f, 1.0f, 2.0f, 2.0f)},
        {"wider than the pixel tables", Request(0, 600, 0.0f, 0.0f, 28.0f, 1.0f)},
        {"wider than the sensor", Request(0, 600, 0.0f, 0.0f, 9.0f, 1.0f)},
        {"left of the sensor", Request(0, 300, -1.0f, 0.0f, 1.0f, 1.0f)},
        {"below the bed", Request(0, 300, 0.0f, 11.0f, 1.0f, 11.8f)},
        {"starts below the bed", Request(0, 300, 0.0f, 12.0f, 1.0f, 13.0f)},
        {"not a number", Request(0, 300, nan, 0.0f, 1.0f, 1.0f)},
        {"huge", Request(0, 300, 0.0f, -3e38f, 1.0f, 3e38f)},
    };
    for (auto& c : cases) {
        CDib image;
        EXPECT_EQ(d->CalcScanInfo(&c.p, &image, 0), 0) << c.what;
        EXPECT_EQ(image.GetWidth(), 0) << c.what;
    }
    EXPECT_EQ(d->CalcScanInfo(nullptr, nullptr, 0), 0);
    // The largest window the sensor holds is still fine.
    SHScanParam widest = Request(0, 600, 0.0f, 0.0f, 8.95f, 0.5f);
    EXPECT_EQ(d->CalcScanInfo(&widest, nullptr, 0), 1);
}

}  // namespace
}  // namespace lumikit::testing
