// The device's carriage and lamp operations, carried out by its Carriage.
#include "engine/lm9831.h"

namespace lumikit::engine {

int CLM9831::MotorIsHome(int) { return m_Carriage.IsHome(); }
// Every non-zero wait reaches GoHome as -1, so a positive value does not act as a limit here;
// MotorMove and MotorMoveTo hand theirs on unchanged.
int CLM9831::MotorMoveHome(int longNudge, int wait) {
    return m_Carriage.GoHome(longNudge, wait != 0 ? -1 : 0);
}
int CLM9831::MotorMove(int distance, int, int resolution, int, int wait) {
    return m_Carriage.Move(distance, resolution, wait);
}
int CLM9831::MotorMoveTo(int position, int, int resolution, int, int wait) {
    return m_Carriage.MoveTo(position, resolution, wait);
}
int CLM9831::MotorOff(int flag) { return m_Carriage.MotorOff(flag); }
// Reports 1 whatever the carriage does; SetLampNow is the variant that passes back the carriage's
// own result.
int CLM9831::SetLamp(int lampA, int lampB) {
    m_Carriage.SetLamp(lampA, lampB);
    return 1;
}
int CLM9831::SetLampNow(int lampA, int lampB) { return m_Carriage.SetLampNow(lampA, lampB); }

}  // namespace lumikit::engine
