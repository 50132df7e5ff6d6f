// The LM9831 device object: construction, the operations with fixed or simple
// answers, feature flags, the settings and register helpers every engine source
// uses, and the load of scanner information and capabilities from the settings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "chip/lm9831_registers.h"
#include "engine/lm9831.h"
#include "engine/log.h"
#include "engine/settings.h"
#include "lumikit/transport.h"
#include "platform/instance.h"
#include "platform/message_sink.h"

namespace lumikit::engine {

using namespace chip;

namespace {
// Set when the library is loaded (for each other scanner instance: when it is made);
// cleared by the first home move that starts at home.
struct FirstHome {
    bool pending = true;
};
// Both accessors below reach this object through InstanceLocal, so other code must use them and
// not the variable itself, or the flag would stop being separate for each scanner instance.
FirstHome g_firstHome;
}  // namespace

bool FirstHomePending() { return platform::InstanceLocal(g_firstHome).pending; }
void SetFirstHomePending(bool pending) { platform::InstanceLocal(g_firstHome).pending = pending; }

// A null path leaves m_sIniFile untouched. The path is stored before SC_Open so that it is already
// in place when the link comes up. The result of SC_Open is dropped, so a constructed object does
// not prove a connected scanner; Probe tells that.
CLM9831::CLM9831(const char* iniPath) {
    if (iniPath != nullptr) {
        m_sDrvIniFile = iniPath;
        SetIniPath(m_sDrvIniFile);
    }
    SC_Open();
}

// Keeps the path twice: whole in m_sIniFile, which the settings helpers use, and as a fixed-size
// copy in the capability record.
void CLM9831::SetIniPath(const std::string& path) {
    m_sIniFile = path;
    std::memset(m_Caps.szIniFile, 0, sizeof(m_Caps.szIniFile));
    // Strictly less, so that at least one zero byte of the memset stays behind the text as its
    // terminator: a path exactly as long as the field already counts as too long.
    if (path.size() < sizeof(m_Caps.szIniFile)) {
        std::memcpy(m_Caps.szIniFile, path.data(), path.size());
        return;
    }
    // The record's field is left empty rather than holding the start of some other
    // path; the library itself goes on with the whole path.
    static std::string s_reported;
    // The static is shared by all device objects and remembers just the last path reported, so
    // repeating one long path stays quiet while alternating between two reports each change.
    if (s_reported == path) return;
    s_reported = path;
    platform::ShowMessage("The settings file's path is " + std::to_string(path.size()) +
                          " characters long, more than the " + std::to_string(sizeof(m_Caps.szIniFile) - 1) +
                          " the capability record holds; its szIniFile is left empty (SH_GetInitFname gives "
                          "the whole path): " +
                          path);
}

CLM9831::~CLM9831() { SC_Close(); }

// ---- settings of the current layout ----

int CLM9831::SettingInt(const char* section, const char* key, int def) const {
    return GetSettingInt(EngineRoot(), section, key, def, m_sIniFile.c_str());
}

// Returns 0 and leaves the buffer alone when there is no room to write. The size test must come
// before the cast below, where a negative size would turn into a huge unsigned one.
int CLM9831::SettingString(const char* section, const char* key, const char* def, char* buffer,
                           int size) const {
    if (buffer == nullptr || size <= 0) return 0;
    return static_cast<int>(GetSettingString(EngineRoot(), section, key, def, buffer,
                                             static_cast<uint32_t>(size), m_sIniFile.c_str()));
}

double CLM9831::SettingDouble(const char* section, const char* key, const char* def) const {
    return GetSettingDouble(EngineRoot(), section, key, def, m_sIniFile.c_str());
}

void CLM9831::WriteSettingInt(const char* section, const char* key, int value) const {
    // The engine:: prefix is needed: without it the name would find this member function first and
    // hide the free function of the same name.
    engine::WriteSettingInt(EngineRoot(), section, key, value, m_sIniFile.c_str());
}

void CLM9831::WriteSettingString(const char* section, const char* key, const char* text) const {
    engine::WriteSettingString(EngineRoot(), section, key, text, m_sIniFile.c_str());
}

// Compares at most count characters and ignores case: with prefix "on" and count 2, both "ON" and
// "only" match. A count of 0 matches every value, and a negative one would become a huge length in
// the cast.
bool CLM9831::SettingBegins(const char* section, const char* key, const char* def, const char* prefix,
                            int count) const {
    char text[kTextValueSize];
    SettingString(section, key, def, text, sizeof(text));
    return strncasecmp(text, prefix, static_cast<size_t>(count)) == 0;
}

int CLM9831::Log(const char* text, bool dump) {
    if (!dump) return WriteEngineLog(m_bLogFile, text);
    // The dump is handed over as a function, so no registers are formatted before the log writer
    // asks for them. It captures this, so it must not outlive the object.
    return WriteEngineLog(m_bLogFile, text, [this]() {
        std::string dumpText;
        // A dump that fails part way is dropped whole, so the log never shows half of one as if it
        // were complete.
        if (!FormatRegisterDump(dumpText)) dumpText.clear();
        return dumpText;
    });
}

// The first error wins: later codes are ignored until m_nErrCode is 0 again, which keeps the cause
// and not its consequences. The result is always 0, so a caller can fail with a single return
// statement.
int CLM9831::Fail(int16_t code) {
    if (m_nErrCode == 0) m_nErrCode = code;
    return 0;
}

// ---- register transfers ----

int CLM9831::ReadRegister(int reg, uint8_t& value) { return SC_BulkIn(reg, &value, 1, 0); }

// Sends the byte without storing it in m_Registers; a caller that needs the shadow to agree must
// set it as well.
int CLM9831::WriteRegister(int reg, uint8_t value) { return SC_BulkOut(reg, &value, 1, 0); }

int CLM9831::WriteRegisters(int first, int count) {
    // The block may end exactly at the last shadow byte, and a count of 0 passes. Anything outside
    // is refused before the pointer into m_Registers is formed.
    if (first < 0 || count < 0 || first + count > static_cast<int>(sizeof(m_Registers))) return 0;
    const int ok = SC_BulkOut(first, m_Registers + first, static_cast<unsigned>(count), 1);
    NoteLampWrite(first, count);  // a failed block may still have reached the lamp
    return ok;
}

// High byte first: 0x1234 puts 0x12 in reg and 0x34 in reg + 1, and bits above the sixteenth are
// lost. This changes the shadow alone; WriteRegisters sends it. There is no range check, so reg +
// 1 must lie inside m_Registers.
void CLM9831::SetShadow16(int reg, unsigned value) {
    m_Registers[reg] = static_cast<uint8_t>(value >> 8);
    m_Registers[reg + 1] = static_cast<uint8_t>(value);
}

unsigned CLM9831::Shadow16(int reg) const {
    return static_cast<unsigned>(m_Registers[reg] << 8 | m_Registers[reg + 1]);
}

// ---- interface ----

int CLM9831::Probe() {
    // An open link is not enough: the register read must succeed too. The value read is not used,
    // only whether it arrived.
    if (!SC_Open()) return 0;
    uint8_t command = 0;
    return ReadRegister(kRegCommand, command);
}

int CLM9831::ChangeScannerComm(int mode, int) {
    // Narrowed before the test, so just the low 16 bits count: 65541 is taken as 5. Neither
    // accepted mode switches anything; both simply probe the scanner.
    const int16_t m = static_cast<int16_t>(mode);
    if (m != 0 && m != 5) return 0;
    return Probe();
}

int CLM9831::IsScannerOn(int, int) { return Probe(); }

int CLM9831::ReadModelID() {
    uint8_t status = 0;
    if (!ReadRegister(kRegStatus, status)) return 0;
    // The model number sits in the upper bits of the status byte. After a failed read the earlier
    // m_nModelID stays.
    m_nModelID = static_cast<int16_t>(status >> kStatusModelShift);
    return 1;
}

int CLM9831::SetYResolution(int resolution) {
    // Takes effect at the next geometry computation, which picks the value up through Facts(); the
    // present layout is not changed.
    m_nYResolution = static_cast<int16_t>(resolution);
    return 1;
}

int CLM9831::SetTestStartStop(int value) {
    m_nTestStartStop = value;
    return 1;
}

int CLM9831::SetImageFormat(int format) {
    m_nImageFormat = format;
    return 1;
}

// Maps a capability number to its settings key. An unknown number gives 0 without a lookup and a
// missing key also gives 0, so a capability is absent unless the settings grant it. The stored
// number is returned as it is, not reduced to 0 or 1.
int CLM9831::CanScanner(int capability) {
    const char* section = "Scanner Can";
    const char* key = nullptr;
    switch (static_cast<int16_t>(capability)) {
        case SH_CAN_EXPOSURE: key = "CanExposure"; break;
        case SH_CAN_IMG_CHANNEL: key = "CanImgChannel"; break;
        case SH_CAN_PAPER_ON: key = "CanPaperOn"; break;
        case SH_CAN_PAPER_READY: key = "CanPaperReady"; break;
        case SH_CAN_PAPER_OUT: key = "CanPaperOut"; break;
        case SH_CAN_COVER_OPENED: key = "CanCoverOpened"; break;
        case SH_CAN_HW_SCALING: key = "CanHwScaling"; break;
        case SH_CAN_HW_RGB_ALIGN: key = "CanHwRgbAlign"; break;
        case SH_CAN_HW_PGA: key = "CanHwPGA"; break;
        case SH_CAN_SW_CALIB_BLACK: key = "CanSwCalibBlack"; break;
        case SH_CAN_CALIB_EVERY_SCAN: key = "CanCalibEveryScan"; break;
        case SH_CAN_HW_MOTOR_HOME: key = "CanHwMotorHome"; break;
        case SH_CAN_PULLING_LPT: key = "CanPullingLPT"; break;
        case SH_CAN_RIC: key = "CanRIC"; break;
        case SH_CAN_SCANNER_PAUSE: key = "CanScannerPause"; break;
        case SH_CAN_RGB_CORRECT: key = "CanRGBCorrect"; break;
        case SH_CAN_GRAY_RGB: key = "CanGrayRGB"; break;
        case SH_CAN_FILM: key = "CanFilm"; break;
        case SH_CAN_LOG_FILE: key = "CanLogFile"; break;
        case SH_CAN_MSG_TIME_METER:
            section = "Control";
            key = "CanMsgTimeMeter";
            break;
        default: return 0;
    }
    return SettingInt(section, key, 0);
}

int CLM9831::IsScannerHot() {
    uint8_t mode = 0;
    // A failed read gives the same 0 as a lamp that is off, so callers cannot tell the two apart.
    if (!ReadRegister(kRegIllumination, mode)) return 0;
    return mode != 0 ? 1 : 0;
}

// The home sensor is not asked when the first test gives 0.
int16_t CLM9831::IsScannerHotAndHome() { return (IsScannerHot() && MotorIsHome(0)) ? 1 : 0; }

int CLM9831::MotorIsBusy(int timeoutMs) { return IsScannerReady(timeoutMs) ? 0 : 1; }

int CLM9831::MotorMoveVKHome(int flag, int) { return MotorIsHome(flag ? -1 : 0); }

// ---- scanner information and capabilities ----

void CLM9831::LoadScannerInfo() {
    m_nCrystalFreq = SettingInt("Scanner Info", "Crystal_Frequency", 48000000);
    // The cast keeps the low 16 bits, so a setting above 65535 wraps instead of being limited.
    m_nOpticalRes = static_cast<uint16_t>(SettingInt("Scanner Info", "Optical_Resolution", 600));
    m_nMotorStepsPerInch = static_cast<uint16_t>(SettingInt("Scanner Info", "Motor_Steps_Per_Inch", 600));
    m_dMaxScanSpeed = SettingDouble("Scanner Info", "Max_Scan_Speed", "1.0");
    m_dMaxMoveSpeed = SettingDouble("Scanner Info", "Max_Move_Speed", "1.0");
    m_nXStart = static_cast<int16_t>(SettingInt("Scanner Info", "X_Start_of_scan", 0));
    m_nYStart = static_cast<int16_t>(SettingInt("Scanner Info", "Y_Start_of_scan", 0));
    m_nTotalPixels = SettingInt("Scanner Info", "Total_Pixels", 5410);
    m_nRamSize = static_cast<uint16_t>(SettingInt("Scanner Info", "RAM_Size", 512));
    m_dScannerLength = SettingDouble("Scanner Info", "Scanner_Length", "11.7");

    // The record is rebuilt from scratch at every connection; only the INI path and
    // the model key, set by the model resolution, carry over.
    ScannerCaps& c = m_Caps;
    char iniFile[sizeof(c.szIniFile)];
    char modelKey[sizeof(c.szModelKey)];
    std::memcpy(iniFile, c.szIniFile, sizeof(iniFile));
    // The model key has to survive the memset because InitGammaTables, called at the end, builds
    // the gamma file's name from it.
    std::memcpy(modelKey, c.szModelKey, sizeof(modelKey));
    // Also zeroes the array entries that are not filled below, such as the resolutions and white
    // positions after index 0.
    std::memset(&c, 0, sizeof(c));
    std::memcpy(c.szIniFile, iniFile, sizeof(iniFile));
    std::memcpy(c.szModelKey, modelKey, sizeof(modelKey));

    std::memcpy(c.szChipName, m_szChipName, sizeof(m_szChipName));
    c.nXResolutions[0] = static_cast<int16_t>(m_nOpticalRes);
    c.nYResolutions[0] = static_cast<int16_t>(m_nMotorStepsPerInch);
    // The origin is the start of scan with its sign turned: a Y start of 30 gives -30.
    c.nYOrigin = static_cast<int16_t>(-m_nYStart);

    c.nWarmUpTime = static_cast<int16_t>(SettingInt("Scanner Caps", "WarmUpTime", 0));
    const auto previewDpi = static_cast<int16_t>(SettingInt("Scanner Caps", "PreviewDPI", 50));
    c.nScanDPImax = static_cast<int16_t>(SettingInt("Scanner Caps", "ScanDPImax", 300));
    c.nScanDPImin = static_cast<int16_t>(SettingInt("Scanner Caps", "ScanDPImin", 50));
    c.nScanDPIinc = static_cast<int16_t>(SettingInt("Scanner Caps", "ScanDPIinc", 1));
    const auto left = static_cast<int16_t>(SettingInt("Scanner Caps", "ScanWindowLeft", 0));
    const auto top = static_cast<int16_t>(SettingInt("Scanner Caps", "ScanWindowTop", 0));
    const auto right = static_cast<int16_t>(SettingInt("Scanner Caps", "ScanWindowRight", 0));
    const auto bottom = static_cast<int16_t>(SettingInt("Scanner Caps", "ScanWindowBottom", 0));
    // The settings hold one preview resolution and one window, so all five entries get the same
    // values.
    for (int a = 0; a < 5; ++a) {
        c.nPreviewDPI[a] = previewDpi;
        c.nWindowLeft[a] = left;
        c.nWindowTop[a] = top;
        c.nWindowRight[a] = right;
        c.nWindowBottom[a] = bottom;
    }

    c.nGrayTarget = static_cast<int16_t>(SettingInt("Calibration", "VGA_Target", 1000));
    c.nRedTarget = static_cast<int16_t>(SettingInt("Calibration", "red_Target", 1000));
    c.nGreenTarget = static_cast<int16_t>(SettingInt("Calibration", "green_Target", 1000));
    c.nBlueTarget = static_cast<int16_t>(SettingInt("Calibration", "blue_Target", 1000));
    c.nWhitePos[0] = static_cast<int16_t>(SettingInt("Calibration", "Calibration_White_Pos", 0));
    c.nWhiteLeft[0] = static_cast<int16_t>(SettingInt("Calibration", "Calibration_White_Left", 0));
    // -1: no right edge of the white strip is configured (0 would be a real column).
    c.nWhiteRight[0] = static_cast<int16_t>(SettingInt("Calibration", "Calibration_White_Right", -1));
    c.nStripHeight = static_cast<int16_t>(SettingInt("Calibration", "Calibration_Strip_Height", 50));

    c.nBlackTarget = 0;
    c.bStatus = 0;
    c.nReserved168 = 14;
    c.lReserved347 = 1;
    c.nRamSize = m_nRamSize;
    c.lReserved355 = 1;
    c.bTrueGray = 0;
    c.lReserved363 = 1;

    // Must come after the model key is back in the record. It also forgets what was last
    // downloaded to the chip. Its result is dropped on purpose of the flow: a gamma file without a
    // complete curve leaves the identity tables in place and the load goes on.
    InitGammaTables();
    m_nYOrigin = c.nYOrigin;
}

}  // namespace lumikit::engine
