// The device object's feature flags, information load and simple answers.
#include <gtest/gtest.h>

#include <string>

#include "engine/device_fixture.h"

namespace lumikit::testing {
namespace {

// Builds a CLM9831 on a settings file and checks what it answers from the settings alone and what
// it has to ask the virtual scanner for. Make constructs the object without a Connect call, so a
// test that writes an ini does so first. Scanner() is the other side of the exchange: its transfer
// counter shows whether a call reached the scanner, and unplugging it shows how the calls fail.
class DeviceTest : public ScannerTest {
protected:
    std::unique_ptr<engine::CLM9831> Make(const std::string& ini) {
        return std::make_unique<engine::CLM9831>(Path(ini).c_str());
    }
};

TEST_F(DeviceTest, FeatureFlagsReadTheirOwnKeys) {
    // CanMsgTimeMeter stands in two sections with different values, 5 and 9, so an answer taken
    // from the wrong section would show; no case below expects the 5.
    WriteFile("can.ini",
              "[Scanner Can]\nCanExposure=7\nCanFilm=3\nCanLogFile=1\nCanMsgTimeMeter=5\n"
              "CanH50=9\n[Control]\nCanMsgTimeMeter=9\n");
    auto d = Make("can.ini");
    const std::pair<int, int> cases[] = {
        {1000, 7}, {1000 + 65536, 7},  // the number is taken as 16 bits
        {1020, 3}, {2000, 1},         {2001, 9}, {1001, 0}, {1009, 0}, {1011, 0}, {50, 0}, {-1, 0},
    };
    for (auto [number, expected] : cases) EXPECT_EQ(d->CanScanner(number), expected) << number;
}

TEST_F(DeviceTest, InformationAndCapabilitiesFromTheSettings) {
    WriteFile("info.ini",
              "[Scanner Info]\nOptical_Resolution=1200\nScanner_Length=14.0\nY_Start_of_scan=120\n"
              "RAM_Size=2048\n[Scanner Caps]\nWarmUpTime=-20\nPreviewDPI=75\nScanWindowBottom=9000\n"
              "[Calibration]\nred_Target=900\nCalibration_White_Left=40\n");
    auto d = Make("info.ini");
    d->Caps().nReserved291 = 150;  // anything left over from before is cleared
    d->LoadScannerInfo();

    // What the geometry computes with.
    const engine::ScannerFacts f = d->Facts();
    EXPECT_DOUBLE_EQ(f.dScannerLength, 14.0);
    // The ini above sets neither the crystal frequency nor the pixel count, so these two are
    // defaults.
    EXPECT_EQ(f.nCrystalFreq, 48000000);
    EXPECT_EQ(f.nTotalPixels, 5410);
    EXPECT_EQ(f.nOpticalRes, 1200);
    EXPECT_EQ(f.nRamSize, 2048);

    const ScannerCaps& c = d->Caps();
    EXPECT_EQ(std::string(c.szIniFile), Path("info.ini"));
    // gtest takes its arguments by const reference; the unary plus hands it a promoted copy, or
    // for an array a pointer, instead of the field itself.
    EXPECT_STREQ(+c.szChipName, "LM9831");
    EXPECT_EQ(+c.nXResolutions[0], 1200);
    EXPECT_EQ(+c.nXResolutions[1], 0);
    EXPECT_EQ(+c.nYResolutions[0], 600);
    // Y_Start_of_scan=120 comes back with its sign turned.
    EXPECT_EQ(+c.nYOrigin, -120);
    EXPECT_EQ(+c.nWarmUpTime, -20);
    EXPECT_EQ(+c.nScanDPImax, 300);
    // The single PreviewDPI and WindowBottom keys fill all five entries; the right edge has no key
    // here and stays 0.
    for (int a = 0; a < 5; ++a) {
        EXPECT_EQ(+c.nPreviewDPI[a], 75);
        EXPECT_EQ(+c.nWindowBottom[a], 9000);
        EXPECT_EQ(+c.nWindowRight[a], 0);
    }
    EXPECT_EQ(+c.nRedTarget, 900);
    EXPECT_EQ(+c.nGreenTarget, 1000);
    EXPECT_EQ(+c.nWhiteLeft[0], 40);
    EXPECT_EQ(+c.nWhiteRight[0], -1);  // not configured
    EXPECT_EQ(+c.nStripHeight, 50);
    EXPECT_EQ(+c.nRamSize, 2048);
    EXPECT_EQ(+c.bTrueGray, 0);
    EXPECT_EQ(+c.nReserved291, 0);
    EXPECT_EQ(+c.nReserved168, 14);
    EXPECT_EQ(+c.lReserved347, 1);
}

TEST_F(DeviceTest, ProbesAndStatusReads) {
    auto d = Make("none.ini");
    const uint64_t t = Scanner().Counters().transfers;
    EXPECT_EQ(d->ChangeScannerComm(1, 0), 0);
    EXPECT_EQ(d->ChangeScannerComm(3, 0), 0);
    EXPECT_EQ(Scanner().Counters().transfers, t);  // refused without a look at the scanner
    EXPECT_EQ(d->ChangeScannerComm(5, 0), 1);
    EXPECT_EQ(d->ChangeScannerComm(65536, 0), 1);  // mode 0 in 16 bits
    EXPECT_GT(Scanner().Counters().transfers, t);

    // ModelID only reports the remembered number, -2 until a ReadModelID succeeds.
    EXPECT_EQ(d->ModelID(), -2);
    EXPECT_EQ(d->ReadModelID(), 1);
    EXPECT_EQ(d->ModelID(), 2);

    EXPECT_EQ(Scanner().Register(0x29), 0);
    EXPECT_EQ(d->IsScannerHot(), 0);
    EXPECT_EQ(d->IsScannerHotAndHome(), 0);

    // Unplugging comes last because the checks above need a scanner that answers, and the final
    // one needs a number already read.
    Scanner().Unplug();
    EXPECT_EQ(d->IsScannerOn(0, 0), 0);
    EXPECT_EQ(d->ReadModelID(), 0);
    EXPECT_EQ(d->ModelID(), 2);  // a failed read keeps the number
}

}  // namespace
}  // namespace lumikit::testing
