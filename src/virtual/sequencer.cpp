#include "virtual/sequencer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chip/lm9831_registers.h"
#include "virtual/image_memory.h"
#include "virtual/register_file.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

namespace {

using F = MachineFacts;

// Jitter artefact: the carriage's error after a stop and restart dies away over this
// many steps of travel.
constexpr double kJitterSettleSteps = 24.0;

double Travel(double pos) { return std::clamp(pos, double(F::kMinPosition), double(F::kMaxPosition)); }

}  // namespace

Sequencer::Sequencer(const RegisterFile& regs, const VirtualScannerConfig& config,
                     const VirtualFaults& faults, VirtualCounters& counters, ImageMemory& memory,
                     Machine& machine)
    : m_regs(regs),
      m_config(config),
      m_faults(faults),
      m_counters(counters),
      m_memory(memory),
      m_machine(machine),
      m_restart(config.seed ^ 0xA5A5A5A5ull) {
    m_drive = MotorDrive::FromRegisters(regs.r, config.motorTopSpeed);
}

bool Sequencer::AtHome() const { return !m_faults.neverHome && m_pos <= 0.0; }

void Sequencer::Place(double steps) { m_pos = Travel(steps); }

double Sequencer::RestingPosition() const {
    const double period = m_regs.MoveStepMicros();
    const double toward = m_moveDir * m_drive.direction * m_drive.stepDistance;  // per chip step
    if (m_phase != Phase::Move || !Following(period) || toward == 0) return m_pos;
    // A home move ends at the switch when it runs towards it and the chip watches it; one
    // that does not, like a continuous move, ends at the end of the travel.
    if (m_moveHome && HomeSwitch()) return m_pos;
    const bool watched = m_regs.HomeInputSelected() == m_config.homeInput && !m_faults.neverHome;
    if (m_moveHome && watched && toward < 0) return 0.0;
    const double chipSteps = m_moveHome ? std::numeric_limits<double>::infinity() : m_moveLeft;
    return Travel(m_pos + toward * chipSteps);
}

void Sequencer::Finish() {
    m_phase = Phase::Idle;
    m_cmd = 0;
}

// A motor starting from a standstill: it follows only if the chip's first steps are slow
// enough (`ramp`: the chip accelerates; otherwise it starts at the full rate).
void Sequencer::StartMotor(double period, bool ramp) {
    m_drive = MotorDrive::FromRegisters(m_regs.r, m_config.motorTopSpeed);
    MotorDrive d = m_drive;
    if (!ramp) d.startFactor = 1.0;
    m_stalled = !m_regs.MotorEnabled() || !d.Starts(period);
}

bool Sequencer::Following(double period) const {
    return m_regs.MotorEnabled() && !m_stalled && m_drive.Runs(period);
}

void Sequencer::LoseSteps(double steps) {
    m_lost += steps;
    m_counters.lostSteps = uint64_t(m_lost + 0.5);
}

// Issues up to `stepsLeft` chip steps in direction `dir`, one every `period`, until time
// `until`; the carriage follows when the motor can and stops at the ends of its travel.
// Returns true when all steps were issued.
bool Sequencer::Drive(double& stepsLeft, int dir, double period, double until) {
    const double possible = (until - m_t) / period;
    const double steps = std::min(possible, stepsLeft);
    Carry(steps, dir, period);
    if (possible >= stepsLeft) {
        m_t += stepsLeft * period;
        stepsLeft = 0;
        // Whole steps were issued: no rounding dust on the carriage position.
        if (std::fabs(m_pos - std::round(m_pos)) < 1e-6) m_pos = std::round(m_pos);
        return true;
    }
    stepsLeft -= steps;
    m_t = until;
    return false;
}

void Sequencer::Carry(double steps, int dir, double period) {
    if (Following(period)) {
        m_pos = Travel(m_pos + dir * m_drive.direction * m_drive.stepDistance * steps);
    } else if (m_regs.MotorEnabled() && steps > 0) {
        LoseSteps(steps);
    }
}

bool Sequencer::HomeSwitch() const { return AtHome() && m_regs.HomeInputSelected() == m_config.homeInput; }

void Sequencer::AdvanceMove(double until) {
    const double period = m_regs.MoveStepMicros();
    if (m_moveHome) {
        if (HomeSwitch()) {
            Finish();
            return;
        }
        // Chip steps until the switch the chip watches closes; a carriage that runs the
        // other way, a switch on the other input or a stalled motor keep the chip busy
        // until it is stopped (the carriage stands at its end stop).
        const bool towards = Following(period) && m_moveDir * m_drive.direction < 0;
        const bool watched = m_regs.HomeInputSelected() == m_config.homeInput && !m_faults.neverHome;
        double toHome =
            towards && watched ? m_pos / m_drive.stepDistance : std::numeric_limits<double>::infinity();
        if (Drive(toHome, m_moveDir, period, until)) {
            m_pos = 0;
            Finish();
        }
        return;
    }
    if (Drive(m_moveLeft, m_moveDir, period, until)) Finish();
}

void Sequencer::Advance(double now) {
    int guard = 0;
    while (m_t < now && ++guard < 1000000) {
        switch (m_phase) {
            case Phase::Idle: m_t = now; break;
            case Phase::Move: AdvanceMove(now); break;
            case Phase::ScanTravel:
                if (Drive(m_travelLeft, +1, m_regs.MoveStepMicros(), now)) StartLines(m_t);
                break;
            case Phase::ScanLines:
            case Phase::ScanExtra: AdvanceLines(now); break;
            case Phase::ScanReverse:
                if (Drive(m_reverseLeft, -1, m_regs.ScanStepMicros(), now)) Wait();
                break;
            case Phase::ScanWait:
                if (RoomAgain())
                    ScheduleRestart();
                else
                    m_t = now;
                break;
            case Phase::ScanReturn:
                if (now < m_resumeAt) {
                    m_t = now;
                } else {
                    m_t = m_resumeAt;
                    m_pos = m_resumePos;
                    m_phase = Phase::ScanLines;
                    m_nextLineEnd = m_t + m_regs.LinePeriodMicros();
                }
                break;
        }
        m_machine.Moved();
    }
}

void Sequencer::StartLines(double at) {
    m_phase = Phase::ScanLines;
    m_lineClock = at;
    m_nextLineEnd = at + m_regs.LinePeriodMicros();
    const double step = m_regs.ScanStepMicros();
    StartMotor(step);
    // The chip ramps up over its acceleration steps; the belt stretches with the last
    // jump in speed and relaxes while the lines begin.
    const double full = 1e6 / step;
    m_lagSteps = Following(step) ? CarriageLagSteps(m_drive.startFactor < 1 ? full * 0.5 : full) : 0;
    m_lagSince = at;
}

// Where the optics are at time `at` during the lines: the motor's position less the
// belt's stretch and any restart error.
double Sequencer::OpticsAt(double motorPos, double at) const {
    double p = motorPos - m_drive.direction * CarriageLagAfter(m_lagSteps, at - m_lagSince);
    if (m_jitterSteps != 0)
        p += m_jitterSteps * std::exp(-std::fabs(motorPos - m_jitterFrom) / kJitterSettleSteps);
    return p;
}

// A pause: the chip has stopped storing lines at a line boundary.
void Sequencer::Pause() {
    ++m_counters.pauses;
    m_pausePos = m_pos;
    m_backedOff = 0;
    const bool moving = m_scanMotor && m_regs.MotorEnabled();
    if (moving && m_regs.r[chip::kRegStepsToReverse] > 0) {
        // Back off beyond the acceleration steps, so that the carriage is at full speed
        // again when it passes the place where it stopped.
        m_backedOff = double(m_regs.r[chip::kRegStepsToReverse] + m_regs.Steps25() + m_regs.Steps50());
        m_reverseLeft = m_backedOff;
        m_phase = Phase::ScanReverse;
    } else if (moving && (m_regs.r[chip::kRegExtraLines] & chip::kExtraLinesMask)) {
        // Without reversing the chip takes a few more lines while the motor stops.
        m_extraLines = m_regs.r[chip::kRegExtraLines] & chip::kExtraLinesMask;
        m_phase = Phase::ScanExtra;
    } else {
        Wait();
    }
    Jitter(m_pos);
}

// The diagnostic artefact: the drive's play and the carriage's shake at a stop and a
// restart leave a position error that dies away over the next steps.
void Sequencer::Jitter(double from) {
    if (m_config.jitterLines <= 0) return;
    const double steps = m_config.jitterLines * F::kStepsPerInch / F::kOpticalDpi;
    // The play of the drive takes up half the amplitude, the shake the rest, either way.
    const double sign = m_restart.Uniform() < 0.5 ? -1.0 : 1.0;
    m_jitterSteps = sign * steps * (0.5 + 0.5 * m_restart.Uniform());
    m_jitterFrom = from;
}

// The chip stands with a full buffer and waits for room.
void Sequencer::Wait() {
    m_phase = Phase::ScanWait;
    m_waitSince = m_t;
}

// Room again: by default at half the pause threshold; with the resume threshold taken
// from 0x4F (the datasheet text that names it is cut off) at that many units of 0x4E.
bool Sequencer::RoomAgain() const {
    if (m_config.resume == VirtualScannerConfig::Resume::Register)
        return m_memory.Fill() <= size_t(m_regs.r[chip::kRegResumeLimit]) * (m_regs.WiredBytes() / 256);
    return m_memory.Fill() <= m_regs.PauseBytes() / 2;
}

// While the chip waits with a full buffer, it switches the motor's holding current off
// once the hold-current time-out (0x55 bits 7-3, in the machine's unit) has passed. The
// rotor then falls to its nearest full-step position (four of the machine's microsteps)
// and the carriage with it: the restart carries the error on, a seam in the image.
void Sequencer::HoldCurrentTimeout() {
    const int counts = (m_regs.r[chip::kRegHoldCurrent] >> chip::kHoldCurrentShift) & 0x1F;
    if (counts == 0 || m_t - m_waitSince <= counts * m_config.holdUnitMs * 1000.0) return;
    constexpr double kFullStep = 4.0;
    const double error = std::round(m_pos / kFullStep) * kFullStep - m_pos;
    if (error == 0) return;
    ++m_counters.holdReleases;
    m_pos += error;
    m_pausePos += error;
}

// The chip's run-up after a reversed pause: the carriage backed off `backSteps` chip
// steps; forward again it takes its quarter-speed steps (0x51 bits 5-4, each four step
// periods long), its half-speed steps (bits 7-6, two periods each) and then full-speed
// steps. Returns the time from the first forward step until the carriage is back where
// it stopped, walked step phase by step phase.
namespace {

double RunUpMicros(double backSteps, int quarterSteps, int halfSteps, double stepMicros) {
    const struct {
        double steps, period;
    } phases[] = {{double(quarterSteps), 4 * stepMicros},
                  {double(halfSteps), 2 * stepMicros},
                  {std::numeric_limits<double>::infinity(), stepMicros}};
    double t = 0, left = backSteps;
    for (const auto& p : phases) {
        const double n = std::min(left, p.steps);
        t += n * p.period;
        left -= n;
        if (left <= 0) break;
    }
    return t;
}

}  // namespace

// The memory has room again. Reversed: the chip waits for a line boundary, then for the
// restart delay (0x52-0x53 pixel periods), then runs up again and stores lines from the
// first line that begins once the carriage is back where it stopped. Not reversed: the
// motor starts at full speed on the next line boundary.
void Sequencer::ScheduleRestart() {
    const double period = m_regs.LinePeriodMicros(), step = m_regs.ScanStepMicros();
    const double boundary = m_lineClock + std::ceil((m_t - m_lineClock) / period - 1e-9) * period;
    const bool moving = m_scanMotor && m_regs.MotorEnabled();
    if (moving) HoldCurrentTimeout();
    if (!moving) {
        m_resumeAt = boundary;
        m_resumePos = m_pos;
    } else if (m_backedOff == 0) {
        m_resumeAt = boundary;
        StartMotor(step, false);
        m_resumePos = m_pausePos;
        m_lagSteps = Following(step) ? CarriageLagSteps(1e6 / step) : 0;
        m_lagSince = boundary;
    } else {
        const double delay = m_regs.Word(chip::kRegDataPixelDelay) * m_regs.TickMicros();
        const double start = boundary + delay;
        const double fullSpeedSteps = m_backedOff - m_regs.Steps25() - m_regs.Steps50();
        const double back = start + RunUpMicros(m_backedOff, m_regs.Steps25(), m_regs.Steps50(), step);
        m_resumeAt = m_lineClock + std::ceil((back - m_lineClock) / period - 1e-6) * period;
        StartMotor(step);
        const double past = (m_resumeAt - back) / step;  // chip steps beyond the stop
        if (Following(step)) {
            m_resumePos = m_pausePos + m_drive.direction * m_drive.stepDistance * past;
            m_lagSteps = CarriageLagSteps(0.5 * 1e6 / step);
            m_lagSince = back - std::max(0.0, fullSpeedSteps) * step;
        } else {
            LoseSteps(m_backedOff);
            m_resumePos = m_pos;
        }
    }
    Jitter(m_resumePos);
    m_phase = Phase::ScanReturn;
    m_t = std::min(m_t, m_resumeAt);
}

void Sequencer::AdvanceLines(double now) {
    const double step = m_regs.ScanStepMicros();
    const bool moving = m_scanMotor && Following(step);
    const double perStep = moving ? m_drive.direction * m_drive.stepDistance / step : 0.0;
    // A motor that cannot follow the chip's steps loses every one of them.
    if (m_scanMotor && m_regs.MotorEnabled() && !moving)
        LoseSteps((std::min(now, m_nextLineEnd) - m_t) / step);
    if (m_nextLineEnd > now) {
        m_pos = Travel(m_pos + (now - m_t) * perStep);
        m_t = now;
        return;
    }
    const double period = m_regs.LinePeriodMicros();
    m_pos = Travel(m_pos + (m_nextLineEnd - m_t) * perStep);
    m_t = m_nextLineEnd;
    m_nextLineEnd += period;
    // The line integrated while the carriage travelled the end of the line period.
    const double exposure = m_regs.IntegrationMicros();
    const double end = OpticsAt(m_pos, m_t);
    const double begin =
        OpticsAt(std::max(m_pos - exposure * perStep, double(F::kMinPosition)), m_t - exposure);
    m_machine.MakeLine(begin, end);
    if (m_machine.Unplugged()) {
        Finish();
        return;
    }
    if (m_phase == Phase::ScanExtra) {
        if (m_extraLines > 0) --m_extraLines;
        if (m_extraLines == 0) {
            m_pausePos = m_pos;
            Wait();
        }
        return;
    }
    const size_t limit = m_regs.PauseBytes();
    if (limit > 0 && m_memory.Fill() >= limit) Pause();
}

void Sequencer::Command(uint8_t v) {
    if (v & chip::kCmdStopPulse) {  // reset pulse: stop everything, empty the image memory
        Finish();
        m_memory.Clear(m_regs.WiredBytes());
        return;
    }
    if (v & 7) m_lastCommand = v & 7;  // remembered for a chip that hangs busy
    const int op = v & 3;
    const bool counted = (v & 4) != 0;
    switch (op) {
        case 0: Finish(); break;
        case 1:
        case 2:
            m_phase = Phase::Move;
            m_cmd = v & 7;
            m_moveDir = op == 1 ? +1 : -1;
            m_moveHome = op == 2 && !counted;
            m_moveLeft = counted ? double(m_regs.Word(chip::kRegStartOfScan))
                                 : std::numeric_limits<double>::infinity();
            StartMotor(m_regs.MoveStepMicros());
            if (counted && m_moveLeft == 0) Finish();
            if (m_moveHome && HomeSwitch()) Finish();
            break;
        case 3:
            m_phase = Phase::ScanTravel;
            m_cmd = 3;
            m_memory.Clear(m_regs.WiredBytes());
            m_scanMotor = m_regs.MotorEnabled();
            m_lagSteps = m_jitterSteps = 0;
            m_machine.NewScan();
            m_travelLeft = m_regs.Word(chip::kRegStartOfScan);
            // Counted in full steps (a machine setting): four microsteps each, however
            // many chip steps that is in the stepping mode in use.
            if (m_config.travel == VirtualScannerConfig::Travel::FullSteps)
                m_travelLeft *=
                    4.0 / MotorDrive::FromRegisters(m_regs.r, m_config.motorTopSpeed).stepDistance;
            StartMotor(m_regs.MoveStepMicros());
            break;
    }
}

void Sequencer::MotorOutputsOn() {
    if (m_phase != Phase::Idle)
        StartMotor(m_phase == Phase::Move || m_phase == Phase::ScanTravel ? m_regs.MoveStepMicros()
                                                                          : m_regs.ScanStepMicros(),
                   false);
}

}  // namespace lumikit::virt
