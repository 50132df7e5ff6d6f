// Connecting through the hardware interface to the virtual scanner, and what the
// interface answers before, during and after a connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include <algorithm>

#include "hwapi/hwapi_fixture.h"
#include "platform/message_sink.h"

namespace lumikit::testing {
namespace {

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
        EXPECT_EQ(chip[r], Device()->Shadow()[r]) << "register 0x" << std::hex << r;
    EXPECT_EQ(chip[0x59], 170);
    EXPECT_EQ(chip[0x46] * 256 + chip[0x47], 833);  // 48 MHz / 24 / (4 x 600 x 1.0)

    // Parked: idle, at the home sensor.
    EXPECT_FALSE(Scanner().Busy());
    EXPECT_NEAR(Scanner().CarriagePosition(), 0.0, 5.0);
    EXPECT_EQ(SH_MotorIsHome(0), 1);

    const ScannerCaps& caps = Device()->Caps();
    EXPECT_EQ(+caps.bStatus, 0);
    EXPECT_STREQ(+caps.szChipName, "LM9831");
    EXPECT_EQ(+caps.nXResolutions[0], 600);
    EXPECT_EQ(+caps.nYOrigin, -360);
    EXPECT_EQ(+caps.nWindowRight[4], 5100);
    EXPECT_EQ(+caps.nRamSize, 512);
    EXPECT_EQ(+caps.nReserved168, 14);
}

TEST_F(HwapiTest, SettingsReadBeforeTheModelIsKnownComeFromTheLibraryIni) {
    WriteFile("qzdrv.ini", "[LM9831]\n2=PictaroM470C\n[Misc I/O]\nREG_0x59=99\n");
    SetIni("PictaroM470C.ini", "Misc I/O", "REG_0x59", "55");
    SetIni("PictaroM470C.ini", "SETUP", "Scan_Buffer_Kbytes", "16");
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    EXPECT_EQ(Scanner().Register(0x59), 99);
    EXPECT_EQ(Scanner().Register(0x5A), 186);
}

TEST_F(HwapiTest, FailedConnectionsLeaveNoScannerBehind) {
    struct Case {
        const char* name;
        std::function<void(HwapiTest&)> arrange;
        int reason = 2;  // what SH_GetErrCode tells once the device object is gone
    };
    const Case cases[] = {
        {"model number not in the model map",
         [](HwapiTest& t) {
             auto config = virt::VirtualScannerConfig::Defaults();
             config.modelNumber = 6;
             t.Plug(config);
         },
         8},
        {"carriage never reaches home",
         [](HwapiTest& t) {
             virt::VirtualFaults faults;
             faults.neverHome = true;
             t.Scanner().SetFaults(faults);
             t.Scanner().PlaceCarriage(2000);
         },
         7},
        {"settings of another chip",
         [](HwapiTest& t) { t.SetIni("PictaroM470C.ini", "File settings", "LM9831", "9830"); }, 12},
        {"model settings file missing",
         [](HwapiTest& t) { std::filesystem::remove(t.Path("PictaroM470C.ini")); }, 12},
        {"model key longer than the record holds",
         [](HwapiTest& t) {
             // Cut to 20 characters the key would name this perfectly good file.
             std::filesystem::copy_file(t.Path("PictaroM470C.ini"), t.Path("PictaroM470CLongName.ini"));
             t.SetIni("qzdrv.ini", "LM9831", "2", "PictaroM470CLongNameX");
         },
         8},  // no usable entry for the model
        {"scanner unplugged", [](HwapiTest& t) { t.Scanner().Unplug(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        EXPECT_EQ(SH_ConnectScannerAuto(), 0);
        EXPECT_EQ(Device(), nullptr);
        EXPECT_EQ(SH_GetErrCode(), c.reason);
        EXPECT_EQ(SH_GetErrCode(), 2);
        EXPECT_EQ(SH_GetConnectionMode(), -1);
        EXPECT_EQ(SH_GetInitKey(), nullptr);
    }
}

// Settings in a folder of any depth connect; only the fixed-size fields of exported
// records refuse a path they cannot hold, leave it empty rather than cut, and say so.
TEST_F(HwapiTest, SettingsPathsOfAnyLengthConnect) {
    std::vector<std::string> messages;
    auto old = platform::SetMessageSink([&](std::string_view text) { messages.emplace_back(text); });
    for (size_t depth : {50u, 140u, 300u}) {
        SCOPED_TRACE(depth);
        TearDown();
        SetUp();
        messages.clear();
        std::string deep = m_dir.string();
        while (deep.size() < m_dir.string().size() + depth) deep += "/" + std::string(49, 'd');
        std::filesystem::create_directories(deep);
        for (const char* f : {"qzdrv.ini", "PictaroM470C.ini"})
            std::filesystem::copy_file(Path(f), deep + "/" + f);
        setenv("LUMIKIT_DATA_DIR", deep.c_str(), 1);
        const std::string modelIni = deep + "/PictaroM470C.ini";

        ASSERT_EQ(SH_ConnectScannerAuto(), 1);
        EXPECT_STREQ(SH_GetInitKey(), "PictaroM470C");
        EXPECT_EQ(std::string(SH_GetInitFname()), modelIni);
        const ScannerCaps* caps = SH_GetCaps();
        ASSERT_NE(caps, nullptr);
        const bool fits = modelIni.size() < sizeof caps->szIniFile;
        EXPECT_EQ(std::string(caps->szIniFile), fits ? modelIni : "");
        const bool told = std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find("capability record") != std::string::npos && m.find(modelIni) != std::string::npos;
        });
        EXPECT_EQ(told, !fits);

        char buf[SH_DRVINI_FNAME_SIZE];
        std::memset(buf, 'X', sizeof buf);
        SH_GetDrviniFname(buf);
        const std::string driverIni = deep + "/qzdrv.ini";
        EXPECT_EQ(std::string(buf), driverIni.size() < sizeof buf ? driverIni : "");
    }
    platform::SetMessageSink(old);
}

TEST_F(HwapiTest, UnknownModelIsLoggedWhenTheLibrarySettingsAskForALog) {
    auto config = virt::VirtualScannerConfig::Defaults();
    config.modelNumber = 6;
    Plug(config);
    // Before the model is known the library INI's switch decides: off unless it says so.
    ASSERT_EQ(SH_ConnectScannerAuto(), 0);
    EXPECT_FALSE(std::filesystem::exists("LM9831Log.txt"));
    SetIni("qzdrv.ini", "Scanner Can", "CanLogFile", "1");
    ASSERT_EQ(SH_ConnectScannerAuto(), 0);
    EXPECT_EQ(ReadFile("LM9831Log.txt"), "ConnectScanner()::Scanner not in INI List\r\n\n");
}

TEST_F(HwapiTest, ReconnectKeepsAnAnsweringScannerAndReplacesAVanishedOne) {
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    ASSERT_EQ(SH_SetYResolution(300), 1);
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    EXPECT_EQ(Device()->Facts().nYResolution, 300);  // same object, settings reloaded

    // Unplugged in the middle of a move: everything that needs the scanner fails.
    virt::VirtualFaults faults;
    faults.unplugAfterTransfers = static_cast<uint32_t>(Transfers()) + 6;
    Scanner().SetFaults(faults);
    EXPECT_EQ(SH_MotorMove(1200, 0, 300, 0, 1), 0);
    EXPECT_EQ(SH_MotorIsHome(0), 0);
    EXPECT_EQ(SH_SetLampNow(1, 0), 0);
    EXPECT_EQ(SH_ResetScanner(1), 0);
    EXPECT_EQ(SH_MotorMoveHome(0, 1), 0);
    EXPECT_EQ(SH_IsScannerHotAndHome(), 0);

    // Plugged in again: a fresh device object.
    Plug(virt::VirtualScannerConfig::Defaults());
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    EXPECT_EQ(Device()->Facts().nYResolution, -1);
    EXPECT_EQ(SH_MotorIsHome(0), 1);
}

TEST_F(HwapiTest, ScannerOnWhileConnectedToAVanishedScanner) {
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    EXPECT_EQ(SH_IsScannerOn(), 1);
    EXPECT_EQ(SH_GetConnectionMode(), 5);  // still connected
    Scanner().Unplug();
    EXPECT_EQ(SH_IsScannerOn(), 0);
    EXPECT_EQ(SH_GetConnectionMode(), -1);
}

TEST_F(HwapiTest, ProcessExitWhileConnectedClosesTheScannerCleanly) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The library goes away with the scanner still connected: the device object
        // is destroyed before the transport it closes.
        std::exit(SH_ConnectScannerAuto() == 1 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace lumikit::testing
