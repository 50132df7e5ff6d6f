// Per-pixel corrections: the black offset of every pixel (lamps off) and the shading
// gain of every pixel (white strip), their tables and the chip memory downloads.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <cstdlib>

#include "chip/lm9831_registers.h"
#include "engine/calibration.h"
#include "engine/lm9831.h"
#include "engine/scan_param.h"
#include "engine/shadow_restore.h"
#include "lumikit/transport.h"
#include "platform/clock.h"

namespace lumikit::engine {

using namespace chip;

uint16_t OffsetEntry(double v) {
    const double scaled = std::floor(v * 64) * 4;
    // Limited rather than wrapped: a wrapped entry would turn an absurdly high black
    // level into almost no correction, and a negative one into the largest.
    if (!(scaled > 0)) return 0;
    if (scaled >= 65535) return 65535;
    return static_cast<uint16_t>(scaled);
}

uint16_t ShadingEntry(double g) {
    if (!(g < 4)) return 65535;
    if (!(g > 0)) return 0;
    return static_cast<uint16_t>(std::floor(g * 16384));
}

void PutEntry(uint8_t* table, uint32_t byteOffset, uint16_t value) {
    table[byteOffset] = static_cast<uint8_t>(value >> 8);
    table[byteOffset + 1] = static_cast<uint8_t>(value);
}

uint16_t GetEntry(const uint8_t* table, uint32_t byteOffset) {
    return static_cast<uint16_t>(table[byteOffset] << 8 | table[byteOffset + 1]);
}

uint32_t ShadingLines(uint32_t h, uint16_t y) {
    const uint32_t q = y == 0 ? 1 : std::max<uint32_t>(600u / y, y / 600u);
    const uint32_t f = h / q;
    return f > 12 ? f : 12;
}

uint32_t ShadingKept(uint32_t f) {
    if (f <= 10) return f;
    if (f <= 20) return 10;
    return f - 10;
}

double ShadingAverage(const uint8_t* samples, size_t stride, uint32_t count, uint32_t kept, int previousLow,
                      int& lowest) {
    kept = std::min(kept, count);
    if (kept == 0) {
        lowest = 0;
        return 0;
    }
    // The largest `kept` samples, found through a histogram: no sort per position.
    uint32_t histogram[256] = {};
    for (uint32_t k = 0; k < count; ++k) ++histogram[samples[k * stride]];
    uint32_t keep[256] = {};
    uint32_t need = kept;
    uint64_t sum = 0;
    for (int b = 255; b >= 0 && need > 0; --b) {
        const uint32_t take = std::min(histogram[b], need);
        keep[b] = take;
        sum += static_cast<uint64_t>(take) * b;
        need -= take;
    }
    // Dust and reflections: drop the brightest.
    uint32_t dropped = 0;
    const uint32_t top = std::min<uint32_t>(kept > 8 ? kept - 8 : 0, 10);
    for (int b = 255; b >= 0 && dropped < top; --b) {
        while (keep[b] > 0 && dropped < top) {
            --keep[b];
            sum -= b;
            ++dropped;
        }
    }
    int low = 0;
    while (low < 255 && keep[low] == 0) ++low;
    // Dirt on the strip: samples clearly darker than the previous pixel's darkest kept
    // one; at least five samples always stay.
    if (previousLow >= 0 && low < previousLow - 3) {
        bool first = true;
        while (kept - dropped > (first ? 1u : 5u) && low < previousLow - 3) {
            --keep[low];
            sum -= low;
            ++dropped;
            while (low < 255 && keep[low] == 0) ++low;
            first = false;
        }
    }
    lowest = low;
    return static_cast<double>(sum) / (kept - dropped);
}

// ---- the pixel steps of the device object ----

namespace {}  // namespace

uint8_t CLM9831::MemoryConfig(uint8_t low) const {
    return static_cast<uint8_t>(low | (m_nRamSize == 2048 ? kMemoryRam2048 : 0x00));
}

PixelLineLayout CLM9831::PixelLines() const {
    PixelLineLayout line;
    line.nBytes = m_Layout.nScannedBPL;
    line.bColour = m_ScanParam.nColorMode == kScanColor;
    // The grey channel the setup programmed (0 red, 1 green, 2 blue).
    line.nGrayChannel = std::min<uint32_t>((m_Registers[kRegColorMode] >> kColorModeGrayShift) & 3, 2);
    return line;
}

int CLM9831::WriteChipMemory(int kind, int channel, const uint8_t* data, uint32_t length) {
    if (channel < 0 || channel > 2 || kind < 0 || kind > 2 || data == nullptr) return 0;
    // The memories are fixed in size; a longer write would run into the next one.
    if (length > ChipMemoryBytes(kind) || length > 0xFFFF) return 0;
    const uint8_t select = static_cast<uint8_t>(kind + (channel == 1   ? kMemoryChannel1
                                                        : channel == 2 ? kMemoryChannel2
                                                                       : 0));
    return WriteRegister(kRegMemorySelect, select) && WriteRegister(kRegMemoryAddress, 0) &&
           WriteRegister(kRegMemoryAddress + 1, 0) && SC_BulkOut(kRegMemoryData, data, length, 0);
}

bool CLM9831::PixelTablesFit() const {
    if (m_Layout.nScannedBPL == 0) return false;
    const bool colour = m_ScanParam.nColorMode == kScanColor;
    // Highest entry index a raw line addresses: byte position BPL - 1.
    const uint32_t last = colour ? (m_Layout.nScannedBPL - 1) / 3 : m_Layout.nScannedBPL - 1;
    return last < static_cast<uint32_t>(kPixelTableEntries) && m_Layout.nScannedPPL < kPixelTableEntries;
}

namespace {

// A test pattern's width or depth: 0 in the settings stands for 1.
int OneIfZero(int v) { return v == 0 ? 1 : v; }

}  // namespace

int CLM9831::CalibrateOffset(uint8_t* buffer, int lines) {
    Log("CLM9831::CalibrateOffset()");
    ShadowRestore restore(m_Registers, {kRegPauseLimit});
    const uint8_t saved4E = restore.Saved(kRegPauseLimit);
    m_PixelTables.Clear();
    const uint32_t bpl = m_Layout.nScannedBPL;
    const bool colour = m_ScanParam.nColorMode == kScanColor;
    if (!PixelTablesFit()) return 0;

    double sums[3] = {0, 0, 0};
    const auto s = static_cast<int16_t>(SettingInt("Calibration", "Pixel_BlackCalibration_On", 1));
    if (s != 0) {
        if (lines <= 0 || !ResetPulse()) return 0;
        const uint32_t n = static_cast<uint32_t>(lines);
        // The dark signal is amplified k times so that its fractions of a level show.
        // A slope below 1 would hide it (or divide by zero below).
        const int k = std::max(SettingInt("Calibration", "Pixel_BlackCalibration_Slop", 1), 1);
        if (!SendGammaTables(m_ScanParam.nColorMode, 0, 1, 0, 0, 0, k)) return 0;
        SetLamp(0, 0);
        SetShadow16(kRegStartOfScan, 0);
        m_Registers[kRegMemoryConfig] = MemoryConfig(kMemoryNoCorrection);
        m_Registers[kRegMotorControl] &= static_cast<uint8_t>(~kMotorOn);
        m_Registers[kRegStepsToReverse] = 0;
        m_Registers[kRegPauseLimit] = std::min(saved4E, CalibrationPauseLimit(n, bpl, m_nRamSize));
        if (!WriteRegisters(kScanBlockFirst, kScanBlockCount)) return 0;
        platform::CurrentClock().Sleep(150);  // let the lamp go dark
        if (!CalibrationMeasure(buffer, n)) return 0;
        if (!SetLampNow(1, 1)) return 0;
        platform::CurrentClock().Sleep(static_cast<uint32_t>(std::abs(static_cast<int>(s))));

        const double added = SettingInt("Calibration", "Pixel_BlackCalibration_Offset", 15) * 0.1;
        const double maxDiff =
            std::abs(SettingInt("Calibration", "Pixel_BlackCalibration_MaxDiff", 32) / 64.0);
        m_PixelTables.MeasureOffsets(buffer, n, PixelLines(), k, added, maxDiff, sums);
    }
    // Average black level per channel. A grey line feeds one channel from every byte.
    double average[3];
    for (int c = 0; c < 3; ++c) average[c] = colour ? sums[c] * 3 / bpl : sums[c] / bpl;
    if (s < 0) m_PixelTables.SetChannelOffsets(average, bpl);
    LogF("CalibOffset: %10.4f\t%10.4f\t%10.4f", average[0], average[1], average[2]);

    const auto test = static_cast<int16_t>(SettingInt("Calibration", "TestOffset_On", 0));
    if (test != 0) {
        const int width = OneIfZero(SettingInt("Calibration", "TestOffset_SubWidth", 1));
        const int depth = OneIfZero(SettingInt("Calibration", "TestOffset_Diff", 1));
        m_PixelTables.SetTestOffsets(bpl, std::abs(static_cast<int>(test)), test < 0, width, depth);
    }

    if (!ResetPulse()) return 0;
    for (int c = 0; c < 3; ++c) {
        if (!WriteChipMemory(kOffsetMemory, c, m_PixelTables.Channel(c), m_Layout.nScannedPPL * 2)) return 0;
    }
    if (!SendGammaTables(m_ScanParam.nColorMode, 0, 1, 0, 0, 0, 1.0)) return 0;
    m_Registers[kRegMemoryConfig] = MemoryConfig(kMemoryOffsetOn);
    WriteRegister(kRegMemoryConfig,
                  m_Registers[kRegMemoryConfig]);  // the next register block carries it anyway
    return 1;
}

int CLM9831::CalibrateShading(uint8_t* buffer, int height, const int32_t targets[3]) {
    Log("CLM9831::CalibrateShading()");
    ShadowRestore restore(m_Registers, {kRegPauseLimit});
    const uint8_t saved4E = restore.Saved(kRegPauseLimit);
    const uint32_t bpl = m_Layout.nScannedBPL;
    if (!PixelTablesFit()) return 0;
    const uint32_t f = ShadingLines(static_cast<uint32_t>(std::max(height, 0)), m_Layout.nActualYRes);

    m_PixelTables.SetUnity();
    double minGain[3] = {10.0, 10.0, 10.0};
    double maxGain[3] = {0, 0, 0};

    if (SettingInt("Calibration", "Pixel_WhiteCalibration_On", 1) != 0) {
        if (!ResetPulse()) return 0;
        SetLamp(1, 0);
        SetShadow16(kRegStartOfScan, 0);
        // The white scan is already offset-corrected, and the carriage moves over the strip.
        m_Registers[kRegMemoryConfig] = MemoryConfig(kMemoryOffsetOn);
        m_Registers[kRegMotorControl] |= kMotorOn;
        // Without reversing, the chip stores the extra lines of 0x54 after it reaches the
        // pause limit: the limit must leave them room in the line buffer.
        const uint8_t nonReversing = PauseLimitRegister(
            PauseLimitKb(m_nRamSize, bpl, 0, m_Registers[kRegExtraLines], UINT32_MAX), m_nRamSize);
        m_Registers[kRegPauseLimit] =
            std::min({saved4E, CalibrationPauseLimit(f, bpl, m_nRamSize), nonReversing});
        m_Registers[kRegStepsToReverse] = 0;
        if (!WriteRegisters(kScanBlockFirst, kScanBlockCount)) return 0;
        SettleLamp();
        if (!CalibrationMeasure(buffer, f, 1)) return 0;

        const double maxDiff =
            std::abs(SettingInt("Calibration", "Pixel_WhiteCalibration_MaxDiff", 5000) * 0.001);
        m_PixelTables.MeasureShading(buffer, f, PixelLines(), targets, maxDiff, minGain, maxGain);
    }
    LogF("CalibShading: R %10.4f\t%10.4f\tG %10.4f\t%10.4f\tB %10.4f\t%10.4f", minGain[0], maxGain[0],
         minGain[1], maxGain[1], minGain[2], maxGain[2]);

    if (SettingInt("Calibration", "TestShading_On", 0) != 0)
        m_PixelTables.SetTestShading(m_Layout.nScannedPPL);

    if (!ResetPulse()) return 0;
    for (int c = 0; c < 3; ++c) {
        if (!WriteChipMemory(kShadingMemory, c, m_PixelTables.Channel(c), m_Layout.nScannedPPL * 2)) return 0;
    }
    m_Registers[kRegMemoryConfig] = MemoryConfig(kMemoryOffsetShadingOn);
    WriteRegister(kRegMemoryConfig, m_Registers[kRegMemoryConfig]);
    return 1;
}

}  // namespace lumikit::engine
