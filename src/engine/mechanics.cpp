// Carriage and lamp: the home sensor, home moves (with the once-per-process nudge
// off the sensor), counted moves, the motor hold current and the lamp channels.
// Moves only start the chip; waiting is IsScannerReady's polling of the command
// register, timed on the process clock.
#include "engine/lm9831.h"
#include "lumikit/transport.h"
#include "platform/clock.h"

namespace lumikit::engine {

namespace {

constexpr uint8_t kMotorBit = 0x10;  // register 0x45: motor driven by the driver
constexpr uint8_t kCmdForward = 1;
constexpr uint8_t kCmdHome = 2;
constexpr uint8_t kCmdCounted = 4;   // added to a move: stop after the count in 0x4A-0x4B

}  // namespace

int CLM9831::MotorIsHome(int) {
    uint8_t saved = 0;
    if (!ReadRegister(0x58, saved)) return 0;
    // The sensor inputs read only while their configuration bit in 0x58 is clear.
    uint8_t mask = 1;
    uint8_t config = static_cast<uint8_t>(saved & ~0x02);
    if (SettingInt("Paper Sensor", "Home_Sensor", 1) == 2) {
        mask = 2;
        config = static_cast<uint8_t>(saved & ~0x10);
    }
    if (!WriteRegister(0x58, config)) return 0;
    uint8_t status = 0;
    const int read = ReadRegister(0x02, status);
    if (!WriteRegister(0x58, saved) || !read) return 0;
    return status & mask;
}

int CLM9831::GoHome(int longNudge, int timeoutMs) {
    uint8_t command = 0;
    if (!ReadRegister(0x07, command)) return 0;
    // Already on its way home: a caller that waits for home waits for that move, or it
    // would take a carriage still travelling (or a chip stuck busy) for one parked.
    if (command == kCmdHome) return timeoutMs != 0 ? IsScannerReady(timeoutMs) : 1;
    if (!IsScannerReady(timeoutMs)) return 0;

    if (MotorIsHome(0) != 0) {
        if (!FirstHomePending()) return 1;
        // First home move of the process from the home position: leave the sensor and
        // come back, so the home position is found afresh.
        platform::Clock& clock = platform::CurrentClock();
        if (!WriteRegister(0x45, static_cast<uint8_t>(m_Registers[0x45] | kMotorBit))) return 0;
        uint8_t saved = 0;
        if (!ReadRegister(0x58, saved)) return 0;
        if (!WriteRegister(0x58, 0)) return 0;
        if (!WriteRegister(0x07, kCmdForward)) return 0;
        clock.Sleep(longNudge != 0 ? 500 : 350);
        if (!WriteRegister(0x07, 0)) return 0;
        clock.Sleep(100);
        SetFirstHomePending(false);
        if (!WriteRegister(0x58, saved)) return 0;
    }

    if (!WriteRegister(0x07, kCmdHome)) return 0;
    if (timeoutMs != 0) return IsScannerReady(timeoutMs);
    return 1;
}

int CLM9831::MotorMoveHome(int longNudge, int wait) {
    return GoHome(longNudge, wait != 0 ? -1 : 0);
}

int CLM9831::MoveSteps(int direction, double inches, int timeoutMs) {
    if (!IsScannerReady(timeoutMs)) return 0;
    uint8_t command = direction == 0 ? kCmdForward : kCmdHome;
    if (inches != 0.0) {
        command += kCmdCounted;
        // The step counter is 16 bits wide.
        const double steps = inches * m_nMotorStepsPerInch;
        const uint32_t count =
            (steps > 0.0 && steps < 65536.0) ? static_cast<uint32_t>(steps) : (steps >= 65536.0 ? 0xFFFF : 0);
        const uint8_t bytes[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        if (!SC_BulkOut(0x4A, bytes, 2, 1)) return 0;
    }
    if (!WriteRegister(0x45, static_cast<uint8_t>(m_Registers[0x45] | kMotorBit))) return 0;
    if (!WriteRegister(0x07, command)) return 0;
    if (timeoutMs != 0) return IsScannerReady(timeoutMs);
    return 1;
}

int CLM9831::MotorMove(int distance, int, int resolution, int, int wait) {
    const auto d = static_cast<int16_t>(distance);
    if (d == 0) return 1;
    const auto res = static_cast<int16_t>(resolution);
    // A resolution of 0 cannot say how far to go.
    if (res == 0) return 0;
    double inches = static_cast<double>(d) / res;
    int direction = 0;
    if (inches <= 0.0) {
        direction = 1;
        inches = -inches;
    }
    return MoveSteps(direction, inches, wait != 0 ? -1 : 0);
}

int CLM9831::MotorMoveTo(int position, int b, int resolution, int d, int wait) {
    if (!MotorMoveHome(0, wait)) return 0;
    const auto target = static_cast<int16_t>(static_cast<int16_t>(position) - m_nYOrigin);
    return MotorMove(target, b, resolution, d, wait);
}

int CLM9831::MotorOff(int flag) {
    const uint8_t value = flag != 0 ? static_cast<uint8_t>(m_Registers[0x45] & ~kMotorBit)
                                    : static_cast<uint8_t>(m_Registers[0x45] | kMotorBit);
    return WriteRegister(0x45, value);
}

int CLM9831::SetLamp(int lampA, int lampB) {
    // On-time 1 and off-time 0x3FFF light the lamp for the whole line; the reverse
    // keeps it dark.
    SetShadow16(0x2C, lampA ? 0x0001 : 0x3FFF);
    SetShadow16(0x2E, lampA ? 0x3FFF : 0x0001);
    SetShadow16(0x34, lampB ? 0x0001 : 0x3FFF);
    SetShadow16(0x36, lampB ? 0x3FFF : 0x0001);
    return 1;
}

int CLM9831::SetLampNow(int lampA, int lampB) {
    SetLamp(lampA, lampB);
    const char* section = "Illumination Settings";
    if (SettingBegins(section, "Illumination_Mode", "Mode1", "Off", 3))
        m_Registers[0x29] = 0;
    else if (SettingBegins(section, "Illumination_Mode", "Mode1", "Mode1", 5))
        m_Registers[0x29] = 1;
    else if (SettingBegins(section, "Illumination_Mode", "Mode1", "Mode2", 5))
        m_Registers[0x29] = 2;
    else if (SettingBegins(section, "Illumination_Mode", "Mode1", "Mode3", 5))
        m_Registers[0x29] = 3;
    WriteRegister(0x29, m_Registers[0x29]);
    const int a = WriteRegisters(0x2C, 4);
    const int b = WriteRegisters(0x34, 4);
    return (a && b) ? 1 : 0;
}

}  // namespace lumikit::engine
