// The analogue front end's calibration of one device: the black-level offset and gain
// codes of the three channels, found by stationary scans before every scan, and the
// sequence that runs it together with the per-pixel black and white steps.
//
// The codes live where the chip takes them from, in the device's register shadow, and
// are written back to the model's settings; the lamp the gain step recognises goes to
// the carriage. Each step measures through the device's scan primitives.
#pragma once

#include <cstdint>

namespace lumikit::engine {

class CLM9831;

class AdcCalibration {
public:
    explicit AdcCalibration(CLM9831& device) : m_Device(device) {}
    AdcCalibration(const AdcCalibration&) = delete;
    AdcCalibration& operator=(const AdcCalibration&) = delete;

    // The calibration sequence run by ScanInit: offsets, gains, second offset pass,
    // per-pixel black offsets, shading. 1 when every step succeeded.
    int CalibrateAll();
    int CalibrateAdcOffset(uint8_t* buffer, int lines, int step);
    int CalibrateAdcGain(uint8_t* buffer, int lines, const int32_t targets[3], int step);
    int CalibrateAdcOffset2(uint8_t* buffer, int lines, int step);
    // Shadow registers of a stationary calibration scan of `lines` lines.
    void PrepareCalibrationScan(uint32_t lines);
    // One calibration measurement: start, wait, read lines x scanned BPL bytes, stop
    // (a started chip is stopped again when a later part fails). The callers send the
    // reset pulse first.
    int CalibrationMeasure(uint8_t* buffer, uint32_t lines, int returnHome = 0);

private:
    // Up to 64 offset passes shared by both offset steps: measure, judge each channel
    // by `columns` columns (the low black level, or with `lampOff` the plain mean
    // against `highLimit`), move the offset codes and write them.
    enum OffsetResult { kOffsetConverged, kOffsetUnconverged, kOffsetMeasureFailed, kOffsetWriteFailed };
    OffsetResult OffsetPasses(uint8_t* buffer, uint32_t lines, uint32_t columns, bool lampOff,
                              double highLimit);

    CLM9831& m_Device;
};

}  // namespace lumikit::engine
