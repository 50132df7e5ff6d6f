// The carriage drive of the virtual machine: what the stepper motor and its belt do
// with the step pulses, phase polarities, stepping mode and drive current the chip
// sends. The chip counts steps whatever happens; the carriage follows only when the
// motor can: a motor started faster than it can pull in, run faster than it can hold,
// or given too little current stands still (lost steps).
#pragma once

#include <cstdint>

namespace lumikit::virt {

struct MotorDrive {
    double stepDistance = 1;  // motor steps of the carriage (the machine's microsteps) per chip step
    int direction = 1;        // +1 as the motor is wired; -1 when one phase is inverted
    double torque = 1;        // drive current as a fraction of full
    double startFactor = 1;   // speed of the first steps after a standstill, as a fraction of the step rate
    double topSpeed = 5;      // inch/s the motor holds at full current (a figure of the machine)

    // Reads the stepping mode and phase polarities (0x45), the acceleration steps (0x51)
    // and the PWM of the drive current (0x56-0x57); `topSpeed` is the machine's.
    static MotorDrive FromRegisters(const uint8_t* regs, double topSpeed);

    // Carriage speed in inches per second at one chip step every `stepMicros`.
    double Speed(double stepMicros) const;
    // True when the motor keeps up at this step rate once moving.
    bool Runs(double stepMicros) const;
    // True when it also gets going from a standstill at this rate (after the ramp).
    bool Starts(double stepMicros) const;
};

// How far the carriage's optics lag the motor just after the motor changed speed
// suddenly (the belt stretches), in motor steps, and how that lag decays.
double CarriageLagSteps(double speedChangeStepsPerSec);
double CarriageLagAfter(double lagSteps, double micros);

}  // namespace lumikit::virt
