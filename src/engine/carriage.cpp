// Carriage and lamp. Moves only start the chip; waiting is IsScannerReady's polling
// of the command register, timed on the process clock.
#include "engine/carriage.h"

#include "chip/lm9831_registers.h"
#include "engine/lm9831.h"
#include "lumikit/transport.h"
#include "platform/clock.h"

namespace lumikit::engine {

using namespace chip;

int Carriage::IsHome() {
    CLM9831& d = m_Device;
    uint8_t saved = 0;
    if (!d.ReadRegister(kRegPaperSensor, saved)) return 0;
    // The sensor inputs read only while their configuration bit is clear.
    uint8_t mask = kStatusHomeSensor1;
    uint8_t config = static_cast<uint8_t>(saved & ~kPaperSensorConfig1);
    if (d.SettingInt("Paper Sensor", "Home_Sensor", 1) == 2) {
        mask = kStatusHomeSensor2;
        config = static_cast<uint8_t>(saved & ~kPaperSensorConfig2);
    }
    if (!d.WriteRegister(kRegPaperSensor, config)) return 0;
    uint8_t status = 0;
    const int read = d.ReadRegister(kRegStatus, status);
    if (!d.WriteRegister(kRegPaperSensor, saved) || !read) return 0;
    return status & mask;
}

int Carriage::LeaveHomeSensor(int longNudge) {
    CLM9831& d = m_Device;
    platform::Clock& clock = platform::CurrentClock();
    if (!d.WriteRegister(kRegMotorControl, static_cast<uint8_t>(d.m_Registers[kRegMotorControl] | kMotorOn)))
        return 0;
    uint8_t saved = 0;
    if (!d.ReadRegister(kRegPaperSensor, saved)) return 0;
    if (!d.WriteRegister(kRegPaperSensor, 0)) return 0;
    if (!d.WriteRegister(kRegCommand, kCmdForward)) return 0;
    clock.Sleep(longNudge != 0 ? 500 : 350);
    if (!d.WriteRegister(kRegCommand, kCmdIdle)) return 0;
    clock.Sleep(100);
    SetFirstHomePending(false);
    return d.WriteRegister(kRegPaperSensor, saved);
}

int Carriage::GoHome(int longNudge, int timeoutMs) {
    CLM9831& d = m_Device;
    uint8_t command = 0;
    if (!d.ReadRegister(kRegCommand, command)) return 0;
    // Already on its way home: a caller that waits for home waits for that move, or it
    // would take a carriage still travelling (or a chip stuck busy) for one parked.
    if (command == kCmdHome) return timeoutMs != 0 ? d.IsScannerReady(timeoutMs) : 1;
    if (!d.IsScannerReady(timeoutMs)) return 0;

    if (IsHome() != 0) {
        if (!FirstHomePending()) return 1;
        // First home move of the process from the home position: leave the sensor and
        // come back, so the home position is found afresh.
        if (!LeaveHomeSensor(longNudge)) return 0;
    }

    if (!d.WriteRegister(kRegCommand, kCmdHome)) return 0;
    if (timeoutMs != 0) return d.IsScannerReady(timeoutMs);
    return 1;
}

int Carriage::MoveSteps(int direction, double inches, int timeoutMs) {
    CLM9831& d = m_Device;
    if (!d.IsScannerReady(timeoutMs)) return 0;
    uint8_t command = direction == 0 ? kCmdForward : kCmdHome;
    if (inches != 0.0) {
        command += kCmdCounted;
        // The step counter is 16 bits wide.
        const double steps = inches * d.m_nMotorStepsPerInch;
        const uint32_t count =
            (steps > 0.0 && steps < 65536.0) ? static_cast<uint32_t>(steps) : (steps >= 65536.0 ? 0xFFFF : 0);
        const uint8_t bytes[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        if (!SC_BulkOut(kRegStartOfScan, bytes, 2, 1)) return 0;
    }
    if (!d.WriteRegister(kRegMotorControl, static_cast<uint8_t>(d.m_Registers[kRegMotorControl] | kMotorOn)))
        return 0;
    if (!d.WriteRegister(kRegCommand, command)) return 0;
    if (timeoutMs != 0) return d.IsScannerReady(timeoutMs);
    return 1;
}

int Carriage::Move(int distance, int resolution, int wait) {
    const auto lines = static_cast<int16_t>(distance);
    if (lines == 0) return 1;
    const auto res = static_cast<int16_t>(resolution);
    // A resolution of 0 cannot say how far to go.
    if (res == 0) return 0;
    double inches = static_cast<double>(lines) / res;
    int direction = 0;
    if (inches <= 0.0) {
        direction = 1;
        inches = -inches;
    }
    return MoveSteps(direction, inches, wait != 0 ? -1 : 0);
}

int Carriage::MoveTo(int position, int resolution, int wait) {
    if (!GoHome(0, wait != 0 ? -1 : 0)) return 0;
    const auto target = static_cast<int16_t>(static_cast<int16_t>(position) - m_Device.m_nYOrigin);
    return Move(target, resolution, wait);
}

int Carriage::MotorOff(int flag) {
    const uint8_t motor = m_Device.m_Registers[kRegMotorControl];
    const uint8_t value =
        flag != 0 ? static_cast<uint8_t>(motor & ~kMotorOn) : static_cast<uint8_t>(motor | kMotorOn);
    return m_Device.WriteRegister(kRegMotorControl, value);
}

void Carriage::SetLamp(int lampA, int lampB) {
    CLM9831& d = m_Device;
    // On-time 1 and off-time 0x3FFF light the lamp for the whole line; the reverse
    // keeps it dark.
    d.SetShadow16(kRegLampAOn, lampA ? kLampLitOn : kLampLitOff);
    d.SetShadow16(kRegLampAOff, lampA ? kLampLitOff : kLampLitOn);
    d.SetShadow16(kRegLampBOn, lampB ? kLampLitOn : kLampLitOff);
    d.SetShadow16(kRegLampBOff, lampB ? kLampLitOff : kLampLitOn);
}

void Carriage::LoadIlluminationMode() {
    // An unknown illumination mode keeps whatever the register held before.
    static constexpr struct {
        const char* word;
        int count;
        uint8_t mode;
    } kModes[] = {{"Off", 3, 0}, {"Mode1", 5, 1}, {"Mode2", 5, 2}, {"Mode3", 5, 3}};
    for (const auto& m : kModes) {
        if (m_Device.SettingBegins("Illumination Settings", "Illumination_Mode", "Mode1", m.word, m.count)) {
            m_Device.m_Registers[kRegIllumination] = m.mode;
            return;
        }
    }
}

int Carriage::SetLampNow(int lampA, int lampB) {
    CLM9831& d = m_Device;
    SetLamp(lampA, lampB);
    LoadIlluminationMode();
    d.WriteRegister(kRegIllumination, d.m_Registers[kRegIllumination]);
    const int a = d.WriteRegisters(kRegLampAOn, 4);
    const int b = d.WriteRegisters(kRegLampBOn, 4);
    return (a && b) ? 1 : 0;
}

}  // namespace lumikit::engine
