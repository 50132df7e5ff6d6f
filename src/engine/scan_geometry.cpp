// Scan geometry and timing: from the caller's area, resolution and mode to the
// LM9831's window, line length, step size, clock divider and pause limit.
#include "engine/scan_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace lumikit::engine {

using namespace chip;

namespace {

// Next lower and next higher multiple of 0.5: the MCLK divider moves in half steps.
double Down(double x) { return std::floor(2 * x) / 2; }
double Up(double x) { return std::ceil(2 * x) / 2; }

// Truncation toward zero into an integer type, saturating instead of overflowing
// (and 0 for a value that is not a number), so bad settings cannot cause undefined
// conversions.
template <class T>
T Trunc(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

}  // namespace

int16_t ChooseXResolution(int r, bool can50, bool can100, bool can200, bool can400) {
    if (can50 && r <= 50) return 50;
    if (r <= 75) return 75;
    if (can100 && r <= 100) return 100;
    if (r <= 150) return 150;
    if (can200 && r <= 200) return 200;
    if (r <= 300) return 300;
    if (can400 && r <= 400) return 400;
    return 600;
}

int16_t ChooseYResolution(int r, int yOverride) {
    if (yOverride >= 1) return static_cast<int16_t>(yOverride);
    for (int y : {50, 75, 100, 150, 200, 300, 400, 600})
        if (y >= r) return static_cast<int16_t>(y);
    return static_cast<int16_t>(std::min(r, 2400) / 100 * 100);
}

bool MakeScanParam(const SHScanParam& request, bool lineArtAsGray, const ScannerFacts& facts, ScanParam& p,
                   int& depth) {
    // Settings that every computation divides by: a model without them cannot scan.
    if (facts.nOpticalRes == 0 || facts.nMotorStepsPerInch == 0 || facts.nRamSize == 0 ||
        facts.nCrystalFreq <= 0 || !(facts.dMaxScanSpeed > 0))
        return false;

    p = ScanParam{};
    p.bFilm = request.nAttachment >= 2 && request.nAttachment <= 4 ? 1 : 0;
    if (request.nScanMode == 1 || (request.nScanMode == 2 && lineArtAsGray)) {
        p.nColorMode = kScanGray;
        p.nBits = 8;
        depth = 8;
    } else if (request.nScanMode == 2) {
        p.nColorMode = kScanLineArt;
        p.nBits = 1;
        depth = 1;
    } else {
        p.nColorMode = kScanColor;
        p.nBits = 8;
        depth = 24;
    }

    const int r = request.nResolution;
    if (r <= 0) return false;  // no resolution to choose a divider for
    p.nXRes = ChooseXResolution(r, facts.bCanH50, facts.bCanH100, facts.bCanH200, facts.bCanH400);
    p.nYRes = ChooseYResolution(r, facts.nYResolution);

    const double left = request.fLeft, top = request.fTop;
    const double right = request.fRight, bottom = request.fBottom;
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom))
        return false;
    p.dLeft = left;
    if (top >= 0) {
        p.dTop = top;
        p.bTopValid = 1;
    } else {
        p.dTop = 0;
        p.bTopValid = 0;
    }
    // The area's size at the scan's resolution, to the nearest pixel and line: the area
    // comes in single-precision inches (25.4 mm at 300 dpi is 299.99998 pixels of them),
    // and a user reckons an inch at 300 dpi as 300 pixels.
    const double pixels = std::round(std::max(0.0, (right - left) * p.nXRes));
    const double lines = std::round(std::max(0.0, (bottom - top) * p.nYRes));
    // An empty area, one wider than the pixel correction tables, or one that leaves the
    // bed (left of the sensor's first pixel, below the end of the carriage travel) is
    // refused rather than set up with wrapped register values.
    if (pixels < 1 || pixels > kMaxScanPixels || lines < 1) return false;
    if (std::trunc(facts.nOpticalRes * left) + facts.nXStart < 0) return false;
    // A hair of slack for an area computed in single precision from the window.
    const double bed = facts.dScannerLength + 0.01;
    if (top > bed || bottom > bed) return false;
    p.nPixels = static_cast<int32_t>(pixels);
    p.nLines = static_cast<int32_t>(lines);

    p.nGrayChannel = request.nImgChannel == 1 ? 0 : request.nImgChannel == 3 ? 2 : 1;
    p.nThreshold = request.nThreshold;
    p.bLampOn = request.bLampOn;
    p.bMotorOn = request.bMotorOn;
    return true;
}

uint32_t PauseLimitKb(uint16_t ramKb, uint32_t scannedBPL, uint8_t stepsToReverse, uint8_t extraLines,
                      uint32_t totalBytes) {
    // Signed arithmetic: a small memory must give the 2 KB floor, not a wrapped limit.
    const int64_t ram = ramKb;
    int64_t limit = ram - scannedBPL / 1024 - 217;
    if (stepsToReverse == 0) limit -= ((extraLines & kExtraLinesMask) * int64_t{scannedBPL} + 1023) / 1024;
    const int64_t t = totalBytes / 1024;
    limit = std::min(limit, t);
    if (limit <= 2) limit = 2;
    return static_cast<uint32_t>(limit);
}

uint8_t PauseLimitRegister(uint32_t limitKb, uint16_t ramKb) {
    return static_cast<uint8_t>(int64_t{limitKb} * 512 / (2 * std::max<int64_t>(ramKb, 1)));
}

ScanGeometry::ScanGeometry(const ScannerFacts& facts, const TimingSettings& timing,
                           const uint8_t (&shadow)[kRegisterCount], LogSink log)
    : m_Facts(facts), m_Timing(timing), m_shadow(shadow), m_log(std::move(log)) {}

void ScanGeometry::LogF(const char* format, ...) {
    if (!m_log) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_log(text);
}

bool ScanGeometry::Place(const ScanParam& p, bool scanning) {
    m_Param = p;
    m_bScanning = scanning;
    ScanLayout& l = m_Layout;

    l.dHDiv = HorizontalDivider(m_Facts.nOpticalRes, p.nXRes);
    static const double kDividers[] = {1, 1.5, 2, 3, 4, 6, 8, 12};
    for (int code = 0; code < 8; ++code)
        if (l.dHDiv == kDividers[code]) m_Patch.Set(kRegDataMode, static_cast<uint8_t>(code));
    LogF("ComputeHDPIDivider(): HDiv = %f", l.dHDiv);

    SetMode();

    l.nDesiredYRes = l.nActualYRes = static_cast<uint16_t>(p.nYRes);
    l.nDesiredPPL = static_cast<uint32_t>(p.nPixels);
    l.nDesiredNOL = static_cast<uint32_t>(p.nLines);
    l.nDesiredBPL = (l.nDesiredPPL * l.nColorMode + l.nPixelPacking - 1) / l.nPixelPacking;

    LogF("PixelPacking  = %d", l.nPixelPacking);
    LogF("ColorMode     = %d", l.nColorMode);
    LogF("LineRateColor = %d", l.nLineRateColor);
    LogF("actual YRes = %d", l.nActualYRes);
    LogF("desired YRes = %d", l.nDesiredYRes);
    LogF("desired PPL  = %d", l.nDesiredPPL);
    LogF("desired NOL  = %d", l.nDesiredNOL);
    LogF("desired BPL  = %d", l.nDesiredBPL);

    // Channel A is the reflective lamp, channel B the transparency lamp.
    l.nLampA = p.bLampOn && !p.bFilm ? 1 : 0;
    l.nLampB = p.bLampOn && p.bFilm ? 1 : 0;

    for (int i = 0; i < kSensorTimingCount; ++i) m_Patch.Set(kRegSensorTiming + i, m_Timing.nSensorTiming[i]);
    // A window that cannot be placed on the sensor is the one way a placement fails.
    if (!CompScanRect()) return false;

    l.nITA = 0;
    m_Patch.Set(kRegIntegrationAdjust, 0);
    m_Patch.Set(kRegMemoryConfig,
                static_cast<uint8_t>(kMemoryNoCorrection | (m_Facts.nRamSize == 2048 ? kMemoryRam2048 : 0)));
    LogF("ITA = %d", l.nITA);

    ComputeLineLength();
    ComputeStepSize();
    ComputeDPD();
    return true;
}

void ScanGeometry::SetMode() {
    ScanLayout& l = m_Layout;
    uint8_t dataMode = Shadow(kRegDataMode);
    // Colour and grey deliver 8-bit samples; line art packs eight pixels in a byte.
    if (m_Param.nColorMode == kScanColor || m_Param.nColorMode == kScanGray) {
        l.nPixelPacking = 1;
        dataMode |= kDataModeByteSamples;
        if (m_Param.nBits > 8) dataMode |= kDataModeWideSamples;
    } else {
        l.nPixelPacking = 8;
    }
    const bool colour = m_Param.nColorMode == kScanColor;
    uint8_t colorMode = colour ? kColorModePixelRate : kColorModeOneChannel;
    l.nColorMode = colour ? 3 : 1;
    colorMode |= static_cast<uint8_t>(m_Param.nGrayChannel << kColorModeGrayShift);
    m_Patch.Set(kRegDataMode, dataMode);
    m_Patch.Set(kRegColorMode, colorMode);
    const int rateMode = colorMode & kColorModeMask;
    l.nLineRateColor =
        rateMode == kColorModeLineRate || rateMode == (kColorModeOneChannel | kColorModeLineRate) ? 3 : 1;
}

bool ScanGeometry::CompScanRect() {
    ScanLayout& l = m_Layout;
    const ScanParam& p = m_Param;
    const uint32_t O = m_Facts.nOpticalRes;
    const int64_t start = static_cast<int64_t>(std::trunc(O * p.dLeft)) + m_Facts.nXStart;
    if (start < 0) return false;
    uint32_t dps = static_cast<uint32_t>(start);
    uint32_t dpe = dps;
    const uint32_t want = static_cast<uint32_t>(p.nPixels);
    // The chip delivers whole 16-bit words per line, so the window may need a few
    // more sensor pixels than asked for; a handful of tries always reaches it.
    bool reached = false;
    for (uint32_t k = 0; k < 64 && !reached; ++k) {
        dpe = dps + (k + want) * O / static_cast<uint32_t>(p.nXRes);
        uint32_t ppl = Trunc<uint32_t>((dpe - dps) / l.dHDiv);
        uint32_t bpl = (static_cast<uint32_t>(p.nBits) * l.nColorMode * ppl) / 16 * 2;
        if (p.nColorMode == kScanColor) {
            ppl = bpl / 3;
            bpl = 3 * ppl;
        } else if (p.nColorMode == kScanGray) {
            ppl = bpl;
        } else {
            ppl = 8 * bpl;
        }
        l.nScannedPPL = ppl;
        l.nScannedBPL = bpl;
        reached = ppl >= want;
    }
    if (!reached) return false;
    l.nScannedBPL += 2;

    // The window slides left to stay 20 pixels inside the sensor; one wider than that
    // cannot be scanned at all.
    const int64_t limit = static_cast<int64_t>(m_Facts.nTotalPixels) - 20;
    if (static_cast<int64_t>(dpe) > limit) {
        const int64_t width = dpe - dps;
        if (width > limit) return false;
        dpe = static_cast<uint32_t>(limit);
        dps = static_cast<uint32_t>(limit - width);
    }
    if (dpe > 0xFFFF) return false;
    l.nDPS = dps;
    l.nDPE = dpe;
    m_Patch.Set16(kRegDataPixelStart, dps);
    m_Patch.Set16(kRegDataPixelEnd, dpe);

    const uint32_t S = m_Facts.nMotorStepsPerInch;
    int64_t sts = static_cast<int64_t>(std::trunc(S * p.dTop));
    if (p.bTopValid) sts += m_Facts.nYStart;
    // A grey scan starts ten optical lines early (the data path drops them again); it
    // cannot start behind the home position, so near it the lead is what is left.
    l.nGreyLeadSteps = 0;
    if (p.nColorMode == kScanGray && m_bScanning) {
        const int64_t lead = std::min<int64_t>((10 * static_cast<int64_t>(S)) / O, std::max<int64_t>(sts, 0));
        sts -= lead;
        l.nGreyLeadSteps = static_cast<uint32_t>(lead);
    }
    l.nSTS = static_cast<uint32_t>(std::clamp<int64_t>(sts, 0, 0xFFFF));
    m_Patch.Set16(kRegStartOfScan, l.nSTS);

    LogF("CompScanRect(): scanned  PPL = %d", l.nScannedPPL);
    LogF("CompScanRect(): scanned  BPL = %d", l.nScannedBPL);
    LogF("CompScanRect(): R[22,23] DPS = %d", l.nDPS);
    LogF("CompScanRect(): R[24,25] DPE = %d", l.nDPE);
    LogF("CompScanRect(): R[4A,4B] STS = %d", l.nSTS);
    return true;
}

void ScanGeometry::ComputeLineLength() {
    int m = 1;
    const uint8_t sensorMode = Shadow(kRegSensorMode);
    if ((sensorMode & kSensorModePixelRateMask) != 0) {
        m = ((sensorMode >> kSensorModeMultiplierShift) & 3) + 2;
        if (m == 5) m = 6;
    }
    const int g = (Shadow(kRegSensorConfig) >> kSensorCisTrShift) & 3;
    const int d = (Shadow(kRegSignalEnable) >> kSignalTwoTrPulsesShift) & 1;
    const uint8_t tr = Shadow(kRegTrPulse);
    int f;
    if (g == 0)
        f = ((tr & kTrPulseDurationMask) + 2 * (tr >> kTrGuardbandShift) + 1) * (d + 1);
    else if (g == 2)
        f = 3;
    else
        f = 1;
    int64_t ll = static_cast<int64_t>(m_Facts.nTotalPixels) + m * (f - d + 3);
    if (g == 0) ll += 1;
    m_Layout.nLL = static_cast<uint16_t>(ll);
    LogF("ComputeLineLength(): LL = %d", m_Layout.nLL);
}

void ScanGeometry::ComputeStepSize() {
    ScanLayout& l = m_Layout;
    const uint64_t ss = uint64_t{static_cast<uint32_t>(l.nLL)} * l.nLineRateColor *
                        static_cast<uint32_t>(std::max<int>(m_Param.nYRes, 0)) /
                        (uint64_t{m_Facts.nMotorStepsPerInch} * 4);
    l.nSS = static_cast<uint32_t>(std::clamp<uint64_t>(ss, 2, 0xFFFF));
    m_Patch.Set16(kRegScanStepSize, l.nSS);
    LogF("ComputeStepSize(): R[46,47] SS = %d", l.nSS);
    UpdateAchievedResolution();
}

// Pixel periods from one line to the next: the line length, three times over when the
// chip scans a line per colour, stretched by the integration-time adjustment.
double ScanGeometry::LinePeriodTicks() const {
    const ScanLayout& l = m_Layout;
    const double t = static_cast<double>(static_cast<uint32_t>(l.nLL)) * l.nLineRateColor;
    return l.nITA != 0 ? t * (l.nITA + 1) / l.nITA : t;
}

// The motor steps every 4 x SS pixel periods, so a line moves the carriage by the line
// period over that many steps. The step size is a whole number, so this is rarely the
// resolution asked for; the data path resamples from it.
void ScanGeometry::UpdateAchievedResolution() {
    ScanLayout& l = m_Layout;
    const double period = LinePeriodTicks();
    l.dActualYRes = period > 0 ? m_Facts.nMotorStepsPerInch * 4.0 * l.nSS / period : 0;
}

// The restart delay after a pause: the chip waits this many pixel periods after a line
// boundary, then runs back up to where it stopped (the accelerating steps count four and
// two step periods each). The delay makes the carriage arrive there on a line boundary,
// so the lines go on as if it had never stopped. A stretched line may last a fraction
// of a pixel period more than a whole number; the delay is rounded down so that the
// carriage arrives that fraction early rather than a whole line late.
void ScanGeometry::ComputeDPD() {
    const ScanLayout& l = m_Layout;
    uint32_t dpd = 0;
    const double t = LinePeriodTicks();
    if (t > 0) {
        const uint8_t reverse = Shadow(kRegStepsToReverse);
        const uint8_t accel = Shadow(kRegAcceleration);
        const uint32_t n = (reverse & kStepsToReverseMask) + 2 * ((accel >> kAccel50Shift) & 3) +
                           4 * ((accel >> kAccel25Shift) & 3);
        const double run = static_cast<double>(uint64_t{n} * l.nSS * 4);
        double delay = std::floor(t - std::fmod(run, t) + 1e-9);
        if (delay < 1) delay = std::floor(2 * t - std::fmod(run, t) + 1e-9);  // never no delay at all
        dpd = static_cast<uint32_t>(std::min(delay, 65535.0));
    }
    m_Patch.Set16(kRegDataPixelDelay, dpd & 0xFFFF);
    LogF("ComputeDPD(): R[52,53] DPD = %d", dpd);
}

namespace {
constexpr double kChipMemoryPixelsPerSec = 1e6;
}  // namespace

// Lines that come faster than the bus takes them away fill the chip's memory, and every
// pause costs a reverse and a run-up. Three things make a line longer: the extra line
// time (0x19 = n adds one n-th of the integration to the line and nothing to the
// exposure: the integration ends at the transfer, the extra time only delays the next
// line; n at least 1, so a line of twice the integration at most), the clock's divider
// in half steps, and pixel periods added at the line's end (0x20: the sensor is clocked
// on past its last pixel). The last two lengthen the integration too, which the lamp's
// duty then gives back (see LampDuty), up to the longest integration the low-lamp
// setting allows. Where the line is shorter than its bytes take on the bus, or where the
// clock was slowed for the bus (its half steps overshoot the bus's pace, by up to a
// third), the line is made as long as the bus needs and no longer: of the lines that
// keep up, the shortest, and of those about as short, the one whose exposure the duty
// keeps best, then the one with the fewest added periods. The step size follows the
// line, so the resolution stays as it was. A bus no line keeps up with is left to the
// pauses.
namespace {

struct LineChoice {
    double mclk = 0;
    int ita = 0;
    uint32_t extra = 0;      // pixel periods added at the line's end
    double line = 0;         // s
    double integration = 0;  // s
    double drift = 0;        // how far the duty cannot keep the exposure (log ratio)
};

// Whether `a` is the better line: plainly shorter, or as short and closer in exposure,
// or as close with fewer added periods.
bool Better(const LineChoice& a, const LineChoice& b) {
    if (b.line == 0) return true;
    if (a.line < 0.998 * b.line) return true;
    if (a.line > 1.002 * b.line) return false;
    if (std::fabs(a.drift - b.drift) > 1e-3) return a.drift < b.drift;
    return a.extra < b.extra;
}

// What a line must do and may take: the time it must last (s), the sensor's periods, one
// period at the clock tried (s), the most periods to add, the longest integration (s).
struct LineNeed {
    double need, ll, perTick, mostExtra, longest;
};

// The lines one clock offers: for each extra line time, the periods that make the line
// keep up; the better of them replaces `best`. `drift` tells how far the lamp's duty
// cannot keep the exposure at an integration.
template <class Drift>
void OfferLines(const LineNeed& n, double mclk, const Drift& drift, LineChoice& best) {
    for (int ita = 0; ita <= 255; ++ita) {
        const double factor = ita == 0 ? 1.0 : (ita + 1.0) / ita;
        const double extra = std::max(0.0, std::ceil(n.need / factor / n.perTick - n.ll - 1e-9));
        if (extra > n.mostExtra) continue;
        LineChoice c;
        c.mclk = mclk;
        c.ita = ita;
        c.extra = static_cast<uint32_t>(extra);
        c.integration = (n.ll + extra) * n.perTick;
        if (c.integration > n.longest + 1e-9 && extra > 0) continue;
        c.line = c.integration * factor;
        c.drift = drift(c.integration);
        if (Better(c, best)) best = c;
    }
}

}  // namespace

void ScanGeometry::FitLineToBus(int32_t transferRate, double minMclk, double maxMclk, bool busSetTheClock,
                                bool mayAddPeriods) {
    ScanLayout& l = m_Layout;
    if (!m_Timing.bFitLineToBus || transferRate <= 0 || l.nScannedBPL == 0 || l.nLL == 0) return;
    // A little headroom: a scan's reads are not all full, and the step size is rounded.
    const double need = 1.01 * l.nScannedBPL / static_cast<double>(transferRate);
    const double ll = static_cast<uint32_t>(l.nLL);
    const double tickPerMclk = 8.0 * l.nColorMode * l.nLineRateColor / m_Facts.nCrystalFreq;
    const double chosen = LinePeriodTicks() * l.dMCLK * tickPerMclk / l.nLineRateColor;
    // A line that keeps up with the bus stays, unless its clock was slowed for the bus.
    if (chosen >= need && !busSetTheClock) return;

    const double reference = ll * l.dMCLK * tickPerMclk;  // the integration chosen so far
    const double longest = m_Timing.nMaxIntegrationTimeLowLamp / 1000.0;
    // Added periods stay well inside the lamp's window of the line and the register.
    // (None where the step size was set for the motor's top speed: it follows the clock then.)
    const double mostExtra =
        mayAddPeriods ? std::max(0.0, std::min<double>(m_Facts.nTotalPixels / 2, 0x3FFF - 1 - ll)) : 0.0;
    const double kept = LampDuty(reference, reference) * reference;
    auto drift = [&](double integration) {
        return std::fabs(std::log(LampDuty(integration, reference) * integration / kept));
    };
    LineChoice best;
    for (double mclk = minMclk; mclk <= maxMclk + 1e-9; mclk += 0.5)
        OfferLines({need, ll, mclk * tickPerMclk, mostExtra, longest}, mclk, drift, best);
    if (best.line == 0 || best.line < need) return;  // a host that stalls: the pauses
    if (chosen >= need && !(best.line < chosen)) return;
    l.dMCLK = best.mclk;
    l.nITA = best.ita;
    if (best.extra > 0) {
        l.nLL = static_cast<int32_t>(ll + best.extra);
        ComputeStepSize();
    }
    LogF("ComputeMCLKDivider: line fitted to the bus, MCLK = %f, ITA = %d, LL = %d", l.dMCLK, l.nITA, l.nLL);
}

// The green lamp's PWM duty for an integration of `integration` seconds: the high-lamp
// duty while it is within the high-lamp setting's longest, else the low-lamp duty. The
// lamp's light is its duty's share of the time, and the two settings are made for that:
// the low-lamp duty over the longest low-lamp integration collects what the high-lamp
// duty collects over its own. So where the line was fitted to the bus with a longer
// integration than `reference`, the one chosen before, the duty is lowered in
// proportion, and raised for a shorter one, for the same exposure (the calibration runs
// with the same line and duty); never below the low-lamp duty, past which the lamp was
// never meant to be dimmed.
int ScanGeometry::LampDuty(double integration, double reference) const {
    auto dutyAt = [&](double t) {
        return t <= m_Timing.nMaxIntegrationTimeHighLamp / 1000.0 + 1e-12 ? m_Timing.nDutyHigh
                                                                          : m_Timing.nDutyLow;
    };
    const int duty = dutyAt(integration);
    if (std::fabs(integration - reference) <= 1e-12 || !(reference > 0) || !(integration > 0)) return duty;
    const double kept = std::round(dutyAt(reference) * reference / integration);
    const double lowest = std::min(m_Timing.nDutyLow, m_Timing.nDutyHigh);
    return static_cast<int>(std::clamp(kept, lowest, std::max(lowest, static_cast<double>(duty))));
}

void ScanGeometry::ComputeMCLKDivider(int32_t transferRate) {
    ScanLayout& l = m_Layout;
    if (m_log) m_log("CLM9831::ComputeMCLKDivider()");
    const double F = m_Facts.nCrystalFreq;
    const double S = m_Facts.nMotorStepsPerInch;
    const double VS = m_Facts.dMaxScanSpeed;
    const double cm = l.nColorMode;
    const double W = 8000.0 * cm * l.nLL;

    double lb1 = Down(F * m_Timing.nMinIntegrationTime / W);
    LogF("ComputeMCLKDivider: Min MCLK divider (LB1) = %f", lb1);
    if (!(lb1 >= 1)) lb1 = 1;
    double lb2 = Up(F / (S * cm * l.nSS * VS * 32));
    LogF("ComputeMCLKDivider: Motor MCLK divider (LB2) = %f", lb2);
    double lb = std::max(lb1, lb2);
    bool busSetTheClock = false, motorBound = false;
    // The chip stores at most 1 M pixels a second in its memory: a line must last at
    // least as long as its pixels take to store.
    const double lb3 = Up(l.nScannedPPL * F / (kChipMemoryPixelsPerSec * 8 * cm * l.nLL));
    if (lb3 > lb) lb = lb3;

    double ub1 = Down(F * m_Timing.nMaxIntegrationTimeLowLamp / W);
    LogF("ComputeMCLKDivider: Max MCLK divider (UB1) = %f", ub1);
    if (!(ub1 <= 32.5)) ub1 = 32.5;
    // The divider cannot go below 1 (its register would wrap); only nonsense
    // integration-time settings get here.
    if (!(ub1 >= 1)) ub1 = 1;

    if (lb > ub1) {
        // The motor cannot step slowly enough at this clock: run at the slowest clock
        // the lamp allows and let the resolution follow the step size it gives.
        LogF("ComputeMCLKDivider: LB2 > Max => using max MCLK divider (UB1) = %f", ub1);
        motorBound = true;
        lb = l.dMCLK = ub1;
        const uint32_t ss = Trunc<uint32_t>(F / (S * cm * VS * ub1 * 32));
        l.nSS = std::clamp<uint32_t>(ss, 2, 0xFFFF);
        m_Patch.Set16(kRegScanStepSize, l.nSS);
        const uint64_t yres = uint64_t{m_Facts.nMotorStepsPerInch} * l.nSS * 4 /
                              (uint64_t{static_cast<uint32_t>(l.nLineRateColor)} *
                               std::max<uint32_t>(static_cast<uint32_t>(l.nLL), 1));
        l.nActualYRes = static_cast<uint16_t>(std::clamp<uint64_t>(yres, 1, 0xFFFF));
    } else {
        double mclk =
            Up(l.nScannedPPL * F / (static_cast<double>(transferRate) * l.nPixelPacking * l.nLL * 8));
        LogF("ComputeMCLKDivider: Xfer MCLK divider (UB1) = %f", mclk);
        if (std::isnan(mclk)) mclk = ub1;
        busSetTheClock = mclk > lb;
        mclk = std::max(mclk, lb);
        mclk = std::min(mclk, ub1);
        l.dMCLK = mclk;
    }
    LogF("ComputeMCLKDivider: MCLK = %f, ITA= %d, SS = %d, actual Yres= %d", l.dMCLK, l.nITA, l.nSS,
         l.nActualYRes);

    // Raise the divider (or the integration-time adjustment) until the sensor gets at
    // least six master clocks per pixel.
    const double m0 = l.dMCLK;
    const int i0 = l.nITA;
    int k = std::max(i0, 1);
    for (int guard = 0; guard < 1000; ++guard) {
        if (k * l.dHDiv * l.dMCLK >= 6 && (l.nITA + 1) * l.dMCLK >= (i0 + 1) * m0) break;
        if (l.nITA == 0 && l.dMCLK < ub1) {
            l.dMCLK = std::min(l.dMCLK + 0.5, ub1);
        } else {
            ++k;
            l.nITA = k;
            l.dMCLK = lb;
        }
    }
    const double tickPerMclk = 8.0 * cm * l.nLineRateColor / F;
    const int32_t settingsLL = l.nLL;
    const double unfitted = static_cast<uint32_t>(l.nLL) * l.dMCLK * tickPerMclk;  // the integration
    FitLineToBus(transferRate, lb, ub1, busSetTheClock, !motorBound);
    // The line's end: the sensor's length, or the periods the fit added behind it. A line
    // end past the sensor's length is one an earlier scan's fit left.
    const uint32_t lineEnd = static_cast<uint32_t>(m_Facts.nTotalPixels + (l.nLL - settingsLL));
    const uint32_t shadowEnd = static_cast<uint32_t>(Shadow(kRegLineEnd) << 8 | Shadow(kRegLineEnd + 1));
    if (l.nLL != settingsLL || shadowEnd > static_cast<uint32_t>(m_Facts.nTotalPixels))
        m_Patch.Set16(kRegLineEnd, lineEnd & 0xFFFF);
    m_Patch.Set(kRegMclkDivider, static_cast<uint8_t>(Trunc<int>((l.dMCLK - 1) * 2)));
    m_Patch.Set(kRegIntegrationAdjust, static_cast<uint8_t>(l.nITA));
    LogF("ComputeMCLKDivider: optimized MCLK divider =%f , ITA = %d", l.dMCLK, l.nITA);
    if (l.nITA != 0) {
        l.nSS = std::clamp<uint32_t>((l.nITA + 1) * l.nSS / l.nITA, 2, 0xFFFF);
        m_Patch.Set16(kRegScanStepSize, l.nSS);
        LogF("ComputeMCLKDivider: optimized SS (with ITA) = %d", l.nSS);
    }
    // The final step size and line period: what the motor gives and how a pause joins.
    UpdateAchievedResolution();
    ComputeDPD();

    const int duty = LampDuty(static_cast<uint32_t>(l.nLL) * l.dMCLK * tickPerMclk, unfitted);
    m_Patch.Set16(kRegGreenPwmDuty, static_cast<unsigned>(duty) & 0xFFFF);
    LogF("Green PWM duty cycle = %d", duty);
}

bool ScanGeometry::Time(int32_t transferRate) {
    ScanLayout& l = m_Layout;
    const ScanParam& p = m_Param;
    ComputeMCLKDivider(transferRate);

    const double S = m_Facts.nMotorStepsPerInch;
    const uint32_t fast =
        Trunc<uint16_t>(m_Facts.nCrystalFreq / (l.dMCLK * m_Facts.dMaxScanSpeed * S * l.nColorMode * 32));
    // The chip steps every 4 x fast-step-size pixel periods whatever the integration-time
    // adjustment (it stretches the line, not the step clock), so the step size stays as
    // computed: divided by ITA it would drive moves at ITA times the maximum speed.
    m_Patch.Set16(kRegFastStepSize, fast & 0xFFFF);

    LogF("desired YRes = %d", l.nDesiredYRes);
    LogF("actual  YRes = %d", l.nActualYRes);

    LogF("achieved YRes = %f", l.dActualYRes);

    const double e = l.ResampleStep();
    // A hair below a whole number of lines is that number: no extra line for rounding.
    l.nLinesToRead = Trunc<uint32_t>(std::ceil(l.nDesiredNOL * e - 1e-9));

    const double sep = l.AchievedYRes() * m_Timing.nLineSeparation / m_Facts.nOpticalRes;
    if (p.nColorMode == kScanColor && m_bScanning) {
        l.dColorOffset[0] = -sep;
        l.dColorOffset[1] = 0;
        l.dColorOffset[2] = sep;
        LogF("red offset = %f", l.dColorOffset[0]);
        LogF("green offset = %f", l.dColorOffset[1]);
        LogF("blue offset = %f", l.dColorOffset[2]);
        l.nLinesToRead += Trunc<uint32_t>(std::ceil(std::fabs(2 * sep)));
    } else {
        l.dColorOffset[0] = l.dColorOffset[1] = l.dColorOffset[2] = 0;
    }
    LogF("number of scanned lines = %d", l.nLinesToRead);
    const uint64_t total = uint64_t{l.nScannedBPL} * l.nLinesToRead;
    // The chip's byte counts are 32-bit; the largest real page is far below.
    if (total > std::numeric_limits<int32_t>::max()) return false;
    l.nTotalBytes = static_cast<uint32_t>(total);
    LogF("total bytes = %d", l.nTotalBytes);

    const uint32_t limit = PauseLimitKb(m_Facts.nRamSize, l.nScannedBPL, Shadow(kRegStepsToReverse),
                                        Shadow(kRegExtraLines), l.nTotalBytes);
    m_Patch.Set(kRegPauseLimit, PauseLimitRegister(limit, m_Facts.nRamSize));
    LogF("CompPauseLimit(): Pause limit = %d KB", static_cast<int>(limit));

    if (p.nColorMode != kScanColor) {
        // Grey and line art come from one colour row of the sensor: start where that
        // row sees the top of the area.
        const double v = std::fabs(sep);
        const uint32_t k = Trunc<uint32_t>(std::floor(v * S / l.AchievedYRes() + 1e-9));
        if ((p.nGrayChannel == 0 && sep < 0) || (p.nGrayChannel == 2 && sep > 0))
            l.nSTS += 2 * k;
        else if (p.nGrayChannel == 1)
            l.nSTS += k;
        l.nSTS = std::min<uint32_t>(l.nSTS, 0xFFFF);
        m_Patch.Set16(kRegStartOfScan, l.nSTS);
    }
    return true;
}

}  // namespace lumikit::engine
