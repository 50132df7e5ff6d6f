// Bringing a scanner from answering on the bus to connected and parked: the stop
// pulse, the miscellaneous I/O lines, the model resolution that switches the
// settings to the model's own registry subtree and INI file, the reset with its
// lamp warm-up, and the wait for an idle chip.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "chip/lm9831_registers.h"
#include "engine/lm9831.h"
#include "engine/settings.h"
#include "lumikit/transport.h"
#include "platform/clock.h"

namespace lumikit::engine {

using namespace chip;

namespace {

// Model keys name a registry subtree and an INI file; the capability record holds 20
// characters of them.
constexpr size_t kMaxModelKey = sizeof(ScannerCaps{}.szModelKey) - 1;

// True once the signed distance from `deadline` to `now` is not negative, so that
// the 32-bit tick count may wrap around during a wait.
bool Reached(uint32_t now, uint32_t deadline) { return static_cast<int32_t>(now - deadline) >= 0; }

}  // namespace

int CLM9831::ResetPulse() {
    static const uint8_t kPulse[6] = {kCmdIdle, kCmdIdle, kCmdStopPulse, kCmdStopPulse, kCmdIdle, kCmdIdle};
    return SC_BulkOut(kRegCommand, kPulse, sizeof(kPulse), 0);
}

int CLM9831::SetupMiscIO() {
    m_Registers[kRegMiscIo] = static_cast<uint8_t>(SettingInt("Misc I/O", "REG_0x59", 170));
    m_Registers[kRegMiscIo + 1] = static_cast<uint8_t>(SettingInt("Misc I/O", "REG_0x5A", 186));
    m_Registers[kRegMiscIo + 2] = static_cast<uint8_t>(SettingInt("Misc I/O", "REG_0x5B", 187));
    return WriteRegisters(kRegMiscIo, 3);
}

int CLM9831::ResolveModel() {
    char modelNumber[16];
    std::snprintf(modelNumber, sizeof(modelNumber), "%u",
                  static_cast<unsigned>(static_cast<uint16_t>(m_nModelID)));

    SetEngineRoot(kBaseRoot);
    // Read with room to spare, so that a key too long for the record is seen and
    // refused rather than cut into the name of some other model's files.
    char key[64];
    GetSettingString(EngineRoot(), m_szChipName, modelNumber, "", key, sizeof(key), m_sDrvIniFile.c_str());
    if (key[0] == '\0') {
        Log("ConnectScanner()::Scanner not in INI List\r\n");
        return 0;
    }
    if (std::strlen(key) > kMaxModelKey) {
        Log("ConnectScanner()::Model key too long");
        return 0;
    }

    const std::string root = std::string(kBaseRoot) + key + "\\";
    const std::string modelIni = SiblingFilePath(m_sIniFile.c_str(), (std::string(key) + ".ini").c_str());
    if (modelIni.empty()) {
        Log("ConnectScanner()::No folder for the model INI");
        return 0;
    }
    if (!SetEngineRoot(root.c_str())) return 0;
    std::memset(m_Caps.szModelKey, 0, sizeof(m_Caps.szModelKey));
    std::memcpy(m_Caps.szModelKey, key, std::strlen(key));
    SetIniPath(modelIni);

    // Settings that are not an LM9831 scanner's must not program this chip.
    return SettingInt("File settings", "LM9831", 0) == 9831 ? 1 : 0;
}

int CLM9831::ConnectScanner(int homeFlag) {
    if (!ResetPulse()) return 0;
    // Read with the settings in force before the model is known (the library INI).
    if (!SetupMiscIO()) return 0;
    const int64_t kbytes = SettingInt("SETUP", "Scan_Buffer_Kbytes", 8192);
    const int64_t maxKbytes = std::numeric_limits<int32_t>::max() / 1024;
    m_nScanBufferSize = static_cast<int32_t>((kbytes < 0           ? 0
                                              : kbytes > maxKbytes ? maxKbytes
                                                                   : kbytes) *
                                             1024);

    // A failed read leaves the model number at -2, which then is looked up (as 65534)
    // and not found.
    ReadModelID();
    if (!ResolveModel()) return 0;

    m_bLogFile = CanScanner(SH_CAN_LOG_FILE);
    LoadScannerInfo();
    const int hot = IsScannerHot();
    return ResetScanner(hot, homeFlag);
}

int CLM9831::ResetScanner(int hot, int force) {
    if (!SetupRegisters()) return 0;
    platform::Clock& clock = platform::CurrentClock();
    const uint32_t t0 = clock.TickCount();
    ResetHook(0);

    if (force != 0 || hot == 0 || MotorIsHome(0) == 0) {
        if (!MotorMoveHome(hot == 0 ? 1 : 0, 1)) {
            m_Caps.bStatus = 0;
            ResetHook(1);
            m_nErrCode = kErrNotHome;
            return 0;
        }
    }
    if (hot != 0) return 1;

    // A negative warm-up time asks the driver to wait for the lamp after a cold start;
    // a positive one is only reported to the application.
    const int16_t warmUp = m_Caps.nWarmUpTime;
    if (warmUp >= 0) return 1;
    const uint32_t waitMs = static_cast<uint32_t>(-static_cast<int32_t>(warmUp)) * 1000u;
    const uint32_t elapsed = clock.TickCount() - t0;
    if (elapsed < waitMs) clock.Sleep(waitMs - elapsed);
    return 1;
}

int CLM9831::IsScannerReady(int timeoutMs) {
    if (timeoutMs < 0) {
        // Time to travel the whole bed and five inches more. A speed of zero or junk in
        // the settings would make that endless; the nominal inch per second stands in.
        const double speed =
            (std::isfinite(m_dMaxMoveSpeed) && m_dMaxMoveSpeed > 0.0) ? m_dMaxMoveSpeed : 1.0;
        double ms = (m_dScannerLength + 5.0) * 1000.0 / speed;
        if (!std::isfinite(ms) || ms < 0.0) ms = 0.0;
        if (ms > std::numeric_limits<int32_t>::max()) ms = std::numeric_limits<int32_t>::max();
        timeoutMs = static_cast<int>(ms);
    }
    platform::Clock& clock = platform::CurrentClock();
    const uint32_t deadline = clock.TickCount() + static_cast<uint32_t>(timeoutMs);

    uint8_t command = 0;
    if (!ReadRegister(kRegCommand, command)) return 0;
    uint32_t lastTick = clock.TickCount();
    while (command != kCmdIdle) {
        // Values of 8 and more are no command of ours: clear them.
        if (command >= kCmdFirstForeign && !WriteRegister(kRegCommand, kCmdIdle)) return 0;
        const uint32_t now = clock.TickCount();
        if (Reached(now, deadline)) {
            Log("CLM9831::IsScannerReady, scanner is not ready");
            return 0;
        }
        // Polling goes back to back; only if a poll took no measurable time at all
        // does the wait yield a millisecond, so that the deadline is always reached.
        if (now == lastTick) clock.Sleep(1);
        lastTick = clock.TickCount();
        if (!ReadRegister(kRegCommand, command)) return 0;
    }
    return 1;
}

}  // namespace lumikit::engine
