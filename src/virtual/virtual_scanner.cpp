#include "virtual/virtual_scanner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "virtual/glass.h"

namespace lumikit::virt {

namespace {

using F = MachineFacts;

// USB full speed: at most 1,216,000 bytes of bulk data per second, delivered in 1 ms
// frames, and every transfer costs some scheduling time on top.
constexpr double kByteMicros = 1e6 / 1216000.0;
constexpr uint32_t kFrameBytes = 1216;
constexpr double kTransferMicros = 200.0;
constexpr double kNoDataTimeoutMicros = 4e6;     // a bulk-in gives up after 4 s without data
constexpr double kNoRequestTimeoutMicros = 100e3;
constexpr double kFastestStepMicros = 250.0;     // the carriage cannot go faster than 4 in/s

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
constexpr double kColdLamp = 0.2;                    // light missing from a lamp just lit
constexpr double kWarmUpMicros = 3e6;                // time constant of the lamp warming up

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
    enum class Phase { Idle, Move, ScanTravel, ScanLines, ScanReverse, ScanWait, ScanReturn };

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
    int moveDir = 0;
    bool moveHome = false;
    double moveLeft = 0;   // steps of a counted move still to go (infinity: continuous)
    bool scanMotor = false;
    double travelLeft = 0;
    double nextLineEnd = 0;
    uint32_t extraLines = 0;
    bool inExtra = false;
    bool reversed = false;
    double reverseLeft = 0;
    double transient = 0;      // optics' position error after a restart, steps
    double transientFrom = 0;

    double lampOnSince = -1;   // machine time the lamp was powered; negative: off

    // Chip memory for image data.
    std::vector<uint8_t> fifo;
    size_t head = 0, fill = 0;

    // Sensor: fixed per-pixel properties.
    std::vector<float> response[3], dark[3], illum;
    Rng noise, restart;
    std::vector<float> gauss;  // unit normal samples, indexed by random bits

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
        bool operator==(const Setup& o) const {
            return grey == o.grey && greyChannel == o.greyChannel && bits == o.bits &&
                   hcode == o.hcode && dps == o.dps && npix == o.npix && lineBytes == o.lineBytes &&
                   std::memcmp(gainCode, o.gainCode, 3) == 0 &&
                   std::memcmp(offsetCode, o.offsetCode, 3) == 0 &&
                   std::memcmp(light, o.light, sizeof light) == 0 && exposure == o.exposure;
        }
    } setup;
    std::vector<int> sensorPixel;            // sensor pixel of each output pixel (-1: none)
    std::vector<float> mulA[3], addB[3], readVar[3], shotVar[3];
    std::vector<float> row;
    std::vector<uint8_t> line;
    std::vector<uint16_t> samples[3];

    Impl(const VirtualScannerConfig& c, platform::VirtualClock& clk)
        : cfg(c), clock(clk), faults(c.faults), noise(c.seed), restart(c.seed ^ 0xA5A5A5A5ull) {
        std::string error;
        glass = Glass::Create(cfg, error);
        if (!glass) {
            std::fprintf(stderr, "lumikit virtual scanner: %s; the test chart lies on the glass\n",
                         error.c_str());
            VirtualScannerConfig chart = cfg;
            chart.glassPath.clear();
            glass = Glass::Create(chart, error);
        }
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
    double StepMicros(int reg) const {
        return std::max(4.0 * std::max<uint16_t>(Reg16(regs, reg), 1) * TickMicros(), kFastestStepMicros);
    }
    double MoveStepMicros() const { return StepMicros(0x48); }
    double ScanStepMicros() const { return StepMicros(0x46); }
    bool MotorEnabled() const { return (regs[0x45] & 0x10) != 0; }
    size_t PauseBytes() const { return size_t(regs[0x4E]) * F::kRamKb * 4; }
    bool AtHome() const { return !faults.neverHome && pos <= 0.0; }

    // ----- Mechanics ----------------------------------------------------------------
    // Moves the carriage from time t towards `target` steps at one step per `period`,
    // up to time `until`; the motor drives only when enabled and the carriage stops at
    // the ends of its travel. Returns true when the chip has issued all steps.
    bool Drive(double& stepsLeft, int dir, double period, double until) {
        const double possible = (until - t) / period;
        const double steps = std::min(possible, stepsLeft);
        if (MotorEnabled()) pos = std::clamp(pos + dir * steps, double(F::kMinPosition), double(F::kMaxPosition));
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

    void AdvanceMove(double until) {
        const double period = MoveStepMicros();
        if (moveHome && moveDir < 0) {
            if (AtHome()) {
                Finish();
                return;
            }
            // Steps until the switch closes; a carriage that cannot reach it keeps the
            // chip busy until it is stopped.
            double toHome = (MotorEnabled() && !faults.neverHome) ? pos : std::numeric_limits<double>::infinity();
            if (Drive(toHome, -1, period, until)) {
                pos = 0;
                Finish();
            }
            return;
        }
        if (Drive(moveLeft, moveDir, period, until)) Finish();
    }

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
                if (Drive(travelLeft, +1, MoveStepMicros(), now)) {
                    phase = Phase::ScanLines;
                    nextLineEnd = t + LinePeriodMicros();
                }
                break;
            case Phase::ScanLines:
                AdvanceLines(now);
                break;
            case Phase::ScanReverse:
                if (Drive(reverseLeft, -1, MoveStepMicros(), now)) phase = Phase::ScanWait;
                break;
            case Phase::ScanWait:
                if (fill <= PauseBytes() / 2) {
                    if (reversed) {
                        reverseLeft = regs[0x50];
                        phase = Phase::ScanReturn;
                    } else {
                        Restart(-restart.Uniform());  // the carriage lags while the motor starts
                    }
                } else {
                    t = now;
                }
                break;
            case Phase::ScanReturn:
                if (Drive(reverseLeft, +1, MoveStepMicros(), now))
                    Restart((restart.Uniform() - 0.5) * 0.7);  // backlash of the drive
                break;
            }
        }
    }

    // The stepper's count stays exact across a stop; what a restart disturbs is where
    // the optics really are for the next few lines (backlash, the motor settling).
    void Restart(double positionError) {
        if (scanMotor && MotorEnabled()) {
            transient = positionError;
            transientFrom = pos;
        }
        phase = Phase::ScanLines;
        nextLineEnd = t + LinePeriodMicros();
    }

    void AdvanceLines(double now) {
        const double step = ScanStepMicros();
        const bool moving = scanMotor && MotorEnabled();
        if (nextLineEnd > now) {
            if (moving) pos = std::min(pos + (now - t) / step, double(F::kMaxPosition));
            t = now;
            return;
        }
        const double period = LinePeriodMicros();
        if (moving) pos = std::min(pos + (nextLineEnd - t) / step, double(F::kMaxPosition));
        t = nextLineEnd;
        nextLineEnd += period;
        // The line integrated while the carriage travelled the last line period.
        double centre = moving ? std::max(pos - 0.5 * period / step, double(F::kMinPosition)) : pos;
        if (transient != 0) {
            const double settled = std::max(0.0, centre - transientFrom);
            centre += transient * std::exp(-settled / 6.0);
            if (settled > 60) transient = 0;
        }
        MakeLine(centre);
        if (unplugged) {
            Finish();
            return;
        }
        if (inExtra) {
            if (extraLines > 0) --extraLines;
            if (extraLines == 0) {
                inExtra = false;
                phase = Phase::ScanWait;
            }
            return;
        }
        const size_t limit = PauseBytes();
        if (limit > 0 && fill >= limit) {
            ++counters.pauses;
            if (!moving) {
                reversed = false;
                phase = Phase::ScanWait;
            } else if (regs[0x50] > 0) {
                reversed = true;
                reverseLeft = regs[0x50];
                phase = Phase::ScanReverse;
            } else {
                // Without reversing the chip keeps taking lines while the motor runs down.
                reversed = false;
                extraLines = regs[0x54] & 7;
                if (extraLines > 0) inExtra = true;
                else phase = Phase::ScanWait;
            }
        }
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
            if (counted && moveLeft == 0) Finish();
            if (moveHome && AtHome()) Finish();
            break;
        case 3:
            phase = Phase::ScanTravel;
            cmd = 3;
            head = fill = 0;
            scanMotor = MotorEnabled();
            transient = 0;
            travelLeft = Reg16(regs, 0x4A);
            inExtra = false;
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
        case 0x29:  // illumination mode: 0 powers the lamp down
            if (v == 0) lampOnSince = -1;
            else if (regs[0x29] == 0 || lampOnSince < 0) lampOnSince = t;
            regs[r] = v;
            return;
        default:
            regs[r] = v;
        }
    }

    uint8_t ReadReg(uint8_t r) {
        r &= 0x7F;
        switch (r) {
        case 0x00: {
            if (fill == 0) return 0;
            const uint8_t b = fifo[head];
            head = (head + 1) % fifo.size();
            --fill;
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
        return s;
    }

    void BuildTables(const Setup& s) {
        setup = s;
        const double hdiv = HDivOfCode(s.hcode);
        sensorPixel.resize(s.makePixels);
        for (uint32_t i = 0; i < s.makePixels; ++i) {
            const long p = long(s.dps) + long(std::floor(i * hdiv + 1e-9));
            sensorPixel[i] = p < F::kTotalPixels ? int(p) : -1;
        }
        for (int ch = 0; ch < 3; ++ch) {
            const double gain = GainOfCode(s.gainCode[ch]);
            const double offset = OffsetOfCode(s.offsetCode[ch]);
            mulA[ch].resize(s.makePixels);
            addB[ch].resize(s.makePixels);
            readVar[ch].resize(s.makePixels);
            shotVar[ch].resize(s.makePixels);
            const double sensorNoise = kSensorNoise * gain;
            const double read = sensorNoise * sensorNoise + kConverterNoise * kConverterNoise;
            for (uint32_t i = 0; i < s.makePixels; ++i) {
                const int p = sensorPixel[i];
                if (p < 0) {  // past the sensor: nothing is sampled
                    mulA[ch][i] = 0;
                    addB[ch][i] = float(offset);
                    readVar[ch][i] = float(kConverterNoise * kConverterNoise);
                    shotVar[ch][i] = 0;
                    continue;
                }
                const double lit = p < F::kDarkPixels ? 0.0 : 1.0;
                const double a = kFullWhite * s.exposure * s.light[ch] * illum[p] * response[ch][p] * lit;
                mulA[ch][i] = float(a * gain);
                addB[ch][i] = float(dark[ch][p] * gain + offset);
                readVar[ch][i] = float(read);
                // Shot noise: the electrons' variance equals their number; in counts
                // after the gain that is signal x gain / electrons per count.
                shotVar[ch][i] = float(gain / kElectronsPerCount);
            }
            samples[ch].resize(s.makePixels);
        }
    }

    // Samples one colour row at carriage position `centre` into 12-bit values, then runs
    // the chip's digital chain (offset memory, shading memory, gamma memory).
    void SampleRow(int ch, double centre, float warm) {
        const Setup& s = setup;
        const uint32_t n = s.makePixels;
        if (n == 0) return;
        const double yIn = (centre + RowOffset(ch) - F::kYStart) / F::kStepsPerInch;
        const int first = s.dps, last = std::min<int>(F::kTotalPixels - 1,
                                                      sensorPixel[n - 1] < 0 ? F::kTotalPixels - 1 : sensorPixel[n - 1]);
        const int width = std::max(0, last - first + 1);
        row.resize(size_t(width) + 1);
        if (width > 0) glass->Row(yIn, ch, first - F::kXStart, width, row.data());
        const float* A = mulA[ch].data();
        const float* B = addB[ch].data();
        const float* RV = readVar[ch].data();
        const float* SV = shotVar[ch].data();
        const float gainFull = float(kFullWell * GainOfCode(s.gainCode[ch]));
        uint16_t* out = samples[ch].data();
        const uint8_t* offMem = mem[0][ch].data();
        const uint8_t* shadeMem = mem[1][ch].data();
        const uint8_t* gammaMem = mem[2][ch].data();
        const bool useOffset = (regs[0x42] & 0x04) != 0, useShading = (regs[0x42] & 0x02) != 0;
        for (uint32_t i = 0; i < n; ++i) {
            const int p = sensorPixel[i];
            const float refl = p >= 0 ? row[p - first] : 0.0f;
            const uint64_t r = noise.Next();
            float signal = refl * warm * A[i];
            if (signal > gainFull) signal = gainFull;  // the CCD is full
            float v = signal + B[i] + gauss[r >> 52] * std::sqrt(RV[i] + signal * SV[i]);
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

    void MakeLine(double centre) {
        const Setup s = CurrentSetup();
        if (!setup.valid || !(s == setup)) BuildTables(s);
        ++counters.linesMade;
        if (faults.unplugAtLine && counters.linesMade >= faults.unplugAtLine) unplugged = true;
        if (fill + setup.lineBytes > fifo.size()) {  // no room: the line is lost unseen
            ++counters.linesLost;
            return;
        }
        line.assign(setup.lineBytes, 0);
        const uint32_t n = setup.makePixels;
        // A lamp gives its full light only once it is warm.
        const float warm =
            lampOnSince < 0 ? 0.0f : float(1.0 - kColdLamp * std::exp(-(t - lampOnSince) / kWarmUpMicros));
        if (setup.grey) {
            SampleRow(setup.greyChannel, centre, warm);
        } else {
            for (int ch = 0; ch < 3; ++ch) SampleRow(ch, centre, warm);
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
            const int b = setup.bits;
            for (uint32_t k = 0; k < total; ++k) {
                const uint16_t v = setup.grey ? samples[setup.greyChannel][k] : samples[k % 3][k / 3];
                const uint32_t bit = k * b;
                dst[bit / 8] |= uint8_t((v >> (8 - b)) << (8 - b - bit % 8));
            }
        }
        Push(line.data(), setup.lineBytes);
    }

    void Push(const uint8_t* data, size_t n) {
        const size_t cap = fifo.size();
        if (fill + n > cap) {
            ++counters.linesLost;
            return;
        }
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

    bool Scanning() const {
        return phase == Phase::ScanTravel || phase == Phase::ScanLines || phase == Phase::ScanReverse ||
               phase == Phase::ScanWait || phase == Phase::ScanReturn;
    }

    // ----- Bus ---------------------------------------------------------------------
    void Spend(double micros) {
        busCarry += micros;
        const uint64_t whole = uint64_t(busCarry);
        busCarry -= double(whole);
        clock.Advance(whole);
    }
    double Now() const { return double(clock.NowMicros() - epoch); }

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
    if (!m->CountTransfer()) {
        m->Spend(kTransferMicros);
        return false;
    }
    m->counters.bytesOut += length;
    if (data && length) m->ParseOut(data, length);
    m->Spend(kTransferMicros + length * kByteMicros);
    return true;
}

bool VirtualScanner::BulkIn(uint8_t* buffer, uint32_t length, uint32_t& received) {
    std::lock_guard<std::mutex> lock(m->mu);
    received = 0;
    m->Advance(m->Now());
    ++m->counters.reads;
    if (!m->CountTransfer()) {
        m->Spend(kTransferMicros);
        return false;
    }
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
    m->Spend(kTransferMicros);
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
