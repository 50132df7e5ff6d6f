// Carriage and lamp of one device: the home sensor, home moves (with the
// once-per-process nudge off the sensor), counted moves, the motor hold current and
// the lamp channels, and the state they own (the carriage position reported to
// applications and the lamp the calibration recognised).
//
// It works through its device's register transfers and shadow; moves only start the
// chip, and waiting is the device's polling of the command register.
#pragma once

#include <cstdint>

namespace lumikit::engine {

class CLM9831;

class Carriage {
public:
    explicit Carriage(CLM9831& device) : m_Device(device) {}
    Carriage(const Carriage&) = delete;
    Carriage& operator=(const Carriage&) = delete;

    // The home sensor of the "Home_Sensor" setting; non-zero when the carriage is home.
    int IsHome();
    // The home move with the first-home nudge; time-out -1 computed, 0 no wait.
    int GoHome(int longNudge, int timeoutMs);
    // Counted (inches > 0) or open-ended move; direction 0 forward, 1 back.
    int MoveSteps(int direction, double inches, int timeoutMs);
    // A move of `distance` lines at `resolution`; negative distances go back.
    int Move(int distance, int resolution, int wait);
    // Home, then `position` lines (at `resolution`) past the bed's Y origin.
    int MoveTo(int position, int resolution, int wait);
    // Motor hold current off (flag non-zero) or on.
    int MotorOff(int flag);

    // Lamp channels A and B lit for the whole line or dark, in the shadow only.
    void SetLamp(int lampA, int lampB);
    // The same written to the chip, with the illumination mode.
    int SetLampNow(int lampA, int lampB);
    // Register 0x29 from the "Illumination_Mode" setting; an unknown mode keeps it.
    void LoadIlluminationMode();

    int16_t Position() const { return m_nPosition; }
    int16_t LampId() const { return m_nLampId; }
    void SetLampId(int16_t lamp) { m_nLampId = lamp; }

private:
    // Forward nudge off the home sensor, then back to idle.
    int LeaveHomeSensor(int longNudge);

    CLM9831& m_Device;
    int16_t m_nPosition = 0;
    int16_t m_nLampId = 1;
};

}  // namespace lumikit::engine
