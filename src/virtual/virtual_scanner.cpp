#include "virtual/virtual_scanner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "virtual/front_end.h"
#include "virtual/glass.h"
#include "virtual/lamp.h"
#include "virtual/motor.h"
#include "virtual/optics.h"

namespace lumikit::virt {

namespace {

using F = MachineFacts;

// USB full speed: at most 1,216,000 bytes of bulk data per second, 1,216 bytes in each
// 1 ms frame; a transfer begins with the next frame.
constexpr double kByteMicros = 1e6 / 1216000.0;
constexpr double kFrameMicros = 1000.0;
constexpr uint32_t kFrameBytes = 1216;
constexpr double kNoDataTimeoutMicros = 4e6;     // a bulk-in gives up after 4 s without data
constexpr double kNoRequestTimeoutMicros = 100e3;

constexpr size_t kCorrectionBytes = 32768;  // offset and shading memory per channel
constexpr size_t kGammaBytes = 4096;

// Optics: counts (12-bit ADC at gain 1) for a perfect reflector in the middle of the
// lamp at the reference exposure.
constexpr double kFullWhite = 3000.0;
constexpr double kReferenceExposureSec = 0.006;
constexpr double kFullWell = 5200.0;                 // the CCD saturates here
constexpr double kLampA[3] = {0.95, 1.0, 0.85};      // reflective lamp, by channel
constexpr double kLampB[3] = {0.80, 0.85, 0.90};     // transparency lamp
// Black level of the front end with the sensor's dark signal, counts at gain 1: a little
// above zero, so that noise is not clipped, and within reach of the offset DAC.
constexpr double kDarkLevel[3] = {39.0, 36.0, 42.0};
// Temporal noise of a 12-bit CCD front end: the sensor's output stage ahead of the
// programmable gain, the converter behind it (counts), and the light's shot noise.
constexpr double kSensorNoise = 2.0;
constexpr double kConverterNoise = 5.0;
constexpr double kElectronsPerCount = 200.0;         // at gain 1
// Non-uniformity of the sensor's response: mostly smooth along the line (lens, colour
// filters), with a small part that differs from pixel to pixel.
constexpr double kResponseSmooth = 0.012;            // rms
constexpr double kResponseRandom = 0.002;            // rms
constexpr double kDarkSpread = 0.03;                 // dark signal, rms
constexpr double kFalloff = 0.22;                    // illumination loss at the sensor ends
// Offset DAC: 6-bit sign and magnitude, +-46 counts in steps fine enough to place the
// black level inside half an 8-bit level.
constexpr double kOffsetStep = 1.5;                  // counts per offset code step
// Jitter artefact: the carriage's error after a stop and restart dies away over this
// many steps of travel.
constexpr double kJitterSettleSteps = 24.0;

double HDivOfCode(int code) {
    static constexpr double kDiv[8] = {1, 1.5, 2, 3, 4, 6, 8, 12};
    return kDiv[code & 7];
}

uint16_t Reg16(const uint8_t* regs, int r) { return uint16_t(regs[r] << 8 | regs[r + 1]); }

double GainOfCode(uint8_t code) {
    const double g = 0.93 + 0.067 * (code & 0x1F);
    return (code & 0x20) ? 3.0 * g : g;
}

double OffsetOfCode(uint8_t code) {
    const int mag = code & 0x1F;
    return (code & 0x20) ? -kOffsetStep * mag : kOffsetStep * mag;
}

// Small, fast, seedable generator; the sequence depends only on the seed and on the
// order of use, which is fixed by the register traffic.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed = 1) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {
        if (s == 0) s = 1;
    }
    uint64_t Next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    double Uniform() { return (Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Gauss() {
        const double u1 = std::max(Uniform(), 1e-300), u2 = Uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * M_PI * u2);
    }
};

}  // namespace

struct VirtualScanner::Impl {
    enum class Phase { Idle, Move, ScanTravel, ScanLines, ScanExtra, ScanReverse, ScanWait, ScanReturn };

    VirtualScannerConfig cfg;
    std::unique_ptr<Glass> glass;
    platform::VirtualClock& clock;
    std::mutex mu;

    uint8_t regs[128] = {};
    std::vector<uint8_t> mem[3][3];

    // Bus: the out stream is parsed packet by packet across transfers.
    uint8_t hdr[4] = {};
    int hdrFill = 0;
    uint32_t writeLeft = 0;
    uint8_t writeReg = 0;
    bool writeInc = false;
    bool readPending = false;
    uint8_t readReg = 0;
    bool readInc = false;
    uint32_t readLeft = 0;
    double busCarry = 0;  // fractional microseconds not yet given to the clock
    VirtualCounters counters;
    bool unplugged = false;
    VirtualFaults faults;
    uint8_t lastCommand = 0;

    // Lock of the device (one per machine, re-entrant for its holder).
    std::thread::id lockOwner;
    int lockDepth = 0;

    // Machine.
    Phase phase = Phase::Idle;
    uint8_t cmd = 0;       // what register 0x07 reads
    uint64_t epoch = 0;    // process clock at power-on; machine time counts from here
    double t = 0;          // machine time, microseconds since power-on
    double pos = 0;        // carriage, motor steps from the home switching point
    MotorDrive drive;      // the motor as the registers drive it
    bool stalled = false;  // the motor did not get going: the chip steps, the carriage stands
    double lost = 0;       // chip steps the carriage did not follow
    int moveDir = 0;       // chip direction: +1 forward, -1 back
    bool moveHome = false;
    double moveLeft = 0;   // chip steps of a counted move still to go (infinity: continuous)
    bool scanMotor = false;
    double travelLeft = 0;
    double lineClock = 0;    // start of the scan's line timing; lines follow every period
    double nextLineEnd = 0;
    uint32_t extraLines = 0;
    double reverseLeft = 0;
    double pausePos = 0;     // carriage where the last stored line ended before a pause
    double resumeAt = 0;     // machine time the next stored line starts after a pause
    double resumePos = 0;    // ... and where the carriage then is
    // The carriage's optics trail the motor after a sudden change of speed (the belt
    // stretches), and, as an artefact on demand, a stop and restart leaves an error.
    double lagSteps = 0, lagSince = 0;
    double jitterSteps = 0, jitterFrom = 0;

    Lamp lampA, lampB;
    uint32_t lineNumber = 0;   // lines made in this scan, for the lamp's flicker

    // Chip memory for image data: the chip addresses as much as register 0x42 tells it,
    // the machine has what it has, and addresses past that wrap round onto it.
    std::vector<uint8_t> fifo;
    size_t head = 0, fill = 0;
    std::vector<size_t> unread;  // per physical byte: 1 while it holds data not yet read

    // Sensor: fixed per-pixel properties.
    std::vector<float> response[3], dark[3], illum;
    Rng noise, restart;
    std::vector<float> gauss;  // unit normal samples, indexed by random bits
    Optics optics;

    // Per-column tables of the current line setup.
    struct Setup {
        bool valid = false;
        bool grey = false;
        int greyChannel = 1, bits = 8, hcode = 0;
        uint16_t dps = 0;
        uint32_t npix = 0, lineBytes = 0, makePixels = 0;
        uint8_t gainCode[3] = {}, offsetCode[3] = {};
        double light[3] = {};
        double exposure = 0;
        uint8_t timing[20] = {};  // registers 0x0B-0x18 and 0x26: sensor clocks and sampling
        bool operator==(const Setup& o) const {
            return grey == o.grey && greyChannel == o.greyChannel && bits == o.bits &&
                   hcode == o.hcode && dps == o.dps && npix == o.npix && lineBytes == o.lineBytes &&
                   std::memcmp(gainCode, o.gainCode, 3) == 0 &&
                   std::memcmp(offsetCode, o.offsetCode, 3) == 0 &&
                   std::memcmp(light, o.light, sizeof light) == 0 && exposure == o.exposure &&
                   std::memcmp(timing, o.timing, sizeof timing) == 0;
        }
    } setup;
    FrontEnd frontEnd;
    int windowU0 = 0, windowN = 0;          // optical columns the line needs
    std::vector<int> groupStart;            // first window column of each output pixel
    std::vector<float> groupWeight;         // ... and the weight of the last, partial one
    std::vector<float> mulA[3], addB[3], readVar[3], shotVar[3];
    std::vector<float> row, pixel;
    std::vector<uint8_t> line;
    std::vector<uint16_t> samples[3];

    Impl(const VirtualScannerConfig& c, platform::VirtualClock& clk)
        : cfg(c), glass(MakeGlass(c)), clock(clk), faults(c.faults), lampA(c.flicker, c.seed),
          lampB(c.flicker, c.seed + 1), noise(c.seed), restart(c.seed ^ 0xA5A5A5A5ull), optics(*glass) {
        for (int k = 0; k < 3; ++k) {
            mem[0][k].assign(kCorrectionBytes, 0);
            mem[1][k].assign(kCorrectionBytes, 0);
            mem[2][k].assign(kGammaBytes, 0);
        }
        fifo.assign(size_t(F::kRamKb) * 1024, 0);
        // Manufacturing spread of the sensor: a few per cent in response and dark signal.
        Rng make(c.seed * 7919 + 17);
        illum.resize(F::kTotalPixels);
        for (int p = 0; p < F::kTotalPixels; ++p) {
            const double x = (p - F::kTotalPixels / 2.0) / (F::kTotalPixels / 2.0);
            illum[p] = float(1.0 - kFalloff * x * x);
        }
        for (int ch = 0; ch < 3; ++ch) {
            response[ch].resize(F::kTotalPixels);
            dark[ch].resize(F::kTotalPixels);
            // The smooth part: a few undulations of random length and phase along the line.
            constexpr int kWaves = 6;
            double length[kWaves], phase[kWaves];
            for (int k = 0; k < kWaves; ++k) {
                length[k] = 150.0 + 2850.0 * make.Uniform();
                phase[k] = 2 * M_PI * make.Uniform();
            }
            const double amplitude = kResponseSmooth * std::sqrt(2.0 / kWaves);
            for (int p = 0; p < F::kTotalPixels; ++p) {
                double smooth = 0;
                for (int k = 0; k < kWaves; ++k) smooth += std::sin(2 * M_PI * p / length[k] + phase[k]);
                const double r = 1.0 + amplitude * smooth + kResponseRandom * make.Gauss();
                response[ch][p] = float(std::clamp(r, 0.92, 1.08));
                dark[ch][p] = float(kDarkLevel[ch] * std::clamp(1.0 + kDarkSpread * make.Gauss(), 0.85, 1.15));
            }
        }
        Rng g(12345);
        gauss.resize(4096);
        for (float& v : gauss) v = float(g.Gauss());
        // Machine time starts at zero when the scanner is plugged, so the same commands
        // give the same image whatever the process clock read at that moment (large
        // absolute times would round the lamp and carriage sums differently).
        epoch = clock.NowMicros();
        t = 0;
        drive = MotorDrive::FromRegisters(regs);
    }

    static std::unique_ptr<Glass> MakeGlass(const VirtualScannerConfig& c) {
        std::string error;
        auto g = Glass::Create(c, error);
        if (!g) {
            std::fprintf(stderr, "lumikit virtual scanner: %s; the test chart lies on the glass\n",
                         error.c_str());
            VirtualScannerConfig chart = c;
            chart.glassPath.clear();
            g = Glass::Create(chart, error);
        }
        return g;
    }

    // ----- Timing derived from the registers ------------------------------------------
    double Mclk() const { return regs[0x08] / 2.0 + 1.0; }
    int Mode() const { return regs[0x26] & 7; }
    bool GreyMode() const { return Mode() == 4; }
    bool LineRateColour() const { return Mode() == 1 || Mode() == 5; }
    int ColourFactor() const { return (GreyMode() || LineRateColour()) ? 1 : 3; }
    // One pixel period of the sensor timing generator, in microseconds.
    double TickMicros() const { return 8.0 * Mclk() * ColourFactor() * 1e6 / F::kCrystalHz; }
    // Pixel periods per line: the sensor's pixels plus the transfer-gate timing.
    uint32_t LinePixels() const {
        const uint32_t tp = Reg16(regs, 0x20) ? Reg16(regs, 0x20) : F::kTotalPixels;
        uint32_t m = 1;
        if (regs[0x0A] & 3) {
            m = ((regs[0x0A] >> 2) & 3) + 2;
            if (m == 5) m = 6;
        }
        const uint32_t g = (regs[0x0B] >> 3) & 3, d = regs[0x0D] >> 7;
        uint32_t f = 1;
        if (g == 0) f = ((regs[0x0E] & 0x0F) + 2 * (regs[0x0E] >> 4) + 1) * (d + 1);
        else if (g == 2) f = 3;
        return tp + m * (f - d + 3) + (g == 0 ? 1 : 0);
    }
    double IntegrationMicros() const { return LinePixels() * TickMicros() * (LineRateColour() ? 3 : 1); }
    double LinePeriodMicros() const {
        const int ita = regs[0x19];
        return IntegrationMicros() * (ita ? double(ita + 1) / ita : 1.0);
    }
    double StepMicros(int reg) const { return 4.0 * std::max<uint16_t>(Reg16(regs, reg), 1) * TickMicros(); }
    double MoveStepMicros() const { return StepMicros(0x48); }
    double ScanStepMicros() const { return StepMicros(0x46); }
    bool MotorEnabled() const { return (regs[0x45] & 0x10) != 0; }
    // The memory the chip believes it has, and the pause limit in its 1/256 parts.
    size_t WiredBytes() const { return size_t((regs[0x42] & 0x40) ? F::kRamWiredKb : F::kRamKb) * 1024; }
    size_t PauseBytes() const { return size_t(regs[0x4E]) * (WiredBytes() / 256); }
    int HomeInputSelected() const { return (regs[0x58] & F::kHomeInputBit) ? 2 : 1; }
    bool AtHome() const { return !faults.neverHome && pos <= 0.0; }
    int Steps25() const { return (regs[0x51] >> 4) & 3; }
    int Steps50() const { return (regs[0x51] >> 6) & 3; }

    // ----- Mechanics ----------------------------------------------------------------
    // A motor starting from a standstill: it follows only if the chip's first steps are
    // slow enough (`ramp`: the chip accelerates; otherwise it starts at the full rate).
    void StartMotor(double period, bool ramp = true) {
        drive = MotorDrive::FromRegisters(regs);
        MotorDrive d = drive;
        if (!ramp) d.startFactor = 1.0;
        stalled = !MotorEnabled() || !d.Starts(period);
    }
    bool Following(double period) const { return MotorEnabled() && !stalled && drive.Runs(period); }

    // Issues up to `stepsLeft` chip steps in direction `dir`, one every `period`, until
    // time `until`; the carriage follows when the motor can and stops at the ends of
    // its travel. Returns true when all steps were issued.
    bool Drive(double& stepsLeft, int dir, double period, double until) {
        const double possible = (until - t) / period;
        const double steps = std::min(possible, stepsLeft);
        Carry(steps, dir, period);
        if (possible >= stepsLeft) {
            t += stepsLeft * period;
            stepsLeft = 0;
            // Whole steps were issued: no rounding dust on the carriage position.
            if (std::fabs(pos - std::round(pos)) < 1e-6) pos = std::round(pos);
            return true;
        }
        stepsLeft -= steps;
        t = until;
        return false;
    }
    void Carry(double steps, int dir, double period) {
        if (Following(period)) {
            pos = std::clamp(pos + dir * drive.direction * drive.stepDistance * steps, double(F::kMinPosition),
                             double(F::kMaxPosition));
        } else if (MotorEnabled() && steps > 0) {
            lost += steps;
            counters.lostSteps = uint64_t(lost + 0.5);
        }
    }

    void AdvanceMove(double until) {
        const double period = MoveStepMicros();
        if (moveHome) {
            if (HomeSwitch()) {
                Finish();
                return;
            }
            // Chip steps until the switch the chip watches closes; a carriage that runs
            // the other way, a switch on the other input or a stalled motor keep the chip
            // busy until it is stopped (the carriage stands at its end stop).
            const bool towards = Following(period) && moveDir * drive.direction < 0;
            const bool watched = HomeInputSelected() == cfg.homeInput && !faults.neverHome;
            double toHome = towards && watched ? pos / drive.stepDistance : std::numeric_limits<double>::infinity();
            if (Drive(toHome, moveDir, period, until)) {
                pos = 0;
                Finish();
            }
            return;
        }
        if (Drive(moveLeft, moveDir, period, until)) Finish();
    }

    bool HomeSwitch() const { return AtHome() && HomeInputSelected() == cfg.homeInput; }

    void Finish() {
        phase = Phase::Idle;
        cmd = 0;
    }

    void Advance(double now) {
        int guard = 0;
        while (t < now && ++guard < 1000000) {
            switch (phase) {
            case Phase::Idle:
                t = now;
                break;
            case Phase::Move:
                AdvanceMove(now);
                break;
            case Phase::ScanTravel:
                if (Drive(travelLeft, +1, MoveStepMicros(), now)) StartLines(t);
                break;
            case Phase::ScanLines:
            case Phase::ScanExtra:
                AdvanceLines(now);
                break;
            case Phase::ScanReverse:
                if (Drive(reverseLeft, -1, ScanStepMicros(), now)) phase = Phase::ScanWait;
                break;
            case Phase::ScanWait:
                if (fill <= PauseBytes() / 2) ScheduleRestart();
                else t = now;
                break;
            case Phase::ScanReturn:
                if (now < resumeAt) {
                    t = now;
                } else {
                    t = resumeAt;
                    pos = resumePos;
                    phase = Phase::ScanLines;
                    nextLineEnd = t + LinePeriodMicros();
                }
                break;
            }
            UpdateLamps();
        }
    }

    // The tubes warm or cool up to the machine's time, then take the state the
    // registers now give them.
    void UpdateLamps() {
        const bool lit = regs[0x29] != 0;
        lampA.Advance(t, lit && LampFraction(0x2C, 0x2E) > 0);
        lampB.Advance(t, lit && LampFraction(0x34, 0x36) > 0);
    }

    void StartLines(double at) {
        phase = Phase::ScanLines;
        lineClock = at;
        nextLineEnd = at + LinePeriodMicros();
        const double step = ScanStepMicros();
        StartMotor(step);
        // The chip ramps up over its acceleration steps; the belt stretches with the
        // last jump in speed and relaxes while the lines begin.
        const double full = 1e6 / step;
        lagSteps = Following(step) ? CarriageLagSteps(drive.startFactor < 1 ? full * 0.5 : full) : 0;
        lagSince = at;
    }

    // Where the optics are at time `at` during the lines: the motor's position less the
    // belt's stretch and any restart error.
    double OpticsAt(double motorPos, double at) const {
        double p = motorPos - drive.direction * CarriageLagAfter(lagSteps, at - lagSince);
        if (jitterSteps != 0) p += jitterSteps * std::exp(-std::fabs(motorPos - jitterFrom) / kJitterSettleSteps);
        return p;
    }

    // A pause: the chip has stopped storing lines at a line boundary.
    void Pause() {
        ++counters.pauses;
        pausePos = pos;
        const bool moving = scanMotor && MotorEnabled();
        if (moving && regs[0x50] > 0) {
            // Back off beyond the acceleration steps, so that the carriage is at full
            // speed again when it passes the place where it stopped.
            reverseLeft = double(regs[0x50] + Steps25() + Steps50());
            phase = Phase::ScanReverse;
        } else if (moving && (regs[0x54] & 7)) {
            // Without reversing the chip takes a few more lines while the motor stops.
            extraLines = regs[0x54] & 7;
            phase = Phase::ScanExtra;
        } else {
            phase = Phase::ScanWait;
        }
        Jitter(pos);
    }

    // The diagnostic artefact: the drive's play and the carriage's shake at a stop and
    // a restart leave a position error that dies away over the next steps.
    void Jitter(double from) {
        if (cfg.jitterLines <= 0) return;
        const double steps = cfg.jitterLines * F::kStepsPerInch / F::kOpticalDpi;
        // The play of the drive takes up half the amplitude, the shake the rest, either way.
        const double sign = restart.Uniform() < 0.5 ? -1.0 : 1.0;
        jitterSteps = sign * steps * (0.5 + 0.5 * restart.Uniform());
        jitterFrom = from;
    }

    // The memory has room again. Reversed: the chip waits for a line boundary, then for
    // the restart delay (0x52-0x53 pixel periods), then drives forward - quarter-speed
    // steps, half-speed steps, the reversed steps at full speed - and stores lines again
    // from the first line that begins once the carriage is back where it stopped. Not
    // reversed: the motor starts at full speed on the next line boundary.
    void ScheduleRestart() {
        const double period = LinePeriodMicros(), step = ScanStepMicros();
        const double boundary = lineClock + std::ceil((t - lineClock) / period - 1e-9) * period;
        const bool moving = scanMotor && MotorEnabled();
        if (!moving) {
            resumeAt = boundary;
            resumePos = pos;
        } else if (regs[0x50] == 0) {
            resumeAt = boundary;
            StartMotor(step, false);
            resumePos = pausePos;
            lagSteps = Following(step) ? CarriageLagSteps(1e6 / step) : 0;
            lagSince = boundary;
        } else {
            const double delay = Reg16(regs, 0x52) * TickMicros();
            const double start = boundary + delay;
            const int r = regs[0x50];
            const double back = start + (4.0 * Steps25() + 2.0 * Steps50() + r) * step;
            resumeAt = lineClock + std::ceil((back - lineClock) / period - 1e-6) * period;
            StartMotor(step);
            const double past = (resumeAt - back) / step;  // chip steps beyond the stop
            if (Following(step)) {
                resumePos = pausePos + drive.direction * drive.stepDistance * past;
                lagSteps = CarriageLagSteps(0.5 * 1e6 / step);
                lagSince = back - r * step;
            } else {
                lost += r + Steps25() + Steps50();
                counters.lostSteps = uint64_t(lost + 0.5);
                resumePos = pos;
            }
        }
        Jitter(resumePos);
        phase = Phase::ScanReturn;
        t = std::min(t, resumeAt);
    }

    void AdvanceLines(double now) {
        const double step = ScanStepMicros();
        const bool moving = scanMotor && Following(step);
        const double perStep = moving ? drive.direction * drive.stepDistance / step : 0.0;
        if (nextLineEnd > now) {
            pos = std::clamp(pos + (now - t) * perStep, double(F::kMinPosition), double(F::kMaxPosition));
            t = now;
            return;
        }
        const double period = LinePeriodMicros();
        pos = std::clamp(pos + (nextLineEnd - t) * perStep, double(F::kMinPosition), double(F::kMaxPosition));
        t = nextLineEnd;
        nextLineEnd += period;
        // The line integrated while the carriage travelled the end of the line period.
        const double exposure = IntegrationMicros();
        const double end = OpticsAt(pos, t);
        const double begin = OpticsAt(std::max(pos - exposure * perStep, double(F::kMinPosition)), t - exposure);
        MakeLine(begin, end);
        if (unplugged) {
            Finish();
            return;
        }
        if (phase == Phase::ScanExtra) {
            if (extraLines > 0) --extraLines;
            if (extraLines == 0) {
                pausePos = pos;
                phase = Phase::ScanWait;
            }
            return;
        }
        const size_t limit = PauseBytes();
        if (limit > 0 && fill >= limit) Pause();
    }

    // ----- Commands ------------------------------------------------------------------
    void Command(uint8_t v) {
        if (v & 0x20) {  // reset pulse: stop everything, empty the image memory
            Finish();
            head = fill = 0;
            return;
        }
        if (v & 7) lastCommand = v & 7;  // remembered for a chip that hangs busy
        const int op = v & 3;
        const bool counted = (v & 4) != 0;
        switch (op) {
        case 0:
            Finish();
            break;
        case 1:
        case 2:
            phase = Phase::Move;
            cmd = v & 7;
            moveDir = op == 1 ? +1 : -1;
            moveHome = op == 2 && !counted;
            moveLeft = counted ? double(Reg16(regs, 0x4A)) : std::numeric_limits<double>::infinity();
            StartMotor(MoveStepMicros());
            if (counted && moveLeft == 0) Finish();
            if (moveHome && HomeSwitch()) Finish();
            break;
        case 3:
            phase = Phase::ScanTravel;
            cmd = 3;
            head = fill = 0;
            scanMotor = MotorEnabled();
            lagSteps = jitterSteps = 0;
            lineNumber = 0;
            travelLeft = Reg16(regs, 0x4A);
            StartMotor(MoveStepMicros());
            break;
        }
    }

    uint8_t StatusRegister() const {
        uint8_t v = uint8_t((cfg.modelNumber & 7) << 5);
        const bool home = AtHome();
        if (home && cfg.homeInput != 2 && !(regs[0x58] & 0x02)) v |= 0x01;
        if (home && cfg.homeInput == 2 && !(regs[0x58] & 0x10)) v |= 0x02;
        return v;
    }

    std::vector<uint8_t>* SelectedMemory() {
        const int kind = regs[0x03] & 3, channel = (regs[0x03] >> 2) & 3;
        if (kind > 2 || channel > 2) return nullptr;
        return &mem[kind][channel];
    }

    uint8_t MemoryByte(bool write, uint8_t value) {
        std::vector<uint8_t>* m = SelectedMemory();
        uint16_t addr = Reg16(regs, 0x04);
        uint8_t out = 0;
        if (m) {
            const size_t a = addr % m->size();
            if (write) (*m)[a] = value;
            out = (*m)[a];
        }
        ++addr;
        regs[0x04] = uint8_t(addr >> 8);
        regs[0x05] = uint8_t(addr);
        return out;
    }

    void WriteReg(uint8_t r, uint8_t v) {
        r &= 0x7F;
        switch (r) {
        case 0x00:
        case 0x01:
        case 0x02:
            return;  // data port and status are read-only
        case 0x06:
            MemoryByte(true, v);
            return;
        case 0x07:
            Command(v);
            return;
        case 0x45: {
            const bool enabled = (v & 0x10) && !(regs[0x45] & 0x10);
            regs[r] = v;
            // Outputs switched on under a running chip: the motor must catch its steps at
            // their full rate.
            if (enabled && phase != Phase::Idle)
                StartMotor(phase == Phase::Move || phase == Phase::ScanTravel ? MoveStepMicros() : ScanStepMicros(),
                           false);
            return;
        }
        default:
            regs[r] = v;
        }
    }

    uint8_t ReadReg(uint8_t r) {
        r &= 0x7F;
        switch (r) {
        case 0x00: {
            uint8_t b = 0;
            if (Pop(&b, 1) == 0) return 0;
            ++counters.imageBytes;
            return b;
        }
        case 0x01:
            return uint8_t(fill == 0 ? 0 : std::min<size_t>(255, (fill + 1023) / 1024));
        case 0x02:
            return StatusRegister();
        case 0x06:
            return MemoryByte(false, 0);
        case 0x07:
            if (faults.stuckBusy && lastCommand) return lastCommand;
            return cmd;
        default:
            return regs[r];
        }
    }

    // ----- Image formation ------------------------------------------------------------
    double RowOffset(int ch) const {
        const double ls = cfg.EffectiveLineSeparation() * double(F::kStepsPerInch) / F::kOpticalDpi;
        if (ls < 0) return ch == 0 ? 2 * ls : ch == 1 ? ls : 0.0;
        return ch == 0 ? 0.0 : ch == 1 ? -ls : -2 * ls;
    }

    double LampFraction(int onReg, int offReg) const {
        const double on = Reg16(regs, onReg), off = Reg16(regs, offReg);
        if (off <= on) return 0;
        return std::min(1.0, (off - on) / LinePixels());
    }

    Setup CurrentSetup() const {
        Setup s;
        s.valid = true;
        s.grey = GreyMode();
        s.greyChannel = std::min((regs[0x26] >> 3) & 3, 2);
        const int sel = (regs[0x09] >> 3) & 3;
        s.bits = sel == 3 ? ((regs[0x09] & 0x20) ? 16 : 8) : sel == 0 ? 1 : sel == 1 ? 2 : 4;
        s.hcode = regs[0x09] & 7;
        s.dps = Reg16(regs, 0x22);
        const uint16_t dpe = Reg16(regs, 0x24);
        const double hdiv = HDivOfCode(s.hcode);
        s.npix = dpe > s.dps ? uint32_t((dpe - s.dps) / hdiv) : 0;
        const uint32_t cm = s.grey ? 1 : 3;
        // The chip sends the window's samples in whole 16-bit words and one more word.
        s.lineBytes = (s.bits * cm * s.npix) / 16 * 2 + 2;
        const uint32_t samplesPerLine = s.bits == 16 ? s.lineBytes / 2 : s.lineBytes * 8 / s.bits;
        s.makePixels = (samplesPerLine + cm - 1) / cm;
        for (int ch = 0; ch < 3; ++ch) {
            s.gainCode[ch] = regs[0x3B + ch] & 0x3F;
            s.offsetCode[ch] = regs[0x38 + ch] & 0x3F;
            double light = 0;
            if (regs[0x29] != 0)
                light = LampFraction(0x2C, 0x2E) * kLampA[ch] + LampFraction(0x34, 0x36) * kLampB[ch];
            s.light[ch] = light;
        }
        // Light collected grows with the integration time; the lamp's PWM dims it.
        const uint16_t duty = std::min<uint16_t>(Reg16(regs, 0x2A), 4095);
        s.exposure = IntegrationMicros() * 1e-6 / kReferenceExposureSec * (duty / 4095.0);
        std::memcpy(s.timing, &regs[0x0B], 14);
        s.timing[14] = regs[0x26];
        return s;
    }

    void BuildTables(const Setup& s) {
        setup = s;
        frontEnd = FrontEnd::FromRegisters(regs, ColourFactor() == 3 ? 24 : 8);
        const double hdiv = HDivOfCode(s.hcode);
        // Each output pixel is the mean of the sensor pixels under it (a partial one at
        // the end for a divider of 1.5); the chip's even/odd mode takes the odd pixels
        // from a second output that this sensor does not have.
        const int first = int(s.dps) - frontEnd.pixelShift;
        windowU0 = first - F::kXStart;
        windowN = std::max(0, int(std::ceil(s.makePixels * hdiv)) + 1);
        optics.SetWindow(windowU0, windowN);
        groupStart.assign(s.makePixels + 1, 0);
        for (uint32_t i = 0; i <= s.makePixels; ++i) groupStart[i] = int(std::floor(i * hdiv + 1e-9));
        for (int ch = 0; ch < 3; ++ch) {
            const double gain = GainOfCode(s.gainCode[ch]) * frontEnd.gain;
            const double offset = OffsetOfCode(s.offsetCode[ch]);
            mulA[ch].resize(s.makePixels);
            addB[ch].resize(s.makePixels);
            readVar[ch].resize(s.makePixels);
            shotVar[ch].resize(s.makePixels);
            const double sensorNoise = kSensorNoise * gain;
            const double extra = frontEnd.extraNoise * GainOfCode(s.gainCode[ch]);
            const double read = sensorNoise * sensorNoise + kConverterNoise * kConverterNoise + extra * extra;
            for (uint32_t i = 0; i < s.makePixels; ++i) {
                const long p = long(s.dps) + groupStart[i];
                const bool missing = frontEnd.evenOdd && (i & 1);
                if (p >= F::kTotalPixels || missing) {  // nothing is sampled
                    mulA[ch][i] = 0;
                    addB[ch][i] = float(offset + (missing ? dark[ch][size_t(p) % F::kTotalPixels] * gain : 0.0));
                    readVar[ch][i] = float(read);
                    shotVar[ch][i] = 0;
                    continue;
                }
                const double lit = p < F::kDarkPixels ? 0.0 : 1.0;
                double a = kFullWhite * s.exposure * s.light[ch] * illum[p] * response[ch][p] * lit;
                if (frontEnd.video == FrontEnd::Video::Flat) a = 0;
                mulA[ch][i] = float(a * gain);
                addB[ch][i] = float(dark[ch][p] * gain + offset);
                readVar[ch][i] = float(read * (frontEnd.video == FrontEnd::Video::Difference ? 2 : 1));
                // Shot noise: the electrons' variance equals their number; in counts
                // after the gain that is signal x gain / electrons per count.
                shotVar[ch][i] = float(gain / kElectronsPerCount);
            }
            samples[ch].resize(s.makePixels);
        }
    }

    // The light on each output pixel of one colour row for an exposure that swept the
    // carriage from `begin` to `end` (motor steps): the optics' row, averaged over the
    // sensor pixels the horizontal divider joins.
    void Light(int ch, double begin, double end) {
        const uint32_t n = setup.makePixels;
        row.resize(size_t(windowN) + 1);
        auto y = [&](double steps) { return (steps + RowOffset(ch) - F::kYStart) / F::kStepsPerInch; };
        optics.Line(y(begin), y(end), ch, row.data());
        pixel.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            // Even/odd: the even outputs carry the sensor's pixels at half the pace.
            const uint32_t k = frontEnd.evenOdd ? i / 2 : i;
            const int a = groupStart[k], b = groupStart[k + 1];
            float sum = 0;
            for (int u = a; u < b && u < windowN; ++u) sum += row[size_t(u)];
            pixel[i] = b > a ? sum / float(b - a) : 0.0f;
        }
    }

    // Samples one colour row into 12-bit values, then runs the chip's digital chain
    // (offset memory, shading memory, gamma memory).
    void SampleRow(int ch, double begin, double end, float lamp) {
        const Setup& s = setup;
        const uint32_t n = s.makePixels;
        if (n == 0) return;
        Light(ch, begin, end);
        const float* A = mulA[ch].data();
        const float* B = addB[ch].data();
        const float* RV = readVar[ch].data();
        const float* SV = shotVar[ch].data();
        const float gainFull = float(kFullWell * GainOfCode(s.gainCode[ch]) * frontEnd.gain);
        uint16_t* out = samples[ch].data();
        const uint8_t* offMem = mem[0][ch].data();
        const uint8_t* shadeMem = mem[1][ch].data();
        const uint8_t* gammaMem = mem[2][ch].data();
        const bool useOffset = (regs[0x42] & 0x04) != 0, useShading = (regs[0x42] & 0x02) != 0;
        const FrontEnd::Video video = frontEnd.video;
        float previous = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t r = noise.Next();
            float signal = pixel[i] * lamp * A[i];
            if (signal > gainFull) signal = gainFull;  // the CCD is full
            const float noiseRms = std::sqrt(RV[i] + signal * SV[i]);
            float video_ = signal;
            if (video == FrontEnd::Video::Inverted) {
                video_ = gainFull - signal;
            } else if (video == FrontEnd::Video::Difference) {
                video_ = signal - previous;
                previous = signal;
            }
            const float v = video_ + B[i] + gauss[r >> 52] * noiseRms;
            int sample = v <= 0 ? 0 : v >= 4095.0f ? 4095 : int(v);
            uint32_t v16 = uint32_t(sample) << 4;
            const size_t e = (size_t(i) * 2) % kCorrectionBytes;
            if (useOffset) {
                const uint32_t o = uint32_t(offMem[e] << 8 | offMem[e + 1]);
                v16 = v16 > o ? v16 - o : 0;
            }
            if (useShading) {
                const uint32_t g = uint32_t(shadeMem[e] << 8 | shadeMem[e + 1]);
                v16 = std::min<uint32_t>((uint64_t(v16) * g) >> 14, 65535);
            }
            if (s.bits == 16) {
                out[i] = uint16_t(v16);
            } else {
                out[i] = gammaMem[std::min<uint32_t>(v16 >> 4, 4095)];
            }
        }
    }

    void MakeLine(double begin, double end) {
        const Setup s = CurrentSetup();
        if (!setup.valid || !(s == setup)) BuildTables(s);
        ++counters.linesMade;
        ++lineNumber;
        if (faults.unplugAtLine && counters.linesMade >= faults.unplugAtLine) unplugged = true;
        if (fill + setup.lineBytes > WiredBytes()) {  // no room: the line is lost unseen
            ++counters.linesLost;
            return;
        }
        line.assign(setup.lineBytes, 0);
        const uint32_t n = setup.makePixels;
        // A lamp gives its full light only once it is warm.
        const double a = LampFraction(0x2C, 0x2E), b = LampFraction(0x34, 0x36);
        const double lampA_ = a > 0 ? lampA.Light() * lampA.Ripple(t, lineNumber) : 1.0;
        const double lampB_ = b > 0 ? lampB.Light() * lampB.Ripple(t, lineNumber) : 1.0;
        const float lamp = float(a + b > 0 ? (a * lampA_ + b * lampB_) / (a + b) : 0.0);
        if (setup.grey) {
            SampleRow(setup.greyChannel, begin, end, lamp);
        } else if (LineRateColour()) {
            // One colour after the other, each over its third of the line.
            for (int ch = 0; ch < 3; ++ch)
                SampleRow(ch, begin + (end - begin) * ch / 3.0, begin + (end - begin) * (ch + 1) / 3.0, lamp);
        } else {
            for (int ch = 0; ch < 3; ++ch) SampleRow(ch, begin, end, lamp);
        }
        // Pack samples in delivery order: R, G, B per pixel in colour, one channel in grey.
        const int cm = setup.grey ? 1 : 3;
        const uint32_t total = std::min<uint32_t>(n * cm, setup.bits == 16 ? setup.lineBytes / 2
                                                                           : setup.lineBytes * 8 / setup.bits);
        uint8_t* dst = line.data();
        if (setup.bits == 8) {
            if (setup.grey) {
                const uint16_t* src = samples[setup.greyChannel].data();
                for (uint32_t k = 0; k < total; ++k) dst[k] = uint8_t(src[k]);
            } else {
                for (uint32_t k = 0; k < total; ++k) dst[k] = uint8_t(samples[k % 3][k / 3]);
            }
        } else if (setup.bits == 16) {
            for (uint32_t k = 0; k < total; ++k) {
                const uint16_t v = setup.grey ? samples[setup.greyChannel][k] : samples[k % 3][k / 3];
                dst[2 * k] = uint8_t(v >> 8);
                dst[2 * k + 1] = uint8_t(v);
            }
        } else {
            const int bb = setup.bits;
            for (uint32_t k = 0; k < total; ++k) {
                const uint16_t v = setup.grey ? samples[setup.greyChannel][k] : samples[k % 3][k / 3];
                const uint32_t bit = k * bb;
                dst[bit / 8] |= uint8_t((v >> (8 - bb)) << (8 - bb - bit % 8));
            }
        }
        Push(line.data(), setup.lineBytes);
    }

    // The chip writes at its own address (head + fill) within the memory it believes
    // it has; the machine's RAM answers to the low address bits only, so a memory set
    // up larger than the machine's wraps round onto data not yet read.
    void Push(const uint8_t* data, size_t n) {
        if (fill + n > WiredBytes()) {
            ++counters.linesLost;
            return;
        }
        const size_t cap = fifo.size();
        if (fill + n > cap) counters.overwritten += std::min(n, fill + n - cap);
        size_t tail = (head + fill) % cap;
        const size_t first = std::min(n, cap - tail);
        std::memcpy(&fifo[tail], data, first);
        std::memcpy(&fifo[0], data + first, n - first);
        fill += n;
    }

    size_t Pop(uint8_t* out, size_t n) {
        const size_t cap = fifo.size();
        n = std::min(n, fill);
        const size_t first = std::min(n, cap - head);
        std::memcpy(out, &fifo[head], first);
        std::memcpy(out + first, &fifo[0], n - first);
        head = (head + n) % cap;
        fill -= n;
        return n;
    }

    bool Scanning() const { return phase != Phase::Idle && phase != Phase::Move; }

    // ----- Bus ---------------------------------------------------------------------
    void Spend(double micros) {
        busCarry += micros;
        const uint64_t whole = uint64_t(busCarry);
        busCarry -= double(whole);
        clock.Advance(whole);
    }
    double Now() const { return double(clock.NowMicros() - epoch) + busCarry; }
    // A transfer waits for the next frame of the bus.
    void NextFrame() {
        const double now = Now();
        const double next = std::ceil(now / kFrameMicros - 1e-9) * kFrameMicros;
        Spend(next - now);
    }

    // Counts the transfer and applies the transfer faults; false when it must fail.
    bool CountTransfer() {
        const uint64_t n = ++counters.transfers;
        if (faults.unplugAfterTransfers && n > faults.unplugAfterTransfers) unplugged = true;
        if (unplugged) return false;
        if (faults.failTransfer && n >= faults.failTransfer &&
            n < uint64_t(faults.failTransfer) + std::max<uint32_t>(faults.failTransferCount, 1))
            return false;
        return true;
    }

    void ParseOut(const uint8_t* data, uint32_t length) {
        uint32_t i = 0;
        while (i < length) {
            if (writeLeft > 0) {
                WriteReg(writeReg, data[i++]);
                if (writeInc) ++writeReg;
                --writeLeft;
                continue;
            }
            hdr[hdrFill++] = data[i++];
            if (hdrFill < 4) continue;
            hdrFill = 0;
            const uint8_t op = hdr[0];
            const uint32_t count = uint32_t(hdr[2] << 8 | hdr[3]);
            switch (op) {
            case 0x00:
            case 0x02:
                writeReg = hdr[1];
                writeInc = op == 0x02;
                writeLeft = count;
                break;
            case 0x01:
            case 0x03:
                readPending = count > 0;
                readReg = hdr[1];
                readInc = op == 0x03;
                readLeft = count;
                break;
            default:
                ++counters.protocolErrors;  // not a command the chip knows: dropped
            }
        }
    }

    // Reads the image data port: bytes leave the chip's memory frame by frame; when the
    // memory is empty while a scan runs, the device waits for the next line.
    uint32_t ReadImageData(uint8_t* buffer, uint32_t want) {
        uint32_t got = 0;
        double waited = 0;
        while (got < want) {
            Advance(Now());
            if (fill > 0) {
                const uint32_t take = uint32_t(std::min<size_t>({size_t(want - got), fill, kFrameBytes}));
                Pop(buffer + got, take);
                got += take;
                counters.imageBytes += take;
                Spend(take * kByteMicros);
                waited = 0;
                continue;
            }
            if (!Scanning() || unplugged || waited >= kNoDataTimeoutMicros) break;
            double next = 1000.0;
            if (phase == Phase::ScanLines) next = std::clamp(nextLineEnd - Now(), 1.0, 1000.0);
            Spend(next);
            waited += next;
        }
        return got;
    }
};

// ----- VirtualScannerConfig -----------------------------------------------------------

int VirtualScannerConfig::EffectiveLineSeparation() const {
    if (lineSeparation != kLineSeparationFromModel) return lineSeparation;
    return modelNumber == 3 ? 8 : -8;  // model 3 carries its sensor turned round
}

// ----- VirtualScanner -------------------------------------------------------------------

VirtualScanner::VirtualScanner(const VirtualScannerConfig& config)
    : m(std::make_unique<Impl>(config, Clock())), m_config(config) {}

VirtualScanner::~VirtualScanner() = default;

bool VirtualScanner::BulkOut(const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->Advance(m->Now());
    ++m->counters.writes;
    m->NextFrame();
    if (!m->CountTransfer()) return false;
    m->counters.bytesOut += length;
    if (data && length) m->ParseOut(data, length);
    m->UpdateLamps();
    m->Spend(length * kByteMicros);
    return true;
}

bool VirtualScanner::BulkIn(uint8_t* buffer, uint32_t length, uint32_t& received) {
    std::lock_guard<std::mutex> lock(m->mu);
    received = 0;
    m->Advance(m->Now());
    ++m->counters.reads;
    m->NextFrame();
    if (!m->CountTransfer()) return false;
    if (!m->readPending) {  // nothing was asked for: the device never answers
        ++m->counters.protocolErrors;
        m->Spend(kNoRequestTimeoutMicros);
        return false;
    }
    uint32_t want = std::min(length, m->readLeft);
    if (m->faults.shortReadMax) want = std::min(want, m->faults.shortReadMax);
    uint32_t got = 0;
    if (m->readReg == 0x00 && !m->readInc) {
        got = m->ReadImageData(buffer, want);
        // The host handles what it received before it asks for more.
        m->Spend(m->cfg.hostDelayMs * 1000.0);
    } else {
        for (; got < want; ++got) {
            buffer[got] = m->ReadReg(uint8_t(m->readReg + (m->readInc ? got : 0)));
        }
        if (m->readInc) m->readReg = uint8_t(m->readReg + got);
        m->Spend(got * kByteMicros);
    }
    m->readLeft -= got;
    if (m->readLeft == 0) m->readPending = false;
    m->counters.bytesIn += got;
    received = got;
    return !m->unplugged;
}

bool VirtualScanner::UsbReset() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->Spend(10000);  // the port reset takes a while
    if (m->unplugged) return false;
    ++m->counters.resets;
    m->hdrFill = 0;
    m->writeLeft = 0;
    m->readPending = false;
    m->readLeft = 0;
    return true;
}

bool VirtualScanner::Lock(uint32_t timeoutMs) {
    const auto self = std::this_thread::get_id();
    const uint64_t start = Clock().NowMicros();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m->mu);
            if (m->unplugged) return false;
            if (!m->faults.lockFails) {
                if (m->lockDepth == 0 || m->lockOwner == self) {
                    m->lockOwner = self;
                    ++m->lockDepth;
                    return true;
                }
            }
        }
        // Someone else holds it: wait in device time, a millisecond at a time.
        if (Clock().NowMicros() - start >= uint64_t(timeoutMs) * 1000) return false;
        Clock().Advance(1000);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

void VirtualScanner::Unlock() {
    std::lock_guard<std::mutex> lock(m->mu);
    if (m->lockDepth > 0 && m->lockOwner == std::this_thread::get_id()) {
        if (--m->lockDepth == 0) m->lockOwner = std::thread::id();
    }
}

bool VirtualScanner::Unplugged() const {
    std::lock_guard<std::mutex> lock(m->mu);
    return m->unplugged;
}

uint8_t VirtualScanner::Register(int reg) {
    std::lock_guard<std::mutex> lock(m->mu);
    return m->regs[reg & 0x7F];
}

std::array<uint8_t, 128> VirtualScanner::Registers() {
    std::lock_guard<std::mutex> lock(m->mu);
    std::array<uint8_t, 128> r;
    std::memcpy(r.data(), m->regs, 128);
    return r;
}

std::vector<uint8_t> VirtualScanner::Memory(int kind, int channel) {
    std::lock_guard<std::mutex> lock(m->mu);
    if (kind < 0 || kind > 2 || channel < 0 || channel > 2) return {};
    return m->mem[kind][channel];
}

double VirtualScanner::CarriagePosition() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->Advance(m->Now());
    return m->pos;
}

bool VirtualScanner::Busy() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->Advance(m->Now());
    return m->cmd != 0;
}

size_t VirtualScanner::FifoBytes() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->Advance(m->Now());
    return m->fill;
}

VirtualCounters VirtualScanner::Counters() {
    std::lock_guard<std::mutex> lock(m->mu);
    return m->counters;
}

uint64_t VirtualScanner::NowMicros() { return Clock().NowMicros(); }

double VirtualScanner::Reflectance(double xIn, double yIn, int channel) const {
    return m->glass->At(xIn, yIn, std::clamp(channel, 0, 2));
}

ChartGeometry VirtualScanner::Chart() const { return m->glass->Chart(); }

double VirtualScanner::RowOffsetSteps(int channel) const { return m->RowOffset(std::clamp(channel, 0, 2)); }

double VirtualScanner::RowGlassY(double steps, int channel) const {
    return (steps + RowOffsetSteps(channel) - F::kYStart) / F::kStepsPerInch;
}

void VirtualScanner::SetFaults(const VirtualFaults& faults) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->faults = faults;
}

void VirtualScanner::Unplug() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->unplugged = true;
}

void VirtualScanner::PlaceCarriage(double steps) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->Advance(m->Now());
    m->pos = std::clamp(steps, double(F::kMinPosition), double(F::kMaxPosition));
}

}  // namespace lumikit::virt
