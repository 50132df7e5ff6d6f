// The service connection and the software black calibration on the virtual scanner:
// what a cold and a hot connection load or measure, the black reference in memory and
// in its file, the calibration counter in both settings layers, and a folder that
// refuses the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lumikit/hwapi.h"
#include "platform/registry.h"
#include "platform/syscalls.h"
#include "platform/test_tempdir.h"
#include "service/service_fixture.h"
#include "service/service_state.h"

namespace lumikit::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kModel[] = "PictaroM470C";
constexpr char kModelIni[] = "PictaroM470C.ini";
constexpr char kReference[] = "PictaroM470CBw.bmp";

class ConnectCalibrateTest : public ServiceTest {
public:
    void SetUp() override {
        ServiceTest::SetUp();
        SetCan("CanSwCalibBlack", 1);
        SetCan("CanCalibEveryScan", 0);
        SetCan("CanRGBCorrect", 0);
        fs::remove(Path(std::string(kModel) + ".dat"));
        // Preview exposures the connection has to replace with the scanner's; the other
        // service objects as the library loads them.
        for (short& e : g_nPreviewExp) e = 77;
        g_pixelCalib = CPixelCalibrate();
        g_rgbCorrect.Init();
        g_rgbCorrect.SetOutput(1.0, 0.0);
        g_nErrCode = 0;
    }

    void SetCan(const char* key, int value) { SetIni(kModelIni, "Scanner Can", key, std::to_string(value)); }
    int IniValue(const char* key) {
        return engine::GetSettingInt("Software\\lumikit-tests\\none\\", kModel, key, -1,
                                     Path(kModelIni).c_str());
    }
    // A freshly plugged (cold) scanner with the settings as the test left them,
    // connected through the service.
    void Reconnect() {
        Unplug();
        Plug(virt::VirtualScannerConfig::Defaults());
        engine::SetFirstHomePending(true);
        ASSERT_EQ(SS_ConnectScannerAuto(), 1);
    }
    uint64_t LinesMade() { return Scanner().Counters().linesMade; }
    // The scanner stays powered (and hot) while the library lets go of it.
    static void Unplug() { hwapi::DeviceManager().Disconnect(); }
    // The first line of the reference held in memory, `n` bytes.
    static std::string MemoryBlackLine(size_t n) {
        return std::string(reinterpret_cast<const char*>(g_pixelCalib.GetRefDib().GetImgBuf()), n);
    }
};

// The reference file as written: header fields and the two stored lines.
struct ReferenceFile {
    explicit ReferenceFile(const std::string& bytes) {
        if (bytes.size() < 54) return;
        BITMAPFILEHEADER file;
        std::memcpy(&file, bytes.data(), sizeof file);
        type = file.bfType;
        size = file.bfSize;
        offBits = file.bfOffBits;
        std::memcpy(&info, bytes.data() + 14, sizeof info);
        lineBytes = (3 * info.biWidth + 3) / 4 * 4;
        if (bytes.size() >= size_t(54 + 2 * lineBytes)) {
            black = bytes.substr(54, 3 * info.biWidth);
            white = bytes.substr(54 + lineBytes, 3 * info.biWidth);
        }
    }
    BITMAPINFOHEADER info{};
    uint32_t type = 0, size = 0, offBits = 0;
    long lineBytes = 0;
    std::string black, white;
};

TEST_F(ConnectCalibrateTest, ColdConnectionMeasuresTheBlackReference) {
    ASSERT_EQ(SH_IsScannerHot(), 0);
    const uint64_t before = LinesMade();
    ASSERT_EQ(SS_ConnectScannerAuto(), 1);
    EXPECT_GT(LinesMade(), before);  // the black strip was scanned
    EXPECT_EQ(IniValue("BlackCalib"), 1);
    for (short e : g_nPreviewExp) EXPECT_EQ(e, SH_GetPreviewExp());

    const std::string bytes = ReadFile(kReference);
    ReferenceFile ref(bytes);
    ASSERT_GT(ref.info.biWidth, 100);
    EXPECT_EQ(bytes.size(), size_t(54 + 2 * ref.lineBytes));
    EXPECT_EQ(ref.type, 0x4D42u);
    EXPECT_EQ(ref.size, bytes.size());
    EXPECT_EQ(ref.offBits, 54u);
    EXPECT_EQ(ref.info.biBitCount, 24);
    EXPECT_EQ(ref.info.biHeight, 2);
    short status = 0;
    SHScanParam defaults{};
    SH_GetDefaultScanParam(&status, &defaults);
    EXPECT_EQ(ref.info.biXPelsPerMeter, long(defaults.nResolution * 39.37007874015747 + 0.5));
    EXPECT_EQ(ref.info.biYPelsPerMeter, ref.info.biXPelsPerMeter);
    // Lamps off: a dark line of levels that the hardware left near black, at most 99;
    // the same line is the reference in memory. The white line is all 255.
    int maxBlack = 0;
    for (unsigned char c : ref.black) maxBlack = std::max<int>(maxBlack, c);
    EXPECT_LE(maxBlack, 40);
    EXPECT_EQ(ref.white, std::string(ref.black.size(), '\xFF'));
    ASSERT_EQ(g_pixelCalib.HasRef(), 1);
    EXPECT_EQ(g_pixelCalib.GetRefDib().GetWidth(), ref.info.biWidth);
    EXPECT_EQ(MemoryBlackLine(ref.black.size()), ref.black);
    // The strip was scanned with the motor's drive off; the carriage is parked again.
    EXPECT_NE(SH_MotorIsHome(0), 0);
    EXPECT_EQ(SH_MotorIsBusy(0), 0);
}

TEST_F(ConnectCalibrateTest, HotConnectionLoadsTheReferenceWithoutScanning) {
    ASSERT_EQ(SS_ConnectScannerAuto(), 1);
    const std::string written = ReadFile(kReference);
    const ReferenceFile ref(written);
    ASSERT_FALSE(ref.black.empty());
    Unplug();
    g_pixelCalib = CPixelCalibrate();
    ASSERT_EQ(g_pixelCalib.HasRef(), 0);

    ASSERT_EQ(SH_IsScannerHot(), 1);
    const uint64_t lines = LinesMade();
    EXPECT_EQ(SS_ConnectScanner(0, 1), 1);
    EXPECT_EQ(LinesMade(), lines);
    EXPECT_EQ(IniValue("BlackCalib"), 1);
    ASSERT_EQ(g_pixelCalib.HasRef(), 1);
    EXPECT_EQ(MemoryBlackLine(ref.black.size()), ref.black);
    EXPECT_EQ(ReadFile(kReference), written);

    // Hot, but the reference is gone: measured again and written for the next time.
    Unplug();
    fs::remove(Path(kReference));
    EXPECT_EQ(SS_ConnectScanner2(0, 0, 1), 1);
    EXPECT_GT(LinesMade(), lines);
    EXPECT_EQ(IniValue("BlackCalib"), 2);
    EXPECT_TRUE(fs::exists(Path(kReference)));
}

TEST_F(ConnectCalibrateTest, CalibrationRequestsScanOnlyForTheBlackCapability) {
    struct Case {
        int capability, attachment, black, result;
        bool scans;
    } cases[] = {
        {0, 0, 1, 1, false},  // no software black calibration: the hardware request alone
        {1, 0, 0, 1, false},  // the black part not asked for
        {1, 0, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capability * 10 + c.black);
        SetCan("CanSwCalibBlack", c.capability);
        Reconnect();
        const uint64_t lines = LinesMade();
        const int calibrations = IniValue("BlackCalib");
        EXPECT_EQ(c.black ? SS_Calibrate(c.attachment) : SS_Calibrate2(c.attachment, 0), c.result);
        EXPECT_EQ(LinesMade() > lines, c.scans);
        EXPECT_EQ(IniValue("BlackCalib"), calibrations + (c.scans ? 1 : 0));
    }
    Unplug();
    EXPECT_EQ(SS_Calibrate(0), 0);  // not connected
    EXPECT_EQ(SS_Calibrate2(0, 0), 0);
}

TEST_F(ConnectCalibrateTest, CounterGoesToTheRegistryKeyWhenThereIsOne) {
    TempDir regDir;
    ScopedEnv registry("LUMIKIT_REGISTRY", regDir.File("registry.db").c_str());
    const std::string key = std::string(engine::kBaseRoot) + kModel;
    for (bool keyPresent : {false, true}) {
        SCOPED_TRACE(keyPresent);
        fs::remove(regDir.File("registry.db"));
        SetIni(kModelIni, kModel, "BlackCalib", "");
        if (keyPresent) {
            ASSERT_TRUE(platform::Registry().CreateKey(key));
        }
        Reconnect();
        for (int i = 0; i < 2; ++i) EXPECT_EQ(SS_Calibrate(0), 1);
        const auto value = platform::Registry().QueryValue(key, "BlackCalib");
        if (keyPresent) {
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(value->dword, 3u);  // the connection's and the two asked for
            EXPECT_EQ(IniValue("BlackCalib"), -1);
        } else {
            EXPECT_FALSE(value.has_value());
            EXPECT_EQ(IniValue("BlackCalib"), 3);
        }
    }
}

TEST_F(ConnectCalibrateTest, UnwritableReferenceGivesFileErrorAndLeavesNoPartialFile) {
    SetCan("CanLogFile", 1);
    ASSERT_EQ(SS_ConnectScannerAuto(), 1);
    const std::string good = ReadFile(kReference);
    ASSERT_FALSE(good.empty());
    auto entries = [&] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_dir)) ++n;
        return n;
    };

    // The name taken by a folder: the file cannot be put there.
    fs::remove(Path(kReference));
    fs::create_directory(Path(kReference));
    size_t before = entries();
    EXPECT_EQ(SS_Calibrate(0), 0);
    EXPECT_EQ(SS_GetErrCode(), 2);
    EXPECT_TRUE(fs::is_directory(Path(kReference)));
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(g_pixelCalib.HasRef(), 1);  // the new reference is in use all the same
    EXPECT_NE(ReadFile(engine::kLogFileName).find("cannot write the black reference"), std::string::npos);
    fs::remove(Path(kReference));

    // A folder that takes no new name: the finished file cannot be moved into place.
    // Made through the system-call seam, which holds also for a superuser.
    WriteFile(kReference, good);
    {
        platform::ScopedSyscallFault refused(
            {platform::Syscall::Rename, 1, true, EACCES, m_dir.string() + "/"});
        g_nErrCode = 0;
        before = entries();
        EXPECT_EQ(SS_Calibrate(0), 0);
        EXPECT_EQ(SS_GetErrCode(), 2);
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(ReadFile(kReference), good);
        EXPECT_GE(platform::InjectedSyscallFailures(platform::Syscall::Rename), 1u);
    }
}

// A cold start in a folder that takes no new file: the black strip is measured and used,
// only keeping it for the next connection fails. The connection succeeds, says so in the
// log, and the next scan delivers every line.
TEST_F(ConnectCalibrateTest, ColdConnectionGoesOnWhenTheReferenceCannotBeStored) {
    SetCan("CanLogFile", 1);
    ASSERT_EQ(SH_IsScannerHot(), 0);
    {
        platform::ScopedSyscallFault refused(
            {platform::Syscall::Rename, 1, true, EACCES, m_dir.string() + "/"});
        EXPECT_EQ(SS_ConnectScannerAuto(), 1);
        EXPECT_GE(platform::InjectedSyscallFailures(platform::Syscall::Rename), 1u);
    }
    EXPECT_FALSE(fs::exists(Path(kReference)));
    EXPECT_EQ(g_pixelCalib.HasRef(), 1);
    const std::string log = ReadFile(engine::kLogFileName);
    EXPECT_NE(log.find("cannot write the black reference"), std::string::npos);
    EXPECT_NE(log.find("goes on with the black reference just measured"), std::string::npos);

    const Image img = ScanToMemory(Record(0, 150, {1.0, 1.0, 2.0, 1.5}), 16);
    EXPECT_EQ(img.Height(), 75);
}

TEST_F(ConnectCalibrateTest, ConnectionLoadsTheModelsRgbCorrection) {
    const std::string dat = Path(std::string(kModel) + ".dat");
    std::string text;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) text += "in " + std::to_string(i) + "\n";
    text += "m 0.00390625 m 0.001 m 0 m 0 m 0.00390625 m 0 m 0 m 0 m 0.00390625\n";
    WriteFile(std::string(kModel) + ".dat", text);

    struct Case {
        int capability;
        const char *gamma, *highlight;
        double wantGamma, wantHighlight;
        int wantMatrix1;  // 0 with the load-time tables
    } cases[] = {
        {0, "1800", "950", 1.0, 0.0, 0},  // not for this scanner: load-time state stays
        {1, "", "", 1.0, 1.0, 1048},      // no settings: gamma 1.0, scale 1.0
        {1, "1800", "950", 1.8, 0.95, 1048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capability);
        g_rgbCorrect.Init();
        g_rgbCorrect.SetOutput(1.0, 0.0);
        SetCan("CanRGBCorrect", c.capability);
        SetIni(kModelIni, kModel, "Gamma", c.gamma);
        SetIni(kModelIni, kModel, "HLight", c.highlight);
        Reconnect();
        EXPECT_DOUBLE_EQ(g_rgbCorrect.Gamma(), c.wantGamma);
        EXPECT_DOUBLE_EQ(g_rgbCorrect.Highlight(), c.wantHighlight);
        EXPECT_EQ(g_rgbCorrect.Matrix()[1], c.wantMatrix1);
    }
    // Without the file the tables stay, the curve is rebuilt from the settings.
    fs::remove(dat);
    SetIni(kModelIni, kModel, "Gamma", "2000");
    Reconnect();
    EXPECT_EQ(g_rgbCorrect.Matrix()[1], 1048);
    EXPECT_DOUBLE_EQ(g_rgbCorrect.Gamma(), 2.0);
}

TEST_F(ConnectCalibrateTest, FailedHardwareConnectionLoadsNothing) {
    virt::VirtualScannerConfig config = virt::VirtualScannerConfig::Defaults();
    config.modelNumber = 6;  // no settings for this model
    Plug(config);
    const uint64_t lines = LinesMade();
    EXPECT_EQ(SS_ConnectScannerAuto(), 0);
    EXPECT_EQ(SS_ConnectScanner2(0, 0, 1), 0);
    EXPECT_EQ(LinesMade(), lines);
    EXPECT_EQ(g_pixelCalib.HasRef(), 0);
    EXPECT_FALSE(fs::exists(Path(kReference)));
}

}  // namespace
}  // namespace lumikit::testing
