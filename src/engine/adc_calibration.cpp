// The analogue front end's calibration: black-level offsets and gains per channel, the
// calibration sequence that runs before every scan, and the raw wave capture.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <cstdlib>
#include <memory>
#include <new>

#include "chip/lm9831_registers.h"
#include "engine/adc_calibration.h"
#include "engine/calibration.h"
#include "engine/gamma.h"
#include "engine/lm9831.h"
#include "engine/progress.h"
#include "engine/scan_param.h"
#include "engine/shadow_restore.h"
#include "lumikit/dib.h"
#include "platform/clock.h"

namespace lumikit::engine {

using namespace chip;

uint32_t ChipMemoryBytes(int kind) {
    switch (kind) {
        case kOffsetMemory:
        case kShadingMemory: return 32768;  // 16,384 entries of 16 bits per channel
        case kGammaMemory: return kGammaEntries;
        default: return 0;
    }
}

bool AdjustOffsetCode(uint8_t& code, int& state, bool tooHigh, bool tooLow) {
    const uint8_t before = code;
    if (tooHigh && (state == kOffsetUntouched || state == kOffsetLowered)) {
        // Lower the black level: less positive, or more negative (bit 5 is the sign).
        if (code == 0) code = kAdcOffsetNegative;
        code =
            code >= kAdcOffsetNegative ? std::min<int>(code + 1, kAdcCodeMask) : std::max<int>(code - 1, 0);
        state = code == kAdcCodeMask ? kOffsetFrozen : kOffsetLowered;
    } else if (tooLow && (state == kOffsetUntouched || state == kOffsetRaised)) {
        if (code == kAdcOffsetNegative) code = 0;
        code = code < kAdcOffsetNegative ? std::min<int>(code + 1, kAdcMagnitudeMask)
                                         : std::max<int>(code - 1, kAdcOffsetNegative);
        state = code == kAdcMagnitudeMask ? kOffsetFrozen : kOffsetRaised;
    }
    return code != before;
}

// Inverse of GainOfCode, rounded to the nearest step. A gain of 2 gives (2 - 0.93) / 0.067 + 0.5 =
// 16.47, so code 16, which stands for 2.002. A gain of 6 is divided by 3 first and gets the same
// 16 with the triple bit. Gains below 1 are treated as 1, and 9 or more gives the full code.
uint8_t GainCodeFor(double g) {
    auto code = [](double x) {
        const double c = (x - 0.93) / 0.067 + 0.5;
        // The clamp comes before the cast because a gain of 3 works out at 31.4, at the edge of
        // the magnitude field, and a double outside the byte's range has no defined conversion.
        return static_cast<uint8_t>(std::clamp(c, 0.0, 31.0));
    };
    if (g >= 9) return kAdcCodeMask;
    if (!(g >= 1)) return code(1.0);  // also a gain that is not a number
    if (g <= 3) return code(g);
    return static_cast<uint8_t>(code(g / 3) | kAdcGainTriple);
}

BlackLevel MeasureBlackLevel(const uint8_t* data, uint32_t lines, uint32_t lineBytes, uint32_t columns,
                             uint32_t step, uint32_t channel) {
    BlackLevel result;
    if (lines == 0 || columns == 0) return result;
    uint32_t histogram[256] = {};
    uint64_t total = 0;
    uint32_t minMean = 255;
    uint32_t maxMean = 0;
    for (uint32_t j = 0; j < columns; ++j) {
        uint64_t sum = 0;
        const uint8_t* p = data + static_cast<size_t>(j) * step + channel;
        for (uint32_t k = 0; k < lines; ++k, p += lineBytes) {
            sum += *p;
            ++histogram[*p];
        }
        const uint32_t mean = static_cast<uint32_t>(sum / lines);
        minMean = std::min(minMean, mean);
        maxMean = std::max(maxMean, mean);
        total += sum;
    }
    const double count = static_cast<double>(lines) * columns;
    const double m = static_cast<double>(total) / count;
    // The spread is taken over the levels the column means span: it measures the
    // temporal noise around the black level, not the stray bright samples.
    double variance = 0;
    for (uint32_t v = minMean; v <= maxMean; ++v) variance += histogram[v] * (m - v) * (m - v);
    variance /= count;
    result.mean = m;
    const double low = m - 3 * std::sqrt(variance);
    result.low = low > 0 ? low : 0;
    return result;
}

double ChannelMean(const uint8_t* data, uint32_t lines, uint32_t lineBytes, uint32_t columns, uint32_t step,
                   uint32_t channel) {
    if (lines == 0 || columns == 0) return 0;
    uint64_t total = 0;
    for (uint32_t k = 0; k < lines; ++k) {
        const uint8_t* p = data + static_cast<size_t>(k) * lineBytes + channel;
        for (uint32_t j = 0; j < columns; ++j, p += step) total += *p;
    }
    return static_cast<double>(total) / (static_cast<double>(lines) * columns);
}

uint8_t CalibrationPauseLimit(uint32_t lines, uint32_t bpl, uint32_t ramKb) {
    // A RAM size of 0 from broken settings would divide by zero; one kilobyte is as far
    // as such a scanner can be trusted.
    const uint32_t divisor = std::max<uint32_t>(ramKb, 1) * 4;
    // One line is added to the block, the sum is divided by four times the RAM in kilobytes, and
    // one is added to the quotient. Ten lines of 7650 bytes with 512 KB give 84150 / 2048 = 41, so
    // 42.
    return static_cast<uint8_t>((lines * bpl + bpl) / divisor + 1);
}

// ---- the calibration steps ----

namespace {

constexpr int kClippedBlackTurns = 6;
// Indexed like the registers: entry c names the setting for kRegAdcOffset + c or kRegAdcGain + c,
// so the order red, green, blue must stay.
const char* const kOffsetKeys[3] = {"ROffset", "GOffset", "BOffset"};
const char* const kGainKeys[3] = {"RGain", "GGain", "BGain"};

struct BlackJudgement {
    bool tooHigh, tooLow;
};

// Whether one channel's black sits above or below its window: with the lamps off its
// mean against `highLimit`, else the low end of its black level against half a level.
BlackJudgement JudgeBlack(const uint8_t* buffer, uint32_t lines, uint32_t bpl, uint32_t columns,
                          uint32_t step, uint32_t channel, bool lampOff, double highLimit) {
    if (lampOff) {
        const double m = ChannelMean(buffer, lines, bpl, columns, step, channel);
        return {m > highLimit, m < 0.02};
    }
    const BlackLevel level = MeasureBlackLevel(buffer, lines, bpl, columns, step, channel);
    return {level.low > 0.5, level.low < 0.02};
}

// A channel that went past its window (raised and now too high, or lowered and now too
// low) searches afresh, while it has turns left.
void TurnIfOvershot(int& state, int& turnsLeft, const BlackJudgement& j) {
    const bool overshot = (state == kOffsetRaised && j.tooHigh) || (state == kOffsetLowered && j.tooLow);
    if (!overshot || turnsLeft <= 0) return;
    state = kOffsetUntouched;
    --turnsLeft;
}

}  // namespace

// Changes only the register copy, so the caller has to send the scan block with WriteRegisters
// before measuring. Each calibration step here puts the pause limit back through its own
// ShadowRestore, and CalibrateAll does so for the start of scan. The memory configuration, the
// motor bit and the steps to reverse are in none of those lists.
void AdcCalibration::PrepareCalibrationScan(uint32_t lines) {
    CLM9831& d = m_Device;
    d.m_Registers[kRegMemoryConfig] = d.MemoryConfig(kMemoryNoCorrection);
    d.m_Registers[kRegMotorControl] &= static_cast<uint8_t>(~kMotorOn);  // the carriage stays still
    d.SetShadow16(kRegStartOfScan, 0);
    d.m_Registers[kRegStepsToReverse] = 0;
    d.m_Registers[kRegPauseLimit] = CalibrationPauseLimit(lines, d.m_Layout.nScannedBPL, d.m_nRamSize);
}

// Runs one complete scan into `buffer`, which must hold `lines` times nScannedBPL bytes. The
// registers must already be on the chip, and the callers here send a reset pulse just before.
int AdcCalibration::CalibrationMeasure(uint8_t* buffer, uint32_t lines, int returnHome) {
    CLM9831& d = m_Device;
    // Nothing to read would be refused by the transport; a calibration built on it
    // would divide by zero lines.
    if (buffer == nullptr || lines == 0 || d.m_Layout.nScannedBPL == 0) return 0;
    if (!d.StartScan(returnHome)) return 0;
    const uint32_t want = lines * d.m_Layout.nScannedBPL;
    uint32_t count = want;
    // ReadData takes the wanted size in `count` and leaves the size it got there. A short block
    // counts as a failure, because the averages would otherwise include stale bytes from the
    // buffer. The scan has started by now, so it is stopped on this path too.
    if (!d.DataAvailable() || !d.ReadData(buffer, count) || count != want) {
        d.StopScan();
        return 0;
    }
    return d.StopScan();
}

AdcCalibration::OffsetResult AdcCalibration::OffsetPasses(uint8_t* buffer, uint32_t lines, uint32_t columns,
                                                          bool lampOff, double highLimit) {
    CLM9831& d = m_Device;
    const bool colour = d.m_ScanParam.nColorMode == kScanColor;
    const uint32_t step = colour ? 3 : 1;
    int state[3] = {kOffsetUntouched, kOffsetUntouched, kOffsetUntouched};
    // A black clipped at the floor reads 0 however far below it lies, and near the floor
    // the reading jumps from pass to pass, so a one-way climb from there can overshoot the
    // upper bound. A channel that starts clipped may therefore turn back, a few times at
    // most so that the search still ends. A black that never clipped searches one way.
    int turnsLeft[3] = {0, 0, 0};
    for (int pass = 0; pass < 64; ++pass) {
        if (!d.ResetPulse() || !CalibrationMeasure(buffer, lines)) return kOffsetMeasureFailed;
        bool changed = false;
        for (uint32_t c = 0; c < 3; ++c) {
            const BlackJudgement j = JudgeBlack(buffer, lines, d.m_Layout.nScannedBPL, columns, step,
                                                colour ? c : 0, lampOff, highLimit);
            if (pass == 0 && j.tooLow) turnsLeft[c] = kClippedBlackTurns;
            TurnIfOvershot(state[c], turnsLeft[c], j);
            changed |= AdjustOffsetCode(d.m_Registers[kRegAdcOffset + c], state[c], j.tooHigh, j.tooLow);
        }
        if (!changed) return kOffsetConverged;
        if (!d.WriteRegisters(kRegAdcOffset, 3)) return kOffsetWriteFailed;
    }
    return kOffsetUnconverged;
}

int AdcCalibration::CalibrateAdcOffset(uint8_t* buffer, int lines, int step) {
    CLM9831& d = m_Device;
    d.Log("CLM9831::CalibrateAdcOffset");
    if (d.SettingInt("Calibration", "Line_BlackCalibration_On", 1) == 0) return 1;
    if (lines <= 0 || d.m_Layout.nScannedPPL == 0) return 0;
    const uint32_t n = static_cast<uint32_t>(lines);

    // About 16 sensor pixels of the optically black start of the line, at least 5, and
    // never more than the line holds.
    const double perPixel = 16.0 / d.m_Layout.dHDiv;
    uint32_t columns =
        static_cast<uint32_t>(std::max(5.0, std::min(perPixel, static_cast<double>(d.m_Layout.nScannedPPL))));
    columns = std::min(columns, d.m_Layout.nScannedPPL);

    // The scan's window and pause limit come back whichever way the step ends.
    ShadowRestore restore(d.m_Registers,
                          {kRegActivePixelStart, kRegActivePixelStart + 1, kRegDataPixelStart,
                           kRegDataPixelStart + 1, kRegDataPixelEnd, kRegDataPixelEnd + 1, kRegPauseLimit});
    // Same window width, but starting at the sensor's first (optically black) pixel.
    const unsigned dps = d.Shadow16(kRegDataPixelStart);
    const unsigned dpe = d.Shadow16(kRegDataPixelEnd);
    d.SetShadow16(kRegActivePixelStart, 0);
    d.SetShadow16(kRegDataPixelEnd, (dpe - dps) & 0xFFFF);
    d.SetShadow16(kRegDataPixelStart, 0);
    for (int c = 0; c < 3; ++c) d.m_Registers[kRegAdcOffset + c] = kAdcOffsetZero;
    if (step == 1) {
        for (int c = 0; c < 3; ++c) d.m_Registers[kRegAdcGain + c] = kAdcGainLowest;
    }
    PrepareCalibrationScan(n);
    if (!d.WriteRegisters(kScanBlockFirst, kScanBlockCount)) return 0;
    const OffsetResult result = OffsetPasses(buffer, n, columns, false, 0.5);
    if (result == kOffsetWriteFailed) return 0;
    for (int c = 0; c < 3; ++c)
        d.WriteSettingInt("Calibration", kOffsetKeys[c], d.m_Registers[kRegAdcOffset + c]);
    return result == kOffsetConverged ? 1 : 0;
}

namespace {

// The brightest column mean of each channel over n lines of `ppl` pixels, `bpl` bytes
// apart (a grey line serves all three channels).
void BrightestMeans(const uint8_t* buffer, uint32_t n, uint32_t ppl, uint32_t bpl, bool colour,
                    int brightest[3]) {
    const uint32_t stride = colour ? 3 : 1;
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t channel = colour ? c : 0;
        for (uint32_t j = 0; j < ppl; ++j) {
            uint32_t sum = 0;
            const uint8_t* p = buffer + static_cast<size_t>(j) * stride + channel;
            for (uint32_t k = 0; k < n; ++k, p += bpl) sum += *p;
            const int mean = static_cast<int>(static_cast<float>(sum) / static_cast<float>(n));
            brightest[c] = std::max(brightest[c], mean);
        }
    }
}

}  // namespace

int AdcCalibration::CalibrateAdcGain(uint8_t* buffer, int lines, const int32_t targets[3], int step) {
    CLM9831& d = m_Device;
    d.Log("CLM9831::CalibrateAdcGain()");
    if (d.SettingInt("Calibration", "Line_WhiteCalibration_On", 1) == 0) return 1;
    if (lines <= 0 || d.m_Layout.nScannedPPL == 0) return 0;
    const uint32_t n = static_cast<uint32_t>(lines);
    ShadowRestore restore(d.m_Registers, {kRegPauseLimit});
    d.SetLamp(1, 0);
    if (step == 1) {
        for (int c = 0; c < 3; ++c) d.m_Registers[kRegAdcOffset + c] = kAdcOffsetZero;
    }
    for (int c = 0; c < 3; ++c) d.m_Registers[kRegAdcGain + c] = kAdcGainLowest;  // measured at gain 0.93
    PrepareCalibrationScan(n);
    if (!d.WriteRegisters(kScanBlockFirst, kScanBlockCount)) return 0;
    d.SettleLamp();
    if (!d.ResetPulse() || !CalibrationMeasure(buffer, n)) return 0;

    int brightest[3] = {0, 0, 0};
    BrightestMeans(buffer, n, d.m_Layout.nScannedPPL, d.m_Layout.nScannedBPL,
                   d.m_ScanParam.nColorMode == kScanColor, brightest);

    const double factor = d.SettingDouble("Calibration", "adc_gain_target_factor", "0.98");
    const double lo = d.SettingInt("Scanner caps", "LampFacMin", 1) * 0.01;
    const double hi = d.SettingInt("Scanner caps", "LampFacMax", 1) * 0.01;
    const double ratio = static_cast<double>(brightest[0]) / brightest[2];
    d.m_Carriage.SetLampId((lo <= ratio && ratio <= hi) ? 2 : 1);
    d.LogF("LampID = %i (ADCgain: RGB= %i\t%i\t%i\t R/B=%10.4f)", d.m_Carriage.LampId(), brightest[0],
           brightest[1], brightest[2], ratio);

    for (int c = 0; c < 3; ++c) {
        const double target = targets[c] * factor / 64;
        const double g = target * 0.93 / (brightest[c] == 0 ? 1 : brightest[c]);
        d.m_Registers[kRegAdcGain + c] = GainCodeFor(g);
    }
    if (!d.WriteRegisters(kRegAdcGain, 3)) return 0;
    for (int c = 0; c < 3; ++c)
        d.WriteSettingInt("Calibration", kGainKeys[c], d.m_Registers[kRegAdcGain + c]);
    return 1;
}

// The setting's sign picks the method: 0 skips the step with success, a positive value repeats
// CalibrateAdcOffset, and a negative one measures with the lamps off. The size of a negative value
// is the wait passed to Sleep after the lamps are back on.
int AdcCalibration::CalibrateAdcOffset2(uint8_t* buffer, int lines, int step) {
    CLM9831& d = m_Device;
    d.Log("CLM9831::CalibrateAdcOffset2()");
    const auto mode = static_cast<int16_t>(d.SettingInt("Calibration", "Line_BlackCalibration2_On", 0));
    if (mode == 0) return 1;
    if (mode > 0) return CalibrateAdcOffset(buffer, lines, step);
    if (lines <= 0 || d.m_Layout.nScannedPPL == 0) return 0;
    const uint32_t n = static_cast<uint32_t>(lines);

    // Lamps off: the whole line is black, so every column tells the black level.
    for (int c = 0; c < 3; ++c) d.m_Registers[kRegAdcOffset + c] = kAdcOffsetZero;
    if (step == 1) {
        for (int c = 0; c < 3; ++c) d.m_Registers[kRegAdcGain + c] = kAdcGainLowest;
    }
    d.SetLamp(0, 0);
    // Starting as a failure makes a refused register write below end in 0, while the lamps are
    // still switched on again.
    OffsetResult result = kOffsetMeasureFailed;
    {
        // The inner block ends this restore before the lamps are switched back on.
        ShadowRestore restore(d.m_Registers, {kRegPauseLimit});
        PrepareCalibrationScan(n);
        const double highLimit = d.m_Layout.dHDiv > 2 ? 1.0 : 0.5;
        if (d.WriteRegisters(kScanBlockFirst, kScanBlockCount)) {
            result = OffsetPasses(buffer, n, d.m_Layout.nScannedPPL, true, highLimit);
            if (result == kOffsetWriteFailed) return 0;
        }
    }
    const int lampsOn = d.SetLampNow(1, 1);
    platform::CurrentClock().Sleep(static_cast<uint32_t>(std::abs(static_cast<int>(mode))));
    for (int c = 0; c < 3; ++c)
        d.WriteSettingInt("Calibration", kOffsetKeys[c], d.m_Registers[kRegAdcOffset + c]);
    return result == kOffsetConverged && lampsOn ? 1 : 0;
}

int AdcCalibration::CalibrateAll() {
    CLM9831& d = m_Device;
    int32_t targets[3] = {
        d.SettingInt("Calibration", "red_target", 16000),
        d.SettingInt("Calibration", "green_target", 16000),
        d.SettingInt("Calibration", "blue_target", 16000),
    };
    // Heights from broken settings are kept to what a calibration strip can be.
    const int white = std::clamp(d.SettingInt("Calibration", "Calibration_Height", 40), 0, 4096);
    const int black = std::clamp(d.SettingInt("Calibration", "Calibration_Black_Height", 40), 0, 4096);

    const uint32_t ppl = d.m_Layout.nScannedPPL;
    const uint32_t bpl = d.m_Layout.nScannedBPL;
    if (ppl == 0 || bpl == 0 || !d.PixelTablesFit()) {
        d.Log("CLM9831::CalibrateAll, scan line does not fit the calibration tables");
        return 0;
    }
    // Scratch lines: the analogue steps read 10 lines one line in, the pixel steps
    // their black and white heights three lines in. Sized for the largest of them
    // and never smaller than the scratch image the steps were laid out for.
    const uint64_t height = (static_cast<uint64_t>(white) + black + 21) * 3;
    const uint64_t padded = (ppl + 3) / 4 * 4;
    const uint64_t shadingLines = ShadingLines(static_cast<uint32_t>(white), d.m_Layout.nActualYRes);
    const uint64_t need =
        std::max({uint64_t{ppl} + 10ull * bpl, 3ull * ppl + static_cast<uint64_t>(black) * bpl,
                  3ull * ppl + shadingLines * bpl});
    const uint64_t bytes = std::max(2 * height * padded, need);
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[bytes]);
    if (!scratch) return 0;
    std::memset(scratch.get(), 0xFF, bytes);
    uint8_t* p = scratch.get();

    // Identity from 12-bit samples to 8-bit data while measuring.
    if (!d.SendGammaTables(d.m_ScanParam.nColorMode, 0, 1, 0, 0, 0, 1.0)) return 0;
    // Every calibration scan starts at step 0; the scan's own start comes back after.
    ShadowRestore restore(d.m_Registers, {kRegStartOfScan, kRegStartOfScan + 1});
    ReportProgress("calibrate", 0.0);
    // A cancel is looked at between the steps: each step leaves the chip as a scan may
    // start from, and the carriage where the caller sends it home from.
    auto going = [&d] {
        if (!CancelRequested()) return true;
        d.Log("CLM9831::CalibrateAll, cancelled");
        return false;
    };
    const bool analogue = CalibrateAdcOffset(p + ppl, 10, 1) && going() &&
                          CalibrateAdcGain(p, 10, targets, 2) && going() &&
                          CalibrateAdcOffset2(p + ppl, 10, 3) && going();
    if (!analogue) return 0;
    ReportProgress("calibrate", 0.4);
    if (!d.CalibrateOffset(p + 3 * ppl, black) || !going()) return 0;
    ReportProgress("calibrate", 0.6);
    if (!d.CalibrateShading(p + 3 * ppl, white, targets)) return 0;
    ReportProgress("calibrate", 1.0);
    return 1;
}

// ---- the device object's calibration operations ----

int CLM9831::CalibrateAll() { return m_AdcCalibration.CalibrateAll(); }

int CLM9831::CalibrateAdcOffset(uint8_t* buffer, int lines, int step) {
    return m_AdcCalibration.CalibrateAdcOffset(buffer, lines, step);
}

int CLM9831::CalibrateAdcGain(uint8_t* buffer, int lines, const int32_t targets[3], int step) {
    return m_AdcCalibration.CalibrateAdcGain(buffer, lines, targets, step);
}

int CLM9831::CalibrationMeasure(uint8_t* buffer, uint32_t lines, int returnHome) {
    return m_AdcCalibration.CalibrationMeasure(buffer, lines, returnHome);
}

namespace {

// Three planes per line. A grey line has one sample per pixel, which stands for all three
// planes (reading it as red-green-blue triples would run past the line).
void SplitPlanes(uint8_t* out, const uint8_t* raw, uint32_t lines, uint32_t ppl, uint32_t bpl, bool colour) {
    for (uint32_t k = 0; k < lines; ++k) {
        const uint8_t* line = raw + static_cast<size_t>(k) * bpl;
        uint8_t* plane = out + static_cast<size_t>(k) * 3 * ppl;
        for (uint32_t i = 0; i < ppl; ++i) {
            plane[i] = line[colour ? 3 * i : i];
            plane[ppl + i] = line[colour ? 3 * i + 1 : i];
            plane[2 * ppl + i] = line[colour ? 3 * i + 2 : i];
        }
    }
}

}  // namespace

int16_t CLM9831::WaveTest(uint8_t* out, SHScanParam* param, int lines) {
    const auto n = static_cast<int16_t>(lines);
    if (out == nullptr || param == nullptr || n <= 0) return 0;
    m_nScanState = kScanStateScanning;
    CDib image;
    if (!CalcScanInfo(param, &image, 1)) return 0;
    const uint32_t ppl = m_Layout.nScannedPPL;
    const uint32_t bpl = m_Layout.nScannedBPL;
    if (ppl == 0 || bpl == 0) return 0;

    m_Registers[kRegMotorControl] &= static_cast<uint8_t>(~kMotorOn);
    SetShadow16(kRegStartOfScan, 0);
    m_Registers[kRegStepsToReverse] = 0;
    m_Registers[kRegPauseLimit] = CalibrationPauseLimit(static_cast<uint32_t>(n), bpl, m_nRamSize);
    if (!ResetPulse() || !WriteRegisters(kScanBlockFirst, kScanBlockCount)) return 0;
    if (!SendGammaTables(0, 128, 3, 0, 0, 0, 0)) return 0;

    const uint32_t want = static_cast<uint32_t>(n) * bpl;
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[want]);
    if (!raw) return 0;
    if (!StartScan(0)) return 0;
    uint32_t count = want;
    if (!DataAvailable() || !ReadData(raw.get(), count)) {
        StopScan();
        return 0;
    }
    if (!StopScan()) return 0;

    SplitPlanes(out, raw.get(), count / bpl, ppl, bpl,
                m_ScanParam.nColorMode == kScanColor && bpl >= 3 * ppl);
    return static_cast<int16_t>(count - 2);
}

}  // namespace lumikit::engine
