// The SH_ frame: fixed answers without a connected scanner, result widths, the
// error code and the functions that read the device object directly.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hwapi/hwapi_fixture.h"

namespace lumikit::testing {
namespace {

// A successful SH_IsScannerOn leaves a device object behind without connecting it. That state
// differs from having no object at all, and it is the one where a function could reach the scanner
// by mistake, so the test sets it up first.
TEST_F(HwapiTest, NotConnectedAnswersWithoutTouchingTheScanner) {
    // A device object that answers but is not connected.
    ASSERT_EQ(SH_IsScannerOn(), 1);
    ASSERT_NE(Device(), nullptr);
    unsigned char buffer[64] = {};
    const unsigned char gamma[12288] = {};
    // These arguments only have to be valid storage for the calls in the table. The lambdas that
    // use them capture by reference, so they must outlive the loop below.
    SHScanParam param{};

    struct Case {
        const char* name;
        // The std::function converts the integer result of each call to int, so functions of
        // different result widths fit in one table.
        std::function<int()> call;
        int expected;
    };
    // Most rows expect 0. The exceptions matter to callers: mode and model ID give -1, the lamp ID
    // gives 1, and SH_GetScannerCap(0, 9) gives 9, where the same call on a connected scanner
    // gives 0.
    const Case cases[] = {
        {"ChangeScannerComm", [] { return SH_ChangeScannerComm(5); }, 0},
        {"GetConnectionMode", [] { return SH_GetConnectionMode(); }, -1},
        {"GetConnectionBase", [] { return SH_GetConnectionBase(); }, 0},
        {"ResetScanner", [] { return SH_ResetScanner(0); }, 0},
        {"CanScanner", [] { return SH_CanScanner(1014); }, 0},
        {"GetPreviewExp", [] { return SH_GetPreviewExp(); }, 0},
        {"IsScannerReady", [] { return SH_IsScannerReady(); }, 0},
        {"IsButtonPushed", [] { return SH_IsButtonPushed(0); }, 0},
        {"IsKTR5164", [] { return SH_IsKTR5164(); }, 0},
        {"GetAttachment", [] { return SH_GetAttachment(nullptr); }, 0},
        {"IsScannerHotAndHome", [] { return SH_IsScannerHotAndHome(); }, 0},
        {"IsScannerHotVKHome", [] { return SH_IsScannerHotVKHome(); }, 0},
        {"ADFIsPaperReady", [] { return SH_ADFIsPaperReady(0, 0); }, 0},
        {"ADFLoadPage", [] { return SH_ADFLoadPage(); }, 0},
        {"ADFFeedLine", [] { return SH_ADFFeedLine(1); }, 0},
        {"ADFFeedOutPage", [] { return SH_ADFFeedOutPage(); }, 0},
        {"SetImageFormat", [] { return SH_SetImageFormat(2); }, 0},
        {"Scan", [&] { return SH_Scan(buffer, 1); }, 0},
        {"ScanEnd", [] { return SH_ScanEnd(); }, 0},
        {"Calibrate", [] { return SH_Calibrate(nullptr, 0, 0); }, 0},
        {"SetYResolution", [] { return SH_SetYResolution(300); }, 0},
        {"SetTestStartStop", [] { return SH_SetTestStartStop(1); }, 0},
        {"MotorOff", [] { return SH_MotorOff(1); }, 0},
        {"MotorMoveHome", [] { return SH_MotorMoveHome(0, 1); }, 0},
        {"MotorMoveVKHome", [] { return SH_MotorMoveVKHome(0, 0); }, 0},
        {"MotorMove", [] { return SH_MotorMove(300, 0, 300, 0, 1); }, 0},
        {"MotorMoveTo", [] { return SH_MotorMoveTo(300, 0, 300, 0, 1); }, 0},
        {"MotorIsHome", [] { return SH_MotorIsHome(0); }, 0},
        {"MotorAutoLER", [] { return SH_MotorAutoLER(); }, 0},
        {"MotorIsBusy", [] { return SH_MotorIsBusy(0); }, 0},
        {"DownLoadGamma", [&] { return SH_DownLoadGamma(gamma, sizeof(gamma)); }, 0},
        {"CisLEDon", [] { return SH_CisLEDon(0, 0, 0); }, 0},
        {"SetLamp", [] { return SH_SetLamp(1, 0); }, 0},
        {"SetLampNow", [] { return SH_SetLampNow(1, 0); }, 0},
        {"SelfTest", [] { return SH_SelfTest(); }, 0},
        {"XFerTest", [] { return SH_XFerTest(0, 0, 0, 0, 0); }, 0},
        {"FIFOTest", [] { return SH_FIFOTest(0, 0, 0); }, 0},
        {"WaveTest", [&] { return SH_WaveTest(buffer, &param, 1); }, 0},
        {"KeyWaveTest", [] { return SH_KeyWaveTest(nullptr, nullptr, 0); }, 0},
        {"PreWaveTest", [] { return SH_PreWaveTest(0, 0); }, 0},
        {"EndWaveTest", [] { return SH_EndWaveTest(); }, 0},
        {"GetLampID", [] { return SH_GetLampID(1); }, 1},
        {"MotorGetPos", [] { return SH_MotorGetPos(); }, 0},
        {"GetModelID", [] { return SH_GetModelID(); }, -1},
        {"WriteLogFile", [] { return SH_WriteLogFile("text"); }, 0},
        {"SetScanQuality", [] { return SH_SetScanQuality(0); }, 0},
        {"GetScannerCap", [] { return SH_GetScannerCap(0, 9); }, 9},
        {"CalibSmart", [] { return SH_CalibSmart(0); }, 0},
    };
    // Taken after SH_IsScannerOn, which may itself talk to the scanner. An equal count after the
    // loop shows that no row caused a transfer.
    const uint64_t transfers = Transfers();
    for (const Case& c : cases) EXPECT_EQ(+c.call(), c.expected) << c.name;
    EXPECT_EQ(Transfers(), transfers);
    EXPECT_EQ(SH_GetInitFname(), nullptr);
    // The table included SH_SetYResolution(300). A value still at -1 shows that the refused call
    // did not store its argument either.
    EXPECT_EQ(Device()->Facts().nYResolution, -1);
}

// The counterpart of the table above: some of the same calls give other answers once connected.
// The order matters, because the hot-and-home check relies on the carriage being parked by the
// connection, before the moves below take it away.
TEST_F(HwapiTest, ConnectedAnswers) {
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    EXPECT_EQ(SH_GetConnectionBase(), 0);
    EXPECT_EQ(SH_CanScanner(1014), 1);  // CanHwMotorHome of the shipped model
    EXPECT_EQ(SH_SetScanQuality(0), 1);
    EXPECT_EQ(SH_GetScannerCap(0, 9), 0);
    EXPECT_EQ(SH_IsScannerHot(), 1);
    EXPECT_EQ(SH_IsScannerHotAndHome(), 1);
    EXPECT_EQ(SH_MotorAutoLER(), 1);
    EXPECT_EQ(SH_IsKTR5164(), 0);
    EXPECT_EQ(SH_GetLampID(0), 1);

    // A one-inch move at 300 dpi is 600 motor steps.
    ASSERT_EQ(SH_MotorMove(300, 0, 300, 0, 1), 1);
    EXPECT_NEAR(Scanner().CarriagePosition(), 600.0, 2.0);
    EXPECT_EQ(SH_MotorIsHome(0), 0);
    ASSERT_EQ(SH_MotorMoveHome(0, 1), 1);
    EXPECT_EQ(SH_MotorIsHome(0), 1);

    // Asking a busy chip (a move started without waiting) does not wait.
    ASSERT_EQ(SH_MotorMove(300, 0, 300, 0, 0), 1);
    // The clock starts once the move is under way, so the 20 ms limit covers just the two queries.
    // A query that waited for the move to finish would exceed it or report an idle motor.
    const double t0 = NowMs();
    EXPECT_EQ(SH_IsScannerReady(), 0);
    EXPECT_EQ(SH_MotorIsBusy(0), 1);
    EXPECT_LT(NowMs() - t0, 20.0);
}

TEST_F(HwapiTest, ModelLampNumbers) {
    // Models 5 and 7 need entries in the model map, or connecting fails. Both name the same
    // settings file, so a difference in lamp numbers can come only from the model number.
    SetIni("qzdrv.ini", "LM9831", "5", "PictaroM470C");
    SetIni("qzdrv.ini", "LM9831", "7", "PictaroM470C");
    for (auto [model, withFlag] : {std::pair{5, 2}, std::pair{7, 1}}) {
        auto config = virt::VirtualScannerConfig::Defaults();
        config.modelNumber = model;
        Plug(config);
        ASSERT_EQ(SH_ConnectScannerAuto(), 1) << model;
        // 3 differs from both expected flag results. With argument 1 the answer follows the model
        // (2 for model 5, 1 for model 7), while with argument 0 it is the number stored here.
        Device()->Mechanics().SetLampId(3);
        EXPECT_EQ(SH_GetLampID(1), withFlag) << model;
        EXPECT_EQ(SH_GetLampID(0), 3) << model;
        EXPECT_EQ(SH_GetModelID(), model);
        // Drops the device object, so the next model starts with a new one and not with the lamp
        // number set here.
        hwapi::DeviceManager().Disconnect();
    }
}

TEST_F(HwapiTest, ErrorCodeAfterAFailedReset) {
    // With no device object the code is 2. Connecting brings it to 0, so the 7 further down can
    // come only from the reset.
    EXPECT_EQ(SH_GetErrCode(), 2);
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    EXPECT_EQ(SH_GetErrCode(), 0);

    virt::VirtualFaults faults;
    // The faults are set after connecting, since connecting parks the carriage and would fail with
    // them. Placing the carriage at 2000 takes it off the home sensor, so the reset has to look
    // for home and cannot find it.
    faults.neverHome = true;
    Scanner().SetFaults(faults);
    Scanner().PlaceCarriage(2000);
    EXPECT_EQ(SH_ResetScanner(1), 0);
    EXPECT_EQ(SH_GetErrCode(), 7);
    // Reading the code clears it: the first read gives 7, the second 0. A caller must keep the
    // first answer if it needs it again.
    EXPECT_EQ(SH_GetErrCode(), 0);
    EXPECT_EQ(SH_GetConnectionMode(), 5);  // a failed reset does not disconnect
}

TEST_F(HwapiTest, LogLinesFollowTheModelsSwitch) {
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    EXPECT_EQ(SH_WriteLogFile("quiet"), 0);  // the shipped model logs nothing
    // The switch is read from the model's settings when connecting, so the edit has no effect
    // until the second SH_ConnectScannerAuto.
    SetIni("PictaroM470C.ini", "Scanner Can", "CanLogFile", "1");
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    EXPECT_EQ(SH_WriteLogFile("hello"), 1);
    const std::string log = ReadFile("LM9831Log.txt");
    // This line comes from the connection itself, which shows that the new switch already applies
    // while the registers are set up, not just to later SH_WriteLogFile calls.
    EXPECT_NE(log.find("CLM9831::SetupRegisters\n"), std::string::npos);
    EXPECT_NE(log.find("hello\n"), std::string::npos);
    // The text refused earlier was dropped, not held back and written once logging came on.
    EXPECT_EQ(log.find("quiet"), std::string::npos);
}

}  // namespace
}  // namespace lumikit::testing
