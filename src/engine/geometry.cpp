// Scan geometry and timing: from the caller's area, resolution and mode to the
// LM9831's window, line length, step size, clock divider and pause limit.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "chip/lm9831_registers.h"
#include "engine/lm9831.h"
#include "imaging/line_bytes.h"
#include "lumikit/dib.h"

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
    if (v <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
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

uint32_t UnpaddedLineBytes(int depth, uint32_t w) {
    return static_cast<uint32_t>(imaging::PixelBytes(static_cast<unsigned>(depth), static_cast<long>(w)));
}

int CLM9831::LogF(const char* format, ...) {
    if (!m_bLogFile) return 0;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return Log(text);
}

int CLM9831::CalcScanInfo(SHScanParam* param, CDib* image, int lineArtAsGray) {
    if (param == nullptr) return 0;
    // The running scan's geometry is what its lines are read and recomposed with: a new
    // set-up in the middle of it would tear the lines apart.
    if (m_bScanOpen) return 0;
    // Settings that every computation divides by: a model without them cannot scan.
    if (m_nOpticalRes == 0 || m_nMotorStepsPerInch == 0 || m_nRamSize == 0 ||
        m_nCrystalFreq <= 0 || !(m_dMaxScanSpeed > 0))
        return 0;

    ScanParam p;
    p.bFilm = param->nAttachment >= 2 && param->nAttachment <= 4 ? 1 : 0;
    int depth;
    if (param->nScanMode == 1 || (param->nScanMode == 2 && lineArtAsGray)) {
        p.nColorMode = kScanGray;
        p.nBits = 8;
        depth = 8;
    } else if (param->nScanMode == 2) {
        p.nColorMode = kScanLineArt;
        p.nBits = 1;
        depth = 1;
    } else {
        p.nColorMode = kScanColor;
        p.nBits = 8;
        depth = 24;
    }

    const bool can50 = SettingInt("Scanner Can", "CanH50", 1) != 0;
    const bool can100 = SettingInt("Scanner Can", "CanH100", 1) != 0;
    const bool can200 = SettingInt("Scanner Can", "CanH200", 1) != 0;
    const bool can400 = SettingInt("Scanner Can", "CanH400", 1) != 0;
    const int r = param->nResolution;
    if (r <= 0) return 0;  // no resolution to choose a divider for
    p.nXRes = ChooseXResolution(r, can50, can100, can200, can400);
    p.nYRes = ChooseYResolution(r, m_nYResolution);

    const double left = param->fLeft, top = param->fTop;
    const double right = param->fRight, bottom = param->fBottom;
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) ||
        !std::isfinite(bottom))
        return 0;
    p.dLeft = left;
    if (top >= 0) {
        p.dTop = top;
        p.bTopValid = 1;
    } else {
        p.dTop = 0;
        p.bTopValid = 0;
    }
    const double pixels = std::max(0.0, (right - left) * p.nXRes);
    const double lines = std::max(0.0, (bottom - top) * p.nYRes);
    // An empty area, one wider than the pixel correction tables, or one that leaves the
    // bed (left of the sensor's first pixel, below the end of the carriage travel) is
    // refused rather than set up with wrapped register values.
    if (pixels < 1 || pixels > kMaxScanPixels || lines < 1) return 0;
    if (std::trunc(m_nOpticalRes * left) + m_nXStart < 0) return 0;
    // A hair of slack for an area computed in single precision from the window.
    const double bed = m_dScannerLength + 0.01;
    if (top > bed || bottom > bed) return 0;
    p.nPixels = static_cast<int32_t>(pixels);
    p.nLines = static_cast<int32_t>(lines);

    p.nGrayChannel = param->nImgChannel == 1 ? 0 : param->nImgChannel == 3 ? 2 : 1;
    p.nThreshold = param->nThreshold;
    p.bLampOn = param->bLampOn;
    p.bMotorOn = param->bMotorOn;

    m_ScanParam = p;
    if (!SetScanParam(p)) return 0;

    if (image != nullptr) {
        if (!image->NewPixelBmp(static_cast<unsigned short>(depth),
                                static_cast<long>(m_nDesiredNOL), static_cast<long>(m_nDesiredPPL),
                                static_cast<unsigned short>(p.nXRes), m_nDesiredYRes, nullptr))
            return 0;
    }
    const uint32_t unpadded = UnpaddedLineBytes(depth, m_nDesiredPPL);
    m_nLineBytes = static_cast<int32_t>(unpadded);
    m_nLineBytesAligned = static_cast<int32_t>(AlignedLineBytes(unpadded));
    return 1;
}

int CLM9831::SetScanParam(const ScanParam& p) {
    Log("CLM9831::SetScanParam()");
    ComputeHDPIDivider(p.nXRes);

    uint8_t* reg = m_Registers;
    switch (p.nColorMode) {
        case kScanColor:
            m_nPixelPacking = 1;
            reg[kRegDataMode] |= kDataModeByteSamples;
            if (p.nBits > 8) reg[kRegDataMode] |= kDataModeWideSamples;
            reg[kRegColorMode] = kColorModePixelRate;
            m_nColorMode = 3;
            break;
        case kScanGray:
            m_nPixelPacking = 1;
            reg[kRegDataMode] |= kDataModeByteSamples;
            if (p.nBits > 8) reg[kRegDataMode] |= kDataModeWideSamples;
            reg[kRegColorMode] = kColorModeOneChannel;
            m_nColorMode = 1;
            break;
        default:
            m_nPixelPacking = 8;
            reg[kRegColorMode] = kColorModeOneChannel;
            m_nColorMode = 1;
            break;
    }
    reg[kRegColorMode] |= static_cast<uint8_t>(p.nGrayChannel << kColorModeGrayShift);
    const int rateMode = reg[kRegColorMode] & kColorModeMask;
    m_nLineRateColor = rateMode == kColorModeLineRate ||
                               rateMode == (kColorModeOneChannel | kColorModeLineRate)
                           ? 3
                           : 1;

    m_nDesiredYRes = m_nActualYRes = static_cast<uint16_t>(p.nYRes);
    m_nDesiredPPL = static_cast<uint32_t>(p.nPixels);
    m_nDesiredNOL = static_cast<uint32_t>(p.nLines);
    m_nDesiredBPL = (m_nDesiredPPL * m_nColorMode + m_nPixelPacking - 1) / m_nPixelPacking;

    LogF("PixelPacking  = %d", m_nPixelPacking);
    LogF("ColorMode     = %d", m_nColorMode);
    LogF("LineRateColor = %d", m_nLineRateColor);
    LogF("actual YRes = %d", m_nActualYRes);
    LogF("desired YRes = %d", m_nDesiredYRes);
    LogF("desired PPL  = %d", m_nDesiredPPL);
    LogF("desired NOL  = %d", m_nDesiredNOL);
    LogF("desired BPL  = %d", m_nDesiredBPL);

    // Channel A is the reflective lamp, channel B the transparency lamp.
    if (!p.bLampOn)
        SetLamp(0, 0);
    else if (p.bFilm)
        SetLamp(0, 1);
    else
        SetLamp(1, 0);

    SetSensorTiming();
    // A window that cannot be placed on the sensor is the one way a setup fails.
    if (!CompScanRect(p)) return 0;

    m_nITA = 0;
    reg[kRegIntegrationAdjust] = 0;
    reg[kRegMemoryConfig] = MemoryConfig(kMemoryNoCorrection);
    LogF("ITA = %d", m_nITA);

    ComputeLineLength();
    ComputeStepSize(p.nYRes);
    ComputeDPD();

    if (p.nColorMode != m_PrevParam.nColorMode || p.nXRes != m_PrevParam.nXRes ||
        p.nYRes != m_PrevParam.nYRes || p.nPixels != m_PrevParam.nPixels ||
        p.nLines != m_PrevParam.nLines)
        ComputeTransferRate();

    ComputeMCLKDivider();

    const double S = m_nMotorStepsPerInch;
    uint32_t fast = Trunc<uint16_t>(m_nCrystalFreq /
                                    (m_dMCLK * m_dMaxScanSpeed * S * m_nColorMode * 32));
    // The chip steps every 4 x 0x48 pixel periods whatever the integration-time
    // adjustment (it stretches the line, not the step clock), so the step size stays as
    // computed: divided by ITA it would drive moves at ITA times the maximum speed.
    SetShadow16(kRegFastStepSize, fast & 0xFFFF);

    LogF("desired YRes = %d", m_nDesiredYRes);
    LogF("actual  YRes = %d", m_nActualYRes);

    const double e = static_cast<double>(m_nActualYRes) / m_nDesiredYRes;
    m_nLinesToRead = Trunc<uint32_t>(std::ceil(m_nDesiredNOL * e));

    const double sep = static_cast<double>(m_nActualYRes) *
                       SettingInt("Sensor Settings", "Line_Separation", -8) / m_nOpticalRes;
    if (p.nColorMode == kScanColor && m_nScanState == kScanStateScanning) {
        m_dColorOffset[0] = -sep;
        m_dColorOffset[1] = 0;
        m_dColorOffset[2] = sep;
        LogF("red offset = %f", m_dColorOffset[0]);
        LogF("green offset = %f", m_dColorOffset[1]);
        LogF("blue offset = %f", m_dColorOffset[2]);
        m_nLinesToRead += Trunc<uint32_t>(std::ceil(std::fabs(2 * sep)));
    } else {
        m_dColorOffset[0] = m_dColorOffset[1] = m_dColorOffset[2] = 0;
    }
    LogF("number of scanned lines = %d", m_nLinesToRead);
    const uint64_t total = uint64_t{m_nScannedBPL} * m_nLinesToRead;
    // The chip's byte counts are 32-bit; the largest real page is far below.
    if (total > std::numeric_limits<int32_t>::max()) return 0;
    m_nTotalBytes = static_cast<uint32_t>(total);
    LogF("total bytes = %d", m_nTotalBytes);

    CompPauseLimit();

    if (p.nColorMode != kScanColor) {
        // Grey and line art come from one colour row of the sensor: start where that
        // row sees the top of the area.
        const double v = std::fabs(sep);
        const uint32_t k = Trunc<uint32_t>(std::floor(v * S / m_nActualYRes));
        if ((p.nGrayChannel == 0 && sep < 0) || (p.nGrayChannel == 2 && sep > 0))
            m_nSTS += 2 * k;
        else if (p.nGrayChannel == 1)
            m_nSTS += k;
        m_nSTS = std::min<uint32_t>(m_nSTS, 0xFFFF);
        SetShadow16(kRegStartOfScan, m_nSTS);
    }

    m_PrevParam = p;
    Log("CLM9831::SetScanParam(): end");
    return 1;
}

double CLM9831::ComputeHDPIDivider(int xRes) {
    m_dHDiv = static_cast<double>(m_nOpticalRes) / xRes;
    static const double kDividers[] = {1, 1.5, 2, 3, 4, 6, 8, 12};
    for (int code = 0; code < 8; ++code)
        if (m_dHDiv == kDividers[code]) m_Registers[kRegDataMode] = static_cast<uint8_t>(code);
    LogF("ComputeHDPIDivider(): HDiv = %f", m_dHDiv);
    return m_dHDiv;
}

void CLM9831::SetSensorTiming() {
    static const char* const kLine[10] = {
        "Line_Optical_Black_Clamp_Start", "Line_Optical_Black_Clamp_End", "Line_Reset_Pulse_Start",
        "Line_Reset_Pulse_End", "Line_CP1_Pulse_Start", "Line_CP1_Pulse_End",
        "Line_CP2_Pulse_Start", "Line_CP2_Pulse_End", "Line_Reference_Sample",
        "Line_Signal_Sample"};
    static const int kLineDefault[10] = {2, 7, 0, 1, 0, 0, 0, 0, 4, 0};
    static const char* const kPixel[10] = {
        "Pixl_Optical_Black_Clamp_Start", "Pixl_Optical_Black_Clamp_End", "Pixl_Reset_Pulse_Start",
        "Pixl_Reset_Pulse_End", "Pixl_CP1_Pulse_Start", "Pixl_CP1_Pulse_End",
        "Pixl_CP2_Pulse_Start", "Pixl_CP2_Pulse_End", "Pixl_Reference_Sample",
        "Pixl_Signal_Sample"};
    static const int kPixelDefault[10] = {6, 23, 1, 2, 0, 0, 0, 0, 11, 1};
    if (m_nColorMode == 1) {
        for (int i = 0; i < kSensorTimingCount; ++i)
            m_Registers[kRegSensorTiming + i] =
                static_cast<uint8_t>(SettingInt("Line Rate Timing", kLine[i], kLineDefault[i]));
    } else if (m_nColorMode == 3) {
        for (int i = 0; i < kSensorTimingCount; ++i)
            m_Registers[kRegSensorTiming + i] =
                static_cast<uint8_t>(SettingInt("Pixel Rate Timing", kPixel[i], kPixelDefault[i]));
    }
}

bool CLM9831::CompScanRect(const ScanParam& p) {
    const uint32_t O = m_nOpticalRes;
    const int64_t start = static_cast<int64_t>(std::trunc(O * p.dLeft)) + m_nXStart;
    if (start < 0) return false;
    uint32_t dps = static_cast<uint32_t>(start);
    uint32_t dpe = dps;
    const uint32_t want = static_cast<uint32_t>(p.nPixels);
    // The chip delivers whole 16-bit words per line, so the window may need a few
    // more sensor pixels than asked for; a handful of tries always reaches it.
    bool reached = false;
    for (uint32_t k = 0; k < 64 && !reached; ++k) {
        dpe = dps + (k + want) * O / static_cast<uint32_t>(p.nXRes);
        uint32_t ppl = Trunc<uint32_t>((dpe - dps) / m_dHDiv);
        uint32_t bpl = (static_cast<uint32_t>(p.nBits) * m_nColorMode * ppl) / 16 * 2;
        if (p.nColorMode == kScanColor) {
            ppl = bpl / 3;
            bpl = 3 * ppl;
        } else if (p.nColorMode == kScanGray) {
            ppl = bpl;
        } else {
            ppl = 8 * bpl;
        }
        m_nScannedPPL = ppl;
        m_nScannedBPL = bpl;
        reached = ppl >= want;
    }
    if (!reached) return false;
    m_nScannedBPL += 2;

    // The window slides left to stay 20 pixels inside the sensor; one wider than that
    // cannot be scanned at all.
    const int64_t limit = static_cast<int64_t>(m_nTotalPixels) - 20;
    if (static_cast<int64_t>(dpe) > limit) {
        const int64_t width = dpe - dps;
        if (width > limit) return false;
        dpe = static_cast<uint32_t>(limit);
        dps = static_cast<uint32_t>(limit - width);
    }
    if (dpe > 0xFFFF) return false;
    m_nDPS = dps;
    m_nDPE = dpe;
    SetShadow16(kRegDataPixelStart, dps);
    SetShadow16(kRegDataPixelEnd, dpe);

    const uint32_t S = m_nMotorStepsPerInch;
    int64_t sts = static_cast<int64_t>(std::trunc(S * p.dTop));
    if (p.bTopValid) sts += m_nYStart;
    // A grey scan starts ten optical lines early (the data path drops them again); it
    // cannot start behind the home position, so near it the lead is what is left.
    m_nGreyLeadSteps = 0;
    if (p.nColorMode == kScanGray && m_nScanState == kScanStateScanning) {
        const int64_t lead = std::min<int64_t>((10 * static_cast<int64_t>(S)) / O,
                                               std::max<int64_t>(sts, 0));
        sts -= lead;
        m_nGreyLeadSteps = static_cast<uint32_t>(lead);
    }
    m_nSTS = static_cast<uint32_t>(std::clamp<int64_t>(sts, 0, 0xFFFF));
    SetShadow16(kRegStartOfScan, m_nSTS);

    LogF("CompScanRect(): scanned  PPL = %d", m_nScannedPPL);
    LogF("CompScanRect(): scanned  BPL = %d", m_nScannedBPL);
    LogF("CompScanRect(): R[22,23] DPS = %d", m_nDPS);
    LogF("CompScanRect(): R[24,25] DPE = %d", m_nDPE);
    LogF("CompScanRect(): R[4A,4B] STS = %d", m_nSTS);
    return true;
}

uint16_t CLM9831::ComputeLineLength() {
    const uint8_t* reg = m_Registers;
    int m = 1;
    if ((reg[kRegSensorMode] & kSensorModePixelRateMask) != 0) {
        m = ((reg[kRegSensorMode] >> kSensorModeMultiplierShift) & 3) + 2;
        if (m == 5) m = 6;
    }
    const int g = (reg[kRegSensorConfig] >> kSensorCisTrShift) & 3;
    const int d = (reg[kRegSignalEnable] >> kSignalTwoTrPulsesShift) & 1;
    int f;
    if (g == 0)
        f = ((reg[kRegTrPulse] & kTrPulseDurationMask) + 2 * (reg[kRegTrPulse] >> kTrGuardbandShift) + 1) *
            (d + 1);
    else if (g == 2)
        f = 3;
    else
        f = 1;
    int64_t ll = static_cast<int64_t>(m_nTotalPixels) + m * (f - d + 3);
    if (g == 0) ll += 1;
    m_nLL = static_cast<uint16_t>(ll);
    LogF("ComputeLineLength(): LL = %d", m_nLL);
    return static_cast<uint16_t>(m_nLL);
}

uint32_t CLM9831::ComputeStepSize(int yRes) {
    const uint64_t ss = uint64_t{static_cast<uint32_t>(m_nLL)} * m_nLineRateColor *
                        static_cast<uint32_t>(std::max(yRes, 0)) /
                        (uint64_t{m_nMotorStepsPerInch} * 4);
    m_nSS = static_cast<uint32_t>(std::clamp<uint64_t>(ss, 2, 0xFFFF));
    SetShadow16(kRegScanStepSize, m_nSS);
    LogF("ComputeStepSize(): R[46,47] SS = %d", m_nSS);
    return m_nSS;
}

uint32_t CLM9831::ComputeDPD() {
    uint32_t dpd = 0;
    if (m_nLL != 0) {
        const uint8_t reverse = m_Registers[kRegStepsToReverse];
        const uint8_t accel = m_Registers[kRegAcceleration];
        const uint32_t n = (reverse & kStepsToReverseMask) + 2 * ((accel >> kAccel50Shift) & 3) +
                           4 * ((accel >> kAccel25Shift) & 3);
        const uint32_t t = static_cast<uint32_t>(m_nLL) * m_nLineRateColor;
        dpd = t - static_cast<uint32_t>((uint64_t{n} * m_nSS * 4) % t);
    }
    SetShadow16(kRegDataPixelDelay, dpd & 0xFFFF);
    LogF("ComputeDPD(): R[52,53] DPD = %d", dpd);
    return dpd;
}

double CLM9831::ComputeMCLKDivider() {
    Log("CLM9831::ComputeMCLKDivider()");
    const double F = m_nCrystalFreq;
    const double S = m_nMotorStepsPerInch;
    const double VS = m_dMaxScanSpeed;
    const double cm = m_nColorMode;
    const double W = 8000.0 * cm * m_nLL;

    const int minIT = m_dHDiv > 2
                          ? SettingInt("Sensor Settings", "Minimum_Integration_Time_Lowres", 4)
                          : SettingInt("Sensor Settings", "Minimum_Integration_Time_Highres", 4);
    double lb1 = Down(F * minIT / W);
    LogF("ComputeMCLKDivider: Min MCLK divider (LB1) = %f", lb1);
    if (!(lb1 >= 1)) lb1 = 1;
    double lb2 = Up(F / (S * cm * m_nSS * VS * 32));
    LogF("ComputeMCLKDivider: Motor MCLK divider (LB2) = %f", lb2);
    double lb = std::max(lb1, lb2);

    const int maxIT = SettingInt("Sensor Settings", "Maximum_Integration_Time_Lowlamp", 8);
    double ub1 = Down(F * maxIT / W);
    LogF("ComputeMCLKDivider: Max MCLK divider (UB1) = %f", ub1);
    if (!(ub1 <= 32.5)) ub1 = 32.5;
    // The divider cannot go below 1 (register 0x08 would wrap); only nonsense
    // integration-time settings get here.
    if (!(ub1 >= 1)) ub1 = 1;

    if (lb > ub1) {
        // The motor cannot step slowly enough at this clock: run at the slowest clock
        // the lamp allows and let the resolution follow the step size it gives.
        LogF("ComputeMCLKDivider: LB2 > Max => using max MCLK divider (UB1) = %f", ub1);
        lb = m_dMCLK = ub1;
        const uint32_t ss = Trunc<uint32_t>(F / (S * cm * VS * ub1 * 32));
        m_nSS = std::clamp<uint32_t>(ss, 2, 0xFFFF);
        SetShadow16(kRegScanStepSize, m_nSS);
        const uint64_t yres = uint64_t{m_nMotorStepsPerInch} * m_nSS * 4 /
                              (uint64_t{static_cast<uint32_t>(m_nLineRateColor)} *
                               std::max<uint32_t>(static_cast<uint32_t>(m_nLL), 1));
        m_nActualYRes = static_cast<uint16_t>(std::clamp<uint64_t>(yres, 1, 0xFFFF));
        ComputeDPD();
    } else {
        double mclk = Up(m_nScannedPPL * F /
                         (static_cast<double>(m_nTransferRate) * m_nPixelPacking * m_nLL * 8));
        LogF("ComputeMCLKDivider: Xfer MCLK divider (UB1) = %f", mclk);
        if (std::isnan(mclk)) mclk = ub1;
        mclk = std::max(mclk, lb);
        mclk = std::min(mclk, ub1);
        m_dMCLK = mclk;
    }
    LogF("ComputeMCLKDivider: MCLK = %f, ITA= %d, SS = %d, actual Yres= %d", m_dMCLK, m_nITA,
         m_nSS, m_nActualYRes);

    // Raise the divider (or the integration-time adjustment) until the sensor gets at
    // least six master clocks per pixel.
    const double m0 = m_dMCLK;
    const int i0 = m_nITA;
    int k = std::max(i0, 1);
    for (int guard = 0; guard < 1000; ++guard) {
        if (k * m_dHDiv * m_dMCLK >= 6 && (m_nITA + 1) * m_dMCLK >= (i0 + 1) * m0) break;
        if (m_nITA == 0 && m_dMCLK < ub1) {
            m_dMCLK = std::min(m_dMCLK + 0.5, ub1);
        } else {
            ++k;
            m_nITA = k;
            m_dMCLK = lb;
        }
    }
    m_Registers[kRegMclkDivider] = static_cast<uint8_t>(Trunc<int>((m_dMCLK - 1) * 2));
    m_Registers[kRegIntegrationAdjust] = static_cast<uint8_t>(m_nITA);
    LogF("ComputeMCLKDivider: optimized MCLK divider =%f , ITA = %d", m_dMCLK, m_nITA);
    if (m_nITA != 0) {
        m_nSS = std::clamp<uint32_t>((m_nITA + 1) * m_nSS / m_nITA, 2, 0xFFFF);
        SetShadow16(kRegScanStepSize, m_nSS);
        LogF("ComputeMCLKDivider: optimized SS (with ITA) = %d", m_nSS);
    }

    const int maxITh = SettingInt("Sensor Settings", "Maximum_Integration_Time_Highlamp", 8);
    const int duty = F * maxITh / W >= m_dMCLK
                         ? SettingInt("Illumination Settings", "Green_PWM_Duty_Cycle_High", 4095)
                         : SettingInt("Illumination Settings", "Green_PWM_Duty_Cycle_Low", 4095);
    SetShadow16(kRegGreenPwmDuty, static_cast<unsigned>(duty) & 0xFFFF);
    LogF("Green PWM duty cycle = %d", duty);
    return m_dMCLK;
}

uint32_t CLM9831::CompPauseLimit() {
    // Signed arithmetic: a small memory must give the 2 KB floor, not a wrapped limit.
    const int64_t ram = m_nRamSize;
    int64_t limit = ram - m_nScannedBPL / 1024 - 217;
    if (m_Registers[kRegStepsToReverse] == 0)
        limit -= ((m_Registers[kRegExtraLines] & kExtraLinesMask) * int64_t{m_nScannedBPL} + 1023) / 1024;
    const int64_t t = m_nTotalBytes / 1024;
    limit = std::min(limit, t);
    if (limit <= 2) limit = 2;
    m_Registers[kRegPauseLimit] = static_cast<uint8_t>(limit * 512 / (2 * std::max<int64_t>(ram, 1)));
    LogF("CompPauseLimit(): Pause limit = %d KB", static_cast<int>(limit));
    return static_cast<uint32_t>(limit);
}

}  // namespace lumikit::engine
