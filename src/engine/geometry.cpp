// The device object's side of scan geometry and timing: it reads the settings the
// computation needs, runs ScanGeometry and applies what comes out to the register
// shadow and the scan's sizes (the bus rate is measured in between when needed).
#include <cstdarg>
#include <cstdio>

#include "chip/lm9831_registers.h"
#include "engine/lm9831.h"
#include "engine/scan_geometry.h"
#include "imaging/line_bytes.h"
#include "lumikit/dib.h"

namespace lumikit::engine {

using namespace chip;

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

ScannerFacts CLM9831::Facts() const {
    ScannerFacts f;
    f.nCrystalFreq = m_nCrystalFreq;
    f.nOpticalRes = m_nOpticalRes;
    f.nMotorStepsPerInch = m_nMotorStepsPerInch;
    f.dMaxScanSpeed = m_dMaxScanSpeed;
    f.dScannerLength = m_dScannerLength;
    f.nXStart = m_nXStart;
    f.nYStart = m_nYStart;
    f.nTotalPixels = m_nTotalPixels;
    f.nRamSize = m_nRamSize;
    f.nYResolution = m_nYResolution;
    return f;
}

TimingSettings CLM9831::TimingSettingsFor(const ScanParam& p) const {
    static const char* const kLine[kSensorTimingCount] = {
        "Line_Optical_Black_Clamp_Start", "Line_Optical_Black_Clamp_End",
        "Line_Reset_Pulse_Start",         "Line_Reset_Pulse_End",
        "Line_CP1_Pulse_Start",           "Line_CP1_Pulse_End",
        "Line_CP2_Pulse_Start",           "Line_CP2_Pulse_End",
        "Line_Reference_Sample",          "Line_Signal_Sample"};
    static const int kLineDefault[kSensorTimingCount] = {2, 7, 0, 1, 0, 0, 0, 0, 4, 0};
    static const char* const kPixel[kSensorTimingCount] = {
        "Pixl_Optical_Black_Clamp_Start", "Pixl_Optical_Black_Clamp_End",
        "Pixl_Reset_Pulse_Start",         "Pixl_Reset_Pulse_End",
        "Pixl_CP1_Pulse_Start",           "Pixl_CP1_Pulse_End",
        "Pixl_CP2_Pulse_Start",           "Pixl_CP2_Pulse_End",
        "Pixl_Reference_Sample",          "Pixl_Signal_Sample"};
    static const int kPixelDefault[kSensorTimingCount] = {6, 23, 1, 2, 0, 0, 0, 0, 11, 1};

    TimingSettings t;
    // Colour is scanned at pixel rate, grey and line art at line rate.
    const bool pixelRate = p.nColorMode == kScanColor;
    for (int i = 0; i < kSensorTimingCount; ++i)
        t.nSensorTiming[i] =
            static_cast<uint8_t>(pixelRate ? SettingInt("Pixel Rate Timing", kPixel[i], kPixelDefault[i])
                                           : SettingInt("Line Rate Timing", kLine[i], kLineDefault[i]));
    const char* sensor = "Sensor Settings";
    t.nMinIntegrationTime = HorizontalDivider(m_nOpticalRes, p.nXRes) > 2
                                ? SettingInt(sensor, "Minimum_Integration_Time_Lowres", 4)
                                : SettingInt(sensor, "Minimum_Integration_Time_Highres", 4);
    t.nMaxIntegrationTimeLowLamp = SettingInt(sensor, "Maximum_Integration_Time_Lowlamp", 8);
    t.nMaxIntegrationTimeHighLamp = SettingInt(sensor, "Maximum_Integration_Time_Highlamp", 8);
    t.nDutyHigh = SettingInt("Illumination Settings", "Green_PWM_Duty_Cycle_High", 4095);
    t.nDutyLow = SettingInt("Illumination Settings", "Green_PWM_Duty_Cycle_Low", 4095);
    t.nLineSeparation = SettingInt(sensor, "Line_Separation", -8);
    t.bFitLineToBus = SettingInt(sensor, "Fit_Line_To_Bus", 1) != 0;
    return t;
}

int CLM9831::CalcScanInfo(SHScanParam* param, CDib* image, int lineArtAsGray) {
    if (param == nullptr) return 0;
    // The running scan's geometry is what its lines are read and recomposed with: a new
    // set-up in the middle of it would tear the lines apart.
    if (m_bScanOpen) return 0;

    ScannerFacts facts = Facts();
    facts.bCanH50 = SettingInt("Scanner Can", "CanH50", 1) != 0;
    facts.bCanH100 = SettingInt("Scanner Can", "CanH100", 1) != 0;
    facts.bCanH200 = SettingInt("Scanner Can", "CanH200", 1) != 0;
    facts.bCanH400 = SettingInt("Scanner Can", "CanH400", 1) != 0;
    ScanParam p;
    int depth = 24;
    if (!MakeScanParam(*param, lineArtAsGray != 0, facts, p, depth)) return 0;

    m_ScanParam = p;
    if (!SetScanParam(p)) return 0;

    if (image != nullptr) {
        if (!image->NewPixelBmp(static_cast<unsigned short>(depth), static_cast<long>(m_Layout.nDesiredNOL),
                                static_cast<long>(m_Layout.nDesiredPPL), static_cast<unsigned short>(p.nXRes),
                                m_Layout.nDesiredYRes, nullptr))
            return 0;
    }
    const uint32_t unpadded = UnpaddedLineBytes(depth, m_Layout.nDesiredPPL);
    m_nLineBytes = static_cast<int32_t>(unpadded);
    m_nLineBytesAligned = static_cast<int32_t>(AlignedLineBytes(unpadded));
    return 1;
}

void CLM9831::ApplyGeometry(const ScanGeometry& geometry) {
    m_Layout = geometry.Layout();
    geometry.Registers().ApplyTo(m_Registers);
    SetLamp(m_Layout.nLampA, m_Layout.nLampB);
}

int CLM9831::SetScanParam(const ScanParam& p) {
    Log("CLM9831::SetScanParam()");
    ScanGeometry::LogSink log;
    if (m_bLogFile) log = [this](const char* text) { Log(text); };
    ScanGeometry geometry(Facts(), TimingSettingsFor(p), m_Registers, log);
    const bool placed = geometry.Place(p, m_nScanState == kScanStateScanning);
    ApplyGeometry(geometry);
    // A window that cannot be placed on the sensor is the one way a placement fails.
    if (!placed) return 0;

    // The rate is looked at again only when the scan really changed. The bus itself is
    // measured by the set-up of a scan, not by a query of the image's size: that one
    // leaves the scanner alone.
    const bool changed = p.nColorMode != m_PrevParam.nColorMode || p.nXRes != m_PrevParam.nXRes ||
                         p.nYRes != m_PrevParam.nYRes || p.nPixels != m_PrevParam.nPixels ||
                         p.nLines != m_PrevParam.nLines;
    if (changed) m_bBusDue = true;
    const bool measure = m_bBusDue && m_nScanState == kScanStateScanning;
    if (changed || measure) ComputeTransferRate(measure);
    if (measure) m_bBusDue = false;

    const bool timed = geometry.Time(ScanTransferRate());
    ApplyGeometry(geometry);
    if (!timed) return 0;

    m_PrevParam = p;
    Log("CLM9831::SetScanParam(): end");
    return 1;
}

}  // namespace lumikit::engine
