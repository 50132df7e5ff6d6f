// Bringing a scanner from answering on the bus to connected and parked: the stop
// pulse, the miscellaneous I/O lines, the model resolution that switches the
// settings to the model's own registry subtree and INI file, the reset with its
// lamp warm-up, and the wait for an idle chip.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "chip/lm9831_registers.h"
#include "engine/lamp_record.h"
#include "engine/lm9831.h"
#include "engine/progress.h"
#include "engine/settings.h"
#include "lumikit/transport.h"
#include "platform/clock.h"
#include "platform/machine_time.h"
#include "platform/ini_file.h"
#include "platform/state_dir.h"
#include "transport/sti_transport.h"

namespace lumikit::engine {

using namespace chip;

namespace {

// The lamp's wait, told in steps of a second. As it begins and after each step the lamp
// record says how long the lamp has been lit (`litBeforeMs` when the wait began), so that a program
// stopped part-way leaves the next one the rest of the wait, not none of it.
void WaitForLamp(platform::Clock& clock, uint32_t ms, uint64_t litBeforeMs) {
    constexpr uint32_t kStepMs = 1000;
    const std::string record = LampRecordPath();
    WriteLampRecord(record, {platform::WallClockMicros(), litBeforeMs});
    for (uint32_t done = 0; done < ms;) {
        ReportProgress("warm-up", double(done) / ms);
        const uint32_t step = std::min(kStepMs, ms - done);
        clock.Sleep(step);
        done += step;
        WriteLampRecord(record, {platform::WallClockMicros(), litBeforeMs + done});
    }
    ReportProgress("warm-up", 1.0);
}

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

    // Settings that are not an LM9831 scanner's must not program this chip, nor settings
    // cut short (a copy that stopped half-way): every key after the cut would silently
    // take its default.
    if (SettingInt("File settings", "LM9831", 0) != 9831 || SettingsFileCutShort(modelIni)) {
        Log("ConnectScanner()::Model settings unusable");
        return Fail(kErrModelSettings);
    }
    return 1;
}

namespace {

// A file whose last line ends without a line break and is no "key=value", section or
// comment line was cut in the middle of a line. The INI writer always ends its lines.
bool CutLine(const std::string& text) {
    if (text.empty() || text.back() == '\n') return false;
    const size_t start = text.find_last_of('\n') + 1;  // 0 when there is one line only
    std::string last = text.substr(start);
    while (!last.empty() && (last.back() == '\r' || last.back() == ' ' || last.back() == '\t'))
        last.pop_back();
    const size_t first = last.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    const char c = last[first];
    if (c == ';' || c == '#') return false;
    if (c == '[') return last.back() != ']';
    return last.find('=') == std::string::npos;
}

}  // namespace

bool SettingsFileCutShort(const std::string& path) {
    std::string text;
    return platform::ReadIniFile(platform::StateReadPath(path).c_str(), text) && CutLine(text);
}

namespace {
transport::CStiTransport::Tally Transfers() { return transport::TheTransport().Transfers(); }
}  // namespace

// A step that failed on a transfer says so: the cable or the device lock, not the
// mechanics or the settings.
int CLM9831::FailedTransferSince(uint32_t failedBefore, uint32_t refusedBefore) {
    const auto now = Transfers();
    if (now.lockRefused != refusedBefore) return Fail(kErrDeviceLocked);
    if (now.failed != failedBefore) return Fail(kErrTransfer);
    return 0;
}

namespace {

// The fastest carriage of this scanner family: twice the shipped machine's speed. A
// setting beyond it (or no speed at all) would only show later, as a motor that stalls
// or a home search that times out; it is refused at once, naming the setting.
constexpr double kFastestCarriage = 2.0;  // inches per second

int16_t SpeedSettingProblem(double scanSpeed, double moveSpeed) {
    if (!(scanSpeed > 0 && scanSpeed <= kFastestCarriage)) return kErrScanSpeedSetting;
    if (!(moveSpeed > 0 && moveSpeed <= kFastestCarriage)) return kErrMoveSpeedSetting;
    return 0;
}

}  // namespace

int CLM9831::ConnectScanner(int homeFlag) {
    // Until the model's settings say, the library INI's switch decides (off when it has
    // none): a failed model lookup must not leave a log file in the user's folder.
    m_bLogFile = CanScanner(SH_CAN_LOG_FILE);
    const auto before = Transfers();
    if (!ResetPulse() || !SetupMiscIO()) return FailedTransferSince(before.failed, before.lockRefused);
    // Timed from here: the device is open, so the clock is the machine's.
    platform::Clock& clock = platform::CurrentClock();
    const uint64_t connectFrom = clock.NowMicros();
    // Read with the settings in force before the model is known (the library INI).
    const int64_t kbytes = SettingInt("SETUP", "Scan_Buffer_Kbytes", 8192);
    const int64_t maxKbytes = std::numeric_limits<int32_t>::max() / 1024;
    m_nScanBufferSize = static_cast<int32_t>((kbytes < 0           ? 0
                                              : kbytes > maxKbytes ? maxKbytes
                                                                   : kbytes) *
                                             1024);

    // A failed read leaves the model number at -2, which then is looked up (as 65534)
    // and not found.
    ReadModelID();
    if (!ResolveModel()) return FailedTransferSince(before.failed, before.lockRefused);

    m_bLogFile = CanScanner(SH_CAN_LOG_FILE);
    LoadScannerInfo();
    if (const int16_t problem = SpeedSettingProblem(m_dMaxScanSpeed, m_dMaxMoveSpeed)) {
        LogF("ConnectScanner()::Carriage speed setting out of range (scan %f, move %f inch/s)",
             m_dMaxScanSpeed, m_dMaxMoveSpeed);
        return Fail(problem);
    }
    const int hot = IsScannerHot();
    // A lamp found lit was lit by an earlier program, maybe only a moment before it was
    // stopped: its record says how much of the warm-up is still owed. A lamp lit now
    // from cold is written down before it is lit, so that no stop leaves an old record.
    const bool driverWaits = m_Caps.nWarmUpTime < 0;
    const uint32_t owedMs = hot != 0 && driverWaits ? LampWarmUpOwedMs() : 0;
    if (hot == 0) WriteLampRecord(LampRecordPath(), {platform::WallClockMicros(), 0});
    const int reset = ResetScanner(hot, homeFlag);
    if (reset && owedMs > 0) {
        LogF("ConnectScanner()::Lamp lit but not warm yet, waiting %u ms", owedMs);
        WaitForLamp(clock, owedMs, WarmUpMs() - owedMs);
    }
    if (reset) platform::RecordConnect(clock.NowMicros() - connectFrom);
    return reset;
}

int CLM9831::ResetScanner(int hot, int force) {
    if (!SetupRegisters()) return 0;
    platform::Clock& clock = platform::CurrentClock();
    const uint32_t t0 = clock.TickCount();
    ResetHook(0);

    if (force != 0 || hot == 0 || MotorIsHome(0) == 0) {
        const auto before = Transfers();
        if (!MotorMoveHome(hot == 0 ? 1 : 0, 1)) {
            m_Caps.bStatus = 0;
            ResetHook(1);
            // A transfer that failed on the way is not a carriage that did not arrive.
            const auto now = Transfers();
            m_nErrCode = now.lockRefused != before.lockRefused ? kErrDeviceLocked
                         : now.failed != before.failed         ? kErrTransfer
                                                               : kErrNotHome;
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
    if (elapsed < waitMs) WaitForLamp(clock, waitMs - elapsed, elapsed);
    return 1;
}

uint32_t CLM9831::LampWarmUpOwedMs() const {
    LampLit lit;
    const bool known = ReadLampRecord(LampRecordPath(), lit);
    return WarmUpOwedMs(known ? &lit : nullptr, platform::WallClockMicros(), WarmUpMs());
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
