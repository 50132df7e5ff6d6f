// Scan geometry and timing as a computation: from a scan request and the facts of the
// scanner to the LM9831's window, line length, step sizes, clock divider and pause
// limit, and the sizes of the lines the chip will deliver. It touches no device and
// does no I/O; the device object reads the settings, hands them in, and applies the
// register values and sizes that come out.
//
// The computation runs in two parts because the bus rate between them may have to be
// measured with the chip programmed for the window the first part found.
#pragma once

#include <cstdint>
#include <functional>

#include "chip/lm9831_registers.h"
#include "engine/scan_param.h"
#include "lumikit/records.h"

namespace lumikit::engine {

// The scanner as the model's settings describe it ("Scanner Info", "Scanner Can").
struct ScannerFacts {
    int32_t nCrystalFreq = 0;         // F, Hz
    uint16_t nOpticalRes = 0;         // O, dpi
    uint16_t nMotorStepsPerInch = 0;  // S
    double dMaxScanSpeed = 0;         // VS, inches per second
    double dScannerLength = 0;        // inches of carriage travel
    int16_t nXStart = 0;              // first document pixel of the sensor
    int16_t nYStart = 0;              // steps from home to the top of the glass
    int32_t nTotalPixels = 0;         // TP, pixels of a sensor line
    uint16_t nRamSize = 0;            // kilobytes
    int16_t nYResolution = -1;        // vertical resolution override; below 1: none
    bool bCanH50 = true, bCanH100 = true, bCanH200 = true, bCanH400 = true;
};

// Timing settings of one scan: the sensor pulses of its mode (line rate for grey and
// line art, pixel rate for colour) and the integration time of its divider.
struct TimingSettings {
    uint8_t nSensorTiming[chip::kSensorTimingCount] = {};  // registers 0x0F-0x18
    int32_t nLineSeparation = -8;                          // colour rows apart, in optical lines
    int32_t nMinIntegrationTime = 4;
    int32_t nMaxIntegrationTimeLowLamp = 8;
    int32_t nMaxIntegrationTimeHighLamp = 8;
    int32_t nDutyHigh = 4095;  // green PWM duty cycles
    int32_t nDutyLow = 4095;
    // Stretch the line to what the bus carries rather than pause (see FitLineToBus).
    bool bFitLineToBus = true;
};

// Register values one scan set-up writes into the shadow; the last value set for a
// register wins.
class RegisterPatch {
public:
    void Set(int reg, uint8_t value) {
        m_value[reg] = value;
        m_set[reg] = true;
    }
    void Set16(int reg, unsigned value) {
        Set(reg, static_cast<uint8_t>(value >> 8));
        Set(reg + 1, static_cast<uint8_t>(value));
    }
    bool Has(int reg) const { return m_set[reg]; }
    uint8_t Value(int reg) const { return m_value[reg]; }
    unsigned Value16(int reg) const { return static_cast<unsigned>(m_value[reg] << 8 | m_value[reg + 1]); }
    void ApplyTo(uint8_t (&shadow)[chip::kRegisterCount]) const {
        for (int r = 0; r < chip::kRegisterCount; ++r)
            if (m_set[r]) shadow[r] = m_value[r];
    }

private:
    uint8_t m_value[chip::kRegisterCount] = {};
    bool m_set[chip::kRegisterCount] = {};
};

// Sizes and timing of one scan set-up.
struct ScanLayout {
    uint8_t nPixelPacking = 1;   // pixels per byte of sensor data: 1, or 8 for line art
    int32_t nColorMode = 3;      // channels per pixel: 3 colour, 1 grey and line art
    int32_t nLineRateColor = 1;  // 3 when the chip scans one line per colour
    double dHDiv = 6.0;          // horizontal divider of the optical resolution
    int32_t nLL = 0;             // line length in pixel periods
    double dMCLK = 1.0;          // master-clock divider
    int32_t nITA = 0;            // integration-time adjustment
    uint16_t nDesiredYRes = 0;
    uint16_t nActualYRes = 0;
    // Lines per inch the motor really gives with the whole-number step size and the
    // line as the integration-time adjustment stretches it: what the lines are resampled
    // from, and what the colour rows and the grey start are measured in.
    double dActualYRes = 0;
    uint32_t nDesiredPPL = 0;
    uint32_t nDesiredBPL = 0;
    uint32_t nDesiredNOL = 0;
    uint32_t nScannedPPL = 0;     // pixels per line the chip delivers
    uint32_t nScannedBPL = 0;     // bytes per line the chip delivers
    uint32_t nLinesToRead = 0;    // including the colour line-separation margin
    uint32_t nTotalBytes = 0;     // scanned BPL x lines to read
    double dColorOffset[3] = {};  // red, green, blue line offsets, in scan lines
    uint32_t nSS = 0;             // scan step size
    uint32_t nSTS = 0;            // start of scan, motor steps
    uint32_t nDPS = 0;            // first sensor pixel
    uint32_t nDPE = 0;            // sensor pixel after the last
    uint32_t nGreyLeadSteps = 0;  // steps a grey scan starts early (dropped lines)
    int32_t nLampA = 1;           // lamp channels for the scan
    int32_t nLampB = 0;

    // The achieved resolution; a layout made by hand without it has the 16-bit one.
    double AchievedYRes() const { return dActualYRes > 0 ? dActualYRes : nActualYRes; }
    // Raw lines per image line.
    double ResampleStep() const {
        const double a = AchievedYRes();
        return nDesiredYRes != 0 && a > 0 ? a / nDesiredYRes : 1.0;
    }
};

// The engine's record of a request: hardware resolutions, area and mode. Returns false
// for a request that cannot be scanned (no resolution, an empty area or one off the
// bed, a scanner without the settings every computation divides by). `depth` receives
// the image depth: 24, 8 or 1.
bool MakeScanParam(const SHScanParam& request, bool lineArtAsGray, const ScannerFacts& facts, ScanParam& p,
                   int& depth);

// Horizontal divider of the optical resolution for a hardware resolution.
inline double HorizontalDivider(uint16_t opticalRes, int xRes) {
    return static_cast<double>(opticalRes) / xRes;
}

// Pause limit in kilobytes for `totalBytes` of a scan, and its register value.
uint32_t PauseLimitKb(uint16_t ramKb, uint32_t scannedBPL, uint8_t stepsToReverse, uint8_t extraLines,
                      uint32_t totalBytes);
uint8_t PauseLimitRegister(uint32_t limitKb, uint16_t ramKb);

class ScanGeometry {
public:
    // Receives one log line; empty when the engine log is off (nothing is formatted).
    using LogSink = std::function<void(const char*)>;

    // `shadow` is the register image the scan starts from (as reset and the scan's
    // set-up left it); only read.
    ScanGeometry(const ScannerFacts& facts, const TimingSettings& timing,
                 const uint8_t (&shadow)[chip::kRegisterCount], LogSink log = nullptr);

    // Mode, lamps, sensor timing, window, line length, step size and DPD. False when
    // the window cannot be placed on the sensor (the registers set so far stay in the
    // patch). `scanning` is true for the set-up of a real scan (ScanInit's), where the
    // colour rows and the grey start are corrected.
    bool Place(const ScanParam& p, bool scanning);
    // Clock divider, step sizes, lines to read, pause limit and grey start for the bus
    // rate in bytes per second. False when the scan's byte count exceeds 32 bits.
    bool Time(int32_t transferRate);

    const ScanLayout& Layout() const { return m_Layout; }
    const RegisterPatch& Registers() const { return m_Patch; }

private:
    void LogF(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SetMode();
    bool CompScanRect();
    void ComputeLineLength();
    void ComputeStepSize();
    void ComputeDPD();
    double LinePeriodTicks() const;
    void UpdateAchievedResolution();
    void ComputeMCLKDivider(int32_t transferRate);
    void FitLineToBus(int32_t transferRate, double minMclk, double maxMclk, bool busSetTheClock,
                      bool mayAddPeriods);
    int LampDuty(double integration, double reference) const;
    uint8_t Shadow(int reg) const { return m_Patch.Has(reg) ? m_Patch.Value(reg) : m_shadow[reg]; }

    ScannerFacts m_Facts;
    TimingSettings m_Timing;
    const uint8_t* m_shadow;
    LogSink m_log;
    ScanParam m_Param;
    bool m_bScanning = false;
    ScanLayout m_Layout;
    RegisterPatch m_Patch;
};

}  // namespace lumikit::engine
