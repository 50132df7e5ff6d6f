#include "virtual/motor.h"

#include <algorithm>
#include <cmath>

#include "chip/lm9831_registers.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

namespace {

// The motor of this machine: a small permanent-magnet stepper on a belt. At full drive
// current it starts without a run-up up to 1.25 inch per second of carriage travel (or
// its top speed, if that is lower) and holds step up to its top speed, above which the
// torque no longer carries the carriage and it slips or stalls; friction takes a fifth
// of its torque.
constexpr double kPullInInPerSec = 1.25;
constexpr double kFrictionTorque = 0.2;
// The belt: the optics trail a motor that jumps in speed by v steps per second by
// v x 4 ms, and the stretch dies away with a time constant of 4 ms.
constexpr double kBeltLagMicros = 4000.0;
constexpr double kBeltSettleMicros = 4000.0;

}  // namespace

MotorDrive MotorDrive::FromRegisters(const uint8_t* regs, double topSpeed) {
    MotorDrive d;
    d.topSpeed = topSpeed;
    // Stepping mode, bits 1-0: the machine's 600 steps per inch are microsteps (3); a
    // half step is two of them, a full step four.
    static constexpr double kDistance[4] = {4, 2, 2, 1};
    d.stepDistance = kDistance[regs[chip::kRegMotorControl] & chip::kMotorMicroStepping];
    // Phases A and B (bits 2 and 3): inverting one of them turns the field the other
    // way round; inverting both only shifts it by two steps.
    const uint8_t control = regs[chip::kRegMotorControl];
    d.direction =
        ((control & chip::kMotorPhaseANegative) != 0) == ((control & chip::kMotorPhaseBNegative) != 0) ? 1
                                                                                                       : -1;
    // Drive current: the PWM duty (0x57) against the PWM period (0x56).
    const int period = regs[chip::kRegMotorPwmFrequency] + 1, duty = regs[chip::kRegMotorPwmDuty];
    d.torque = duty == 0 ? 0.0 : std::min(1.0, double(duty + 1) / period);
    // Acceleration after a standstill: steps at a quarter (0x51 bits 5-4), then at half
    // speed (bits 7-6), then the full rate.
    const int steps25 = (regs[chip::kRegAcceleration] >> chip::kAccel25Shift) & 3,
              steps50 = (regs[chip::kRegAcceleration] >> chip::kAccel50Shift) & 3;
    d.startFactor = steps25 ? 0.25 : steps50 ? 0.5 : 1.0;
    return d;
}

double MotorDrive::Speed(double stepMicros) const {
    return stepDistance / (stepMicros * 1e-6) / MachineFacts::kStepsPerInch;
}

bool MotorDrive::Runs(double stepMicros) const {
    const double usable = (torque - kFrictionTorque) / (1.0 - kFrictionTorque);
    return usable > 0 && Speed(stepMicros) <= topSpeed * usable;
}

bool MotorDrive::Starts(double stepMicros) const {
    const double usable = (torque - kFrictionTorque) / (1.0 - kFrictionTorque);
    return Runs(stepMicros) &&
           Speed(stepMicros) * startFactor <= std::min(kPullInInPerSec, topSpeed) * usable;
}

double CarriageLagSteps(double speedChangeStepsPerSec) {
    return speedChangeStepsPerSec * kBeltLagMicros * 1e-6;
}

double CarriageLagAfter(double lagSteps, double micros) {
    return lagSteps * std::exp(-std::max(0.0, micros) / kBeltSettleMicros);
}

}  // namespace lumikit::virt
