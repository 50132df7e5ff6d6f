// Carriage and lamp: the home sensor, home moves (with the once-per-process nudge
// off the sensor), counted moves, the motor hold current and the lamp channels.
// Moves only start the chip; waiting is IsScannerReady's polling of the command
// register, timed on the process clock.
#include "chip/lm9831_registers.h"
#include "engine/lm9831.h"
#include "lumikit/transport.h"
#include "platform/clock.h"

namespace lumikit::engine {

using namespace chip;

int CLM9831::MotorIsHome(int) {
    uint8_t saved = 0;
    if (!ReadRegister(kRegPaperSensor, saved)) return 0;
    // The sensor inputs read only while their configuration bit is clear.
    uint8_t mask = kStatusHomeSensor1;
    uint8_t config = static_cast<uint8_t>(saved & ~kPaperSensorConfig1);
    if (SettingInt("Paper Sensor", "Home_Sensor", 1) == 2) {
        mask = kStatusHomeSensor2;
        config = static_cast<uint8_t>(saved & ~kPaperSensorConfig2);
    }
    if (!WriteRegister(kRegPaperSensor, config)) return 0;
    uint8_t status = 0;
    const int read = ReadRegister(kRegStatus, status);
    if (!WriteRegister(kRegPaperSensor, saved) || !read) return 0;
    return status & mask;
}

int CLM9831::GoHome(int longNudge, int timeoutMs) {
    uint8_t command = 0;
    if (!ReadRegister(kRegCommand, command)) return 0;
    // Already on its way home: a caller that waits for home waits for that move, or it
    // would take a carriage still travelling (or a chip stuck busy) for one parked.
    if (command == kCmdHome) return timeoutMs != 0 ? IsScannerReady(timeoutMs) : 1;
    if (!IsScannerReady(timeoutMs)) return 0;

    if (MotorIsHome(0) != 0) {
        if (!FirstHomePending()) return 1;
        // First home move of the process from the home position: leave the sensor and
        // come back, so the home position is found afresh.
        platform::Clock& clock = platform::CurrentClock();
        if (!WriteRegister(kRegMotorControl,
                           static_cast<uint8_t>(m_Registers[kRegMotorControl] | kMotorOn)))
            return 0;
        uint8_t saved = 0;
        if (!ReadRegister(kRegPaperSensor, saved)) return 0;
        if (!WriteRegister(kRegPaperSensor, 0)) return 0;
        if (!WriteRegister(kRegCommand, kCmdForward)) return 0;
        clock.Sleep(longNudge != 0 ? 500 : 350);
        if (!WriteRegister(kRegCommand, kCmdIdle)) return 0;
        clock.Sleep(100);
        SetFirstHomePending(false);
        if (!WriteRegister(kRegPaperSensor, saved)) return 0;
    }

    if (!WriteRegister(kRegCommand, kCmdHome)) return 0;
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
        if (!SC_BulkOut(kRegStartOfScan, bytes, 2, 1)) return 0;
    }
    if (!WriteRegister(kRegMotorControl, static_cast<uint8_t>(m_Registers[kRegMotorControl] | kMotorOn)))
        return 0;
    if (!WriteRegister(kRegCommand, command)) return 0;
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
    const uint8_t motor = m_Registers[kRegMotorControl];
    const uint8_t value = flag != 0 ? static_cast<uint8_t>(motor & ~kMotorOn)
                                    : static_cast<uint8_t>(motor | kMotorOn);
    return WriteRegister(kRegMotorControl, value);
}

int CLM9831::SetLamp(int lampA, int lampB) {
    // On-time 1 and off-time 0x3FFF light the lamp for the whole line; the reverse
    // keeps it dark.
    SetShadow16(kRegLampAOn, lampA ? kLampLitOn : kLampLitOff);
    SetShadow16(kRegLampAOff, lampA ? kLampLitOff : kLampLitOn);
    SetShadow16(kRegLampBOn, lampB ? kLampLitOn : kLampLitOff);
    SetShadow16(kRegLampBOff, lampB ? kLampLitOff : kLampLitOn);
    return 1;
}

void CLM9831::LoadIlluminationMode() {
    // An unknown illumination mode keeps whatever the register held before.
    static constexpr struct { const char* word; int count; uint8_t mode; } kModes[] = {
        {"Off", 3, 0}, {"Mode1", 5, 1}, {"Mode2", 5, 2}, {"Mode3", 5, 3}};
    for (const auto& m : kModes) {
        if (SettingBegins("Illumination Settings", "Illumination_Mode", "Mode1", m.word, m.count)) {
            m_Registers[kRegIllumination] = m.mode;
            return;
        }
    }
}

int CLM9831::SetLampNow(int lampA, int lampB) {
    SetLamp(lampA, lampB);
    LoadIlluminationMode();
    WriteRegister(kRegIllumination, m_Registers[kRegIllumination]);
    const int a = WriteRegisters(kRegLampAOn, 4);
    const int b = WriteRegisters(kRegLampBOn, 4);
    return (a && b) ? 1 : 0;
}

}  // namespace lumikit::engine
