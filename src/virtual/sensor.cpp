#include "virtual/sensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chip/lm9831_registers.h"
#include "virtual/glass.h"
#include "virtual/line_timing.h"
#include "virtual/register_file.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

namespace {

using F = MachineFacts;

// Counts (12-bit ADC at gain 1) for a perfect reflector in the middle of the lamp at the
// reference exposure.
constexpr double kFullWhite = 3000.0;
constexpr double kReferenceExposureSec = 0.006;
constexpr double kFullWell = 5200.0;              // the CCD saturates here
constexpr double kLampA[3] = {0.95, 1.0, 0.85};   // reflective lamp, by channel
constexpr double kLampB[3] = {0.80, 0.85, 0.90};  // transparency lamp
// Black level of the front end with the sensor's dark signal, counts at gain 1: a little
// above zero, so that noise is not clipped, and within reach of the offset DAC.
constexpr double kDarkLevel[3] = {39.0, 36.0, 42.0};
constexpr double kDarkLevelMean = 39.0;
// The sensor's photosites that lie under its optical-black mask.
constexpr int kMaskedPixels = MachineFacts::kDarkPixels;
// The chip samples nothing useful in the last pixel periods before its line end: the
// transfer phase of the next line is being prepared (the datasheet's 20-pixel rule).
constexpr int kLineEndGuard = 20;
// A line clamp with no pixels: the front end's coupling drifts from line to line.
constexpr double kUnclampedDrift = 8.0;  // counts rms per line
constexpr double kUnclampedKeep = 0.97;
// Temporal noise of a 12-bit CCD front end: the sensor's output stage ahead of the
// programmable gain, the converter behind it (counts), and the light's shot noise.
constexpr double kSensorNoise = 2.0;
constexpr double kConverterNoise = 5.0;
constexpr double kElectronsPerCount = 200.0;  // at gain 1
// Non-uniformity of the sensor's response: mostly smooth along the line (lens, colour
// filters), with a small part that differs from pixel to pixel.
constexpr double kResponseSmooth = 0.012;  // rms
constexpr double kResponseRandom = 0.002;  // rms
constexpr double kDarkSpread = 0.03;       // dark signal, rms
constexpr double kFalloff = 0.22;          // illumination loss at the sensor ends
// Offset DAC: 6-bit sign and magnitude, +-46 counts in steps fine enough to place the
// black level inside half an 8-bit level.
constexpr double kOffsetStep = 1.5;  // counts per offset code step

double HDivOfCode(int code) {
    static constexpr double kDiv[8] = {1, 1.5, 2, 3, 4, 6, 8, 12};
    return kDiv[code & 7];
}

double GainOfCode(uint8_t code) {
    const double g = 0.93 + 0.067 * (code & chip::kAdcMagnitudeMask);
    return (code & chip::kAdcGainTriple) ? 3.0 * g : g;
}

double OffsetOfCode(uint8_t code) {
    const int mag = code & chip::kAdcMagnitudeMask;
    return (code & chip::kAdcOffsetNegative) ? -kOffsetStep * mag : kOffsetStep * mag;
}

// What the offset DAC adds to the black level for `code` in the condition `dac`.
double DacOutput(uint8_t code, int dac) {
    switch (static_cast<VirtualFaults::OffsetDac>(dac)) {
        case VirtualFaults::OffsetDac::Stuck: return 0.0;
        case VirtualFaults::OffsetDac::Weak: return 0.25 * OffsetOfCode(code);
        case VirtualFaults::OffsetDac::Working: break;
    }
    return OffsetOfCode(code);
}

}  // namespace

double RowOffsetSteps(const VirtualScannerConfig& config, int ch) {
    const double ls = config.EffectiveLineSeparation() * double(F::kStepsPerInch) / F::kOpticalDpi;
    if (ls < 0) return ch == 0 ? 2 * ls : ch == 1 ? ls : 0.0;
    return ch == 0 ? 0.0 : ch == 1 ? -ls : -2 * ls;
}

Sensor::Sensor(const VirtualScannerConfig& config, const VirtualFaults& faults, const Glass& glass)
    : m_config(config),
      m_faults(faults),
      m_glass(glass),
      m_noise(config.seed),
      m_optics(glass, config.response == VirtualScannerConfig::Response::Curved) {
    // The front end's black level at the power-on offset code is a figure of the machine;
    // the sensor's dark signal and its spread ride on it.
    const double blackShift = config.darkLevel - kDarkLevelMean;
    // Manufacturing spread of the sensor: a few per cent in response and dark signal.
    Rng make(config.seed * 7919 + 17);
    m_illum.resize(F::kTotalPixels);
    for (int p = 0; p < F::kTotalPixels; ++p) {
        const double x = (p - F::kTotalPixels / 2.0) / (F::kTotalPixels / 2.0);
        m_illum[p] = float(1.0 - kFalloff * x * x);
    }
    for (int ch = 0; ch < 3; ++ch) {
        m_response[ch].resize(F::kTotalPixels);
        m_dark[ch].resize(F::kTotalPixels);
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
            m_response[ch][p] = float(std::clamp(r, 0.92, 1.08));
            m_dark[ch][p] =
                float(kDarkLevel[ch] * std::clamp(1.0 + kDarkSpread * make.Gauss(), 0.85, 1.15) + blackShift);
        }
    }
    Rng g(12345);
    m_gauss.resize(4096);
    for (float& v : m_gauss) v = float(g.Gauss());
}

Sensor::Setup Sensor::CurrentSetup(const RegisterFile& regs) const {
    const uint8_t* r = regs.r;
    Setup s;
    s.valid = true;
    s.grey = regs.GreyMode();
    s.greyChannel = std::min((r[chip::kRegColorMode] >> chip::kColorModeGrayShift) & 3, 2);
    const int sel = (r[chip::kRegDataMode] >> 3) & 3;
    s.bits = sel == 3   ? ((r[chip::kRegDataMode] & chip::kDataModeWideSamples) ? 16 : 8)
             : sel == 0 ? 1
             : sel == 1 ? 2
                        : 4;
    s.hcode = r[chip::kRegDataMode] & chip::kDataModeDividerMask;
    s.dps = regs.Word(chip::kRegDataPixelStart);
    const uint16_t dpe = regs.Word(chip::kRegDataPixelEnd);
    const double hdiv = HDivOfCode(s.hcode);
    s.npix = dpe > s.dps ? uint32_t((dpe - s.dps) / hdiv) : 0;
    const uint32_t cm = s.grey ? 1 : 3;
    // The chip sends the window's samples in whole 16-bit words and one more word.
    s.lineBytes = (s.bits * cm * s.npix) / 16 * 2 + 2;
    const uint32_t samplesPerLine = s.bits == 16 ? s.lineBytes / 2 : s.lineBytes * 8 / s.bits;
    s.makePixels = (samplesPerLine + cm - 1) / cm;
    s.offsetDac = static_cast<int>(m_faults.offsetDac);
    for (int ch = 0; ch < 3; ++ch) {
        s.gainCode[ch] = r[chip::kRegAdcGain + ch] & chip::kAdcCodeMask;
        s.offsetCode[ch] = r[chip::kRegAdcOffset + ch] & chip::kAdcCodeMask;
        double light = 0;
        if (r[chip::kRegIllumination] != 0)
            light = regs.LampFraction(chip::kRegLampAOn, chip::kRegLampAOff) * kLampA[ch] +
                    regs.LampFraction(chip::kRegLampBOn, chip::kRegLampBOff) * kLampB[ch];
        s.light[ch] = light;
    }
    // Light collected grows with the integration time; the lamp's PWM dims it.
    const uint16_t duty = std::min<uint16_t>(regs.Word(chip::kRegGreenPwmDuty), 4095);
    const LineTiming timing = LineTiming::FromRegisters(regs);
    for (int ch = 0; ch < 3; ++ch)
        s.exposure[ch] = timing.ExposureMicros(ch) * 1e-6 / kReferenceExposureSec * (duty / 4095.0);
    std::memcpy(s.timing, &r[chip::kRegSensorConfig], 14);
    s.timing[14] = r[chip::kRegColorMode];
    s.activeStart = regs.Word(chip::kRegActivePixelStart);
    s.lineEnd = timing.readoutPeriods;
    s.clampStart = r[chip::kRegOpticalBlackStart];
    s.clampEnd = r[chip::kRegOpticalBlackEnd];
    return s;
}

void Sensor::BuildTables(const RegisterFile& regs, const Setup& s) {
    m_setup = s;
    m_frontEnd = FrontEnd::FromRegisters(regs.r, regs.ColourFactor() == 3 ? 24 : 8);
    const double hdiv = HDivOfCode(s.hcode);
    // Each output pixel is the mean of the sensor pixels under it (a partial one at the
    // end for a divider of 1.5); the chip's even/odd mode takes the odd pixels from a
    // second output that this sensor does not have.
    const int first = int(s.dps) - m_frontEnd.pixelShift;
    m_windowU0 = first - F::kXStart;
    m_windowN = std::max(0, int(std::ceil(s.makePixels * hdiv)) + 1);
    m_optics.SetWindow(m_windowU0, m_windowN);
    m_groupStart.assign(s.makePixels + 1, 0);
    for (uint32_t i = 0; i <= s.makePixels; ++i) m_groupStart[i] = int(std::floor(i * hdiv + 1e-9));
    for (int ch = 0; ch < 3; ++ch) {
        const double gain = GainOfCode(s.gainCode[ch]) * m_frontEnd.gain;
        const double offset = DacOutput(s.offsetCode[ch], s.offsetDac);
        m_mulA[ch].resize(s.makePixels);
        m_addB[ch].resize(s.makePixels);
        m_readVar[ch].resize(s.makePixels);
        m_shotVar[ch].resize(s.makePixels);
        const double sensorNoise = kSensorNoise * gain;
        const double extra = m_frontEnd.extraNoise * GainOfCode(s.gainCode[ch]);
        const double read = sensorNoise * sensorNoise + kConverterNoise * kConverterNoise + extra * extra;
        for (uint32_t i = 0; i < s.makePixels; ++i) {
            const PixelTerms t = PixelTermsOf(ch, i, gain, offset, read);
            m_mulA[ch][i] = t.mulA;
            m_addB[ch][i] = t.addB;
            m_readVar[ch][i] = t.readVar;
            m_shotVar[ch][i] = t.shotVar;
        }
        m_samples[ch].resize(s.makePixels);
    }
    SetUpLineEffects();
}

// What output pixel `i` of colour `ch` is made of: the light it sees scaled by the gain,
// the dark signal and offset it sits on, and its noise.
Sensor::PixelTerms Sensor::PixelTermsOf(int ch, uint32_t i, double gain, double offset, double read) const {
    const Setup& s = m_setup;
    const long p = long(s.dps) + m_groupStart[i];
    const bool missing = m_frontEnd.evenOdd && (i & 1);
    if (p >= F::kTotalPixels || missing)  // nothing is sampled
        return {0, float(offset + (missing ? m_dark[ch][size_t(p) % F::kTotalPixels] * gain : 0.0)),
                float(read), 0};
    if (p < long(s.activeStart) || p >= long(s.lineEnd) - kLineEndGuard) {
        // Before the active pixels start the chip latches no sample; in the last
        // periods before the line end it samples the gate's feed-through.
        const bool early = p < long(s.activeStart);
        return {0, early ? -1e6f : 1e6f, 0, 0};
    }
    const double lit = p < F::kDarkPixels ? 0.0 : 1.0;
    double a = kFullWhite * s.exposure[ch] * s.light[ch] * m_illum[p] * m_response[ch][p] * lit;
    if (m_frontEnd.video == FrontEnd::Video::Flat) a = 0;
    // Shot noise: the electrons' variance equals their number; in counts after the gain
    // that is signal x gain / electrons per count.
    return {float(a * gain), float(m_dark[ch][p] * gain + offset),
            float(read * (m_frontEnd.video == FrontEnd::Video::Difference ? 2 : 1)),
            float(gain / kElectronsPerCount)};
}

void Sensor::SetUpLineEffects() {
    const Setup& s = m_setup;
    // The per-line work is needed only when the clamp sees light or is missing, or when
    // the readout leaves charge behind.
    const bool spills = s.lineEnd < uint32_t(F::kTotalPixels);
    m_lineEffects = spills || s.clampEnd <= s.clampStart || s.clampEnd > kMaskedPixels;
    m_spillOutputs = 0;
    if (spills) {
        const long reach = long(F::kTotalPixels) - long(s.lineEnd);
        while (m_spillOutputs < s.makePixels && long(s.dps) + m_groupStart[m_spillOutputs] < reach)
            ++m_spillOutputs;
    }
    for (int ch = 0; ch < 3; ++ch) {
        m_clampShift[ch] = 0;
        m_spill[ch].assign(m_spillOutputs, 0.0f);
    }
}

// Light signal (counts at gain 1) of sensor pixel `p` under glass row `yIn`; the masked
// pixels see none.
double Sensor::ColumnSignal(int ch, int p, double yIn, float lamp) const {
    if (p < kMaskedPixels || p >= F::kTotalPixels) return 0;
    const double x = double(p - F::kXStart) / F::kOpticalDpi;
    return kFullWhite * m_setup.exposure[ch] * m_setup.light[ch] * m_illum[p] * m_response[ch][p] * lamp *
           m_glass.At(x, yIn, ch);
}

// What the line clamp and the sensor's own length do to this line:
//  - the clamp (0x1C-0x1D) takes the black level from the pixels it spans; on masked
//    pixels that is the true black, on lit ones it takes their light away from the whole
//    line, so the black level follows the content under them; with no pixels at all the
//    front end's coupling drifts from line to line;
//  - a readout shorter than the sensor (0x20 below its photosites) leaves the last
//    pixels' charge in the shift register, and the next transfer adds the new charge on
//    top: it comes out in the first pixels of the next line.
void Sensor::LineEffects(int ch, double begin, double end, float lamp) {
    const Setup& s = m_setup;
    const double gain = GainOfCode(s.gainCode[ch]) * m_frontEnd.gain;
    const double y = ((begin + end) / 2 + RowOffsetSteps(m_config, ch) - F::kYStart) / F::kStepsPerInch;
    const int left = int(F::kTotalPixels) - int(std::min<uint32_t>(s.lineEnd, F::kTotalPixels));
    auto spilled = [&](int p) { return p < left ? ColumnSignal(ch, int(s.lineEnd) + p, y, lamp) : 0.0; };
    for (uint32_t i = 0; i < m_spillOutputs; ++i)
        m_spill[ch][i] = float(spilled(int(s.dps) + m_groupStart[i]) * gain);
    if (s.clampEnd <= s.clampStart) {
        m_drift[ch] = float(kUnclampedKeep * m_drift[ch] + kUnclampedDrift * m_noise.Gauss());
        m_clampShift[ch] = m_drift[ch];
        return;
    }
    double sum = 0;
    for (int p = s.clampStart; p < s.clampEnd; ++p) sum += ColumnSignal(ch, p, y, lamp) + spilled(p);
    m_clampShift[ch] = float(-sum / (s.clampEnd - s.clampStart) * gain);
}

void Sensor::Prepare(const RegisterFile& regs) {
    const Setup s = CurrentSetup(regs);
    if (!m_setup.valid || !(s == m_setup)) BuildTables(regs, s);
}

// The light on each output pixel of one colour row for an exposure that swept the
// carriage from `begin` to `end` (motor steps): the optics' row, averaged over the
// sensor pixels the horizontal divider joins.
void Sensor::Light(int ch, double begin, double end) {
    const uint32_t n = m_setup.makePixels;
    m_row.resize(size_t(m_windowN) + 1);
    const double offset = RowOffsetSteps(m_config, ch);
    auto y = [&](double steps) { return (steps + offset - F::kYStart) / F::kStepsPerInch; };
    m_optics.Line(y(begin), y(end), ch, m_row.data());
    m_pixel.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Even/odd: the even outputs carry the sensor's pixels at half the pace.
        const uint32_t k = m_frontEnd.evenOdd ? i / 2 : i;
        const int a = m_groupStart[k], b = m_groupStart[k + 1];
        float sum = 0;
        for (int u = a; u < b && u < m_windowN; ++u) sum += m_row[size_t(u)];
        m_pixel[i] = b > a ? sum / float(b - a) : 0.0f;
    }
}

// Samples one colour row into 12-bit values, then runs the chip's digital chain (offset
// memory, shading memory, gamma memory).
void Sensor::SampleRow(const RegisterFile& regs, const ChipMemories& memories, int ch, double begin,
                       double end, float lamp) {
    const Setup& s = m_setup;
    const uint32_t n = s.makePixels;
    if (n == 0) return;
    Light(ch, begin, end);
    if (m_lineEffects) LineEffects(ch, begin, end, lamp);
    const float shift = m_clampShift[ch];
    const float* spill = m_spill[ch].data();
    const uint32_t spillOutputs = m_spillOutputs;
    const float* A = m_mulA[ch].data();
    const float* B = m_addB[ch].data();
    const float* RV = m_readVar[ch].data();
    const float* SV = m_shotVar[ch].data();
    const float* pixel = m_pixel.data();
    const float* gauss = m_gauss.data();
    const float gainFull = float(kFullWell * GainOfCode(s.gainCode[ch]) * m_frontEnd.gain);
    uint16_t* out = m_samples[ch].data();
    const uint8_t* offMem = memories.At(ChipMemories::kOffset, ch);
    const uint8_t* shadeMem = memories.At(ChipMemories::kShading, ch);
    const uint8_t* gammaMem = memories.At(ChipMemories::kGamma, ch);
    const uint8_t memoryConfig = regs.r[chip::kRegMemoryConfig];
    const bool useOffset = (memoryConfig & 0x04) != 0, useShading = (memoryConfig & 0x02) != 0;
    const FrontEnd::Video video = m_frontEnd.video;
    float previous = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t r = m_noise.Next();
        float signal = pixel[i] * lamp * A[i];
        if (i < spillOutputs) signal += spill[i];
        if (signal > gainFull) signal = gainFull;  // the CCD is full
        const float noiseRms = std::sqrt(RV[i] + signal * SV[i]);
        float video_ = signal;
        if (video == FrontEnd::Video::Inverted) {
            video_ = gainFull - signal;
        } else if (video == FrontEnd::Video::Difference) {
            video_ = signal - previous;
            previous = signal;
        }
        const float v = video_ + B[i] + shift + gauss[r >> 52] * noiseRms;
        int sample = v <= 0 ? 0 : v >= 4095.0f ? 4095 : int(v);
        uint32_t v16 = uint32_t(sample) << 4;
        const size_t e = (size_t(i) * 2) % ChipMemories::kCorrectionBytes;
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

// Packs the samples in delivery order: R, G, B per pixel in colour, one channel in grey.
void Sensor::Pack() {
    const Setup& s = m_setup;
    const int cm = s.grey ? 1 : 3;
    const uint32_t total =
        std::min<uint32_t>(s.makePixels * cm, s.bits == 16 ? s.lineBytes / 2 : s.lineBytes * 8 / s.bits);
    uint8_t* dst = m_line.data();
    if (s.bits == 8) {
        if (s.grey) {
            const uint16_t* src = m_samples[s.greyChannel].data();
            for (uint32_t k = 0; k < total; ++k) dst[k] = uint8_t(src[k]);
        } else {
            for (uint32_t k = 0; k < total; ++k) dst[k] = uint8_t(m_samples[k % 3][k / 3]);
        }
    } else if (s.bits == 16) {
        for (uint32_t k = 0; k < total; ++k) {
            const uint16_t v = s.grey ? m_samples[s.greyChannel][k] : m_samples[k % 3][k / 3];
            dst[2 * k] = uint8_t(v >> 8);
            dst[2 * k + 1] = uint8_t(v);
        }
    } else {
        const int bb = s.bits;
        for (uint32_t k = 0; k < total; ++k) {
            const uint16_t v = s.grey ? m_samples[s.greyChannel][k] : m_samples[k % 3][k / 3];
            const uint32_t bit = k * bb;
            dst[bit / 8] |= uint8_t((v >> (8 - bb)) << (8 - bb - bit % 8));
        }
    }
}

const std::vector<uint8_t>& Sensor::MakeLine(const RegisterFile& regs, const ChipMemories& memories,
                                             double begin, double end, float lamp) {
    m_line.assign(m_setup.lineBytes, 0);
    if (m_setup.grey) {
        SampleRow(regs, memories, m_setup.greyChannel, begin, end, lamp);
    } else if (regs.LineRateColour()) {
        // One colour after the other, each over its third of the line.
        for (int ch = 0; ch < 3; ++ch)
            SampleRow(regs, memories, ch, begin + (end - begin) * ch / 3.0,
                      begin + (end - begin) * (ch + 1) / 3.0, lamp);
    } else {
        for (int ch = 0; ch < 3; ++ch) SampleRow(regs, memories, ch, begin, end, lamp);
    }
    Pack();
    return m_line;
}

}  // namespace lumikit::virt
