// The chip's command sequencer and the carriage it drives: counted and continuous moves,
// the go-home search on the input the registers select, and a scan's travel to the
// origin, its line timing, the pauses when the image memory fills and the restarts
// after them (backing off and running up again, or stopping with a few extra lines).
// The carriage follows the chip's steps only when the motor can (see MotorDrive), its
// optics trail the motor after a sudden change of speed, and a stop and restart can
// leave a position error (the jitter artefact).
#pragma once

#include <cstdint>

#include "virtual/motor.h"
#include "virtual/rng.h"

namespace lumikit::virt {

struct RegisterFile;
class ImageMemory;
struct VirtualCounters;
struct VirtualFaults;
struct VirtualScannerConfig;

class Sequencer {
public:
    // What the rest of the machine does while the sequencer runs.
    struct Machine {
        // A scan line ends: its row was exposed while the optics swept from `begin` to
        // `end` (motor steps from home).
        virtual void MakeLine(double begin, double end) = 0;
        // A new scan starts.
        virtual void NewScan() = 0;
        // Machine time moved on to Time().
        virtual void Moved() = 0;
        virtual bool Unplugged() const = 0;

    protected:
        ~Machine() = default;
    };

    Sequencer(const RegisterFile& regs, const VirtualScannerConfig& config, const VirtualFaults& faults,
              VirtualCounters& counters, ImageMemory& memory, Machine& machine);

    // Runs the machine up to time `now` (microseconds since power-on).
    void Advance(double now);
    // A write of the command register 0x07.
    void Command(uint8_t value);
    // The motor outputs (0x45) were switched on: a running chip's steps come at full rate.
    void MotorOutputsOn();
    // Stops whatever runs; the command register reads idle.
    void Finish();

    double Time() const { return m_t; }
    double Position() const { return m_pos; }
    void Place(double steps);
    // Where a running move leaves the carriage if it is left to run (the position now
    // when no move runs or the motor does not follow).
    double RestingPosition() const;
    uint8_t CommandRegister() const { return m_cmd; }
    uint8_t LastCommand() const { return m_lastCommand; }
    bool Scanning() const { return m_phase != Phase::Idle && m_phase != Phase::Move; }
    bool StoringLines() const { return m_phase == Phase::ScanLines; }
    double NextLineEnd() const { return m_nextLineEnd; }
    // The carriage is at or behind the home sensor's switching point (and the sensor works).
    bool AtHome() const;

private:
    enum class Phase { Idle, Move, ScanTravel, ScanLines, ScanExtra, ScanReverse, ScanWait, ScanReturn };

    void StartMotor(double period, bool ramp = true);
    bool Following(double period) const;
    bool Drive(double& stepsLeft, int dir, double period, double until);
    void Carry(double steps, int dir, double period);
    void AdvanceMove(double until);
    bool HomeSwitch() const;
    void StartLines(double at);
    double OpticsAt(double motorPos, double at) const;
    void Pause();
    void Jitter(double from);
    void ScheduleRestart();
    void Wait();
    bool RoomAgain() const;
    void HoldCurrentTimeout();
    void AdvanceLines(double now);
    void LoseSteps(double steps);

    const RegisterFile& m_regs;
    const VirtualScannerConfig& m_config;
    const VirtualFaults& m_faults;
    VirtualCounters& m_counters;
    ImageMemory& m_memory;
    Machine& m_machine;

    Phase m_phase = Phase::Idle;
    uint8_t m_cmd = 0;  // what register 0x07 reads
    uint8_t m_lastCommand = 0;
    double m_t = 0;          // machine time, microseconds since power-on
    double m_pos = 0;        // carriage, motor steps from the home switching point
    MotorDrive m_drive;      // the motor as the registers drive it
    bool m_stalled = false;  // the motor did not get going: the chip steps, the carriage stands
    double m_lost = 0;       // chip steps the carriage did not follow
    int m_moveDir = 0;       // chip direction: +1 forward, -1 back
    bool m_moveHome = false;
    double m_moveLeft = 0;  // chip steps of a counted move still to go (infinity: continuous)
    bool m_scanMotor = false;
    double m_travelLeft = 0;
    double m_lineClock = 0;  // start of the scan's line timing; lines follow every period
    double m_nextLineEnd = 0;
    uint32_t m_extraLines = 0;
    double m_reverseLeft = 0;
    double m_backedOff = 0;
    double m_waitSince = 0;  // machine time the chip began to wait with a full buffer  // chip steps the
                             // carriage backed off at the last pause
    double m_pausePos = 0;   // carriage where the last stored line ended before a pause
    double m_resumeAt = 0;   // machine time the next stored line starts after a pause
    double m_resumePos = 0;  // ... and where the carriage then is
    // The carriage's optics trail the motor after a sudden change of speed (the belt
    // stretches), and, as an artefact on demand, a stop and restart leaves an error.
    double m_lagSteps = 0, m_lagSince = 0;
    double m_jitterSteps = 0, m_jitterFrom = 0;
    Rng m_restart;
};

}  // namespace lumikit::virt
