// The arithmetic of the scanner's calibration: the analogue front end's offset and
// gain codes, the per-pixel offset and shading entries, and the statistics that the
// calibration scans are judged by. Kept free of the device so it can be checked alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumikit::engine {

// Entries of each pixel correction table (16-bit, high byte first). A setup can be
// corrected over at most kPixelTableEntries - 1 pixels per line.
constexpr int kPixelTableEntries = 16400;
constexpr int kPixelTableBytes = kPixelTableEntries * 2;

// Chip memories reached through register 0x03.
enum ChipMemory : int { kOffsetMemory = 0, kShadingMemory = 1, kGammaMemory = 2 };
// Bytes each chip memory holds per channel: one 16-bit entry per pixel for the offset
// and shading memories, one byte per 12-bit sample for the gamma memory.
uint32_t ChipMemoryBytes(int kind);

// ---- offset and gain codes of the analogue front end ----

// Offset code: bit 5 is the sign (set: negative), bits 4-0 the magnitude.
// Direction of a channel during one offset step.
enum OffsetState : int { kOffsetUntouched = 0, kOffsetLowered = -1, kOffsetRaised = 1, kOffsetFrozen = 2 };
// Moves `code` one step to lower (tooHigh) or raise (tooLow) the black level, as the
// channel's state allows; a channel only moves in one direction within a step and
// freezes at the end of its range. Returns true when the code changed.
bool AdjustOffsetCode(uint8_t& code, int& state, bool tooHigh, bool tooLow);

// Gain code for a wanted gain g (the front end's gain is 0.93 + 0.067 c, times 3 with
// bit 5 set).
uint8_t GainCodeFor(double g);

// Black-level statistics of the optically black columns of one channel: the mean over
// all samples and the level three standard deviations below it (0 when not positive).
struct BlackLevel {
    double mean = 0;
    double low = 0;
};
// `lines` lines of `lineBytes` bytes; `columns` columns from the start, sample of column
// j at byte j * step + channel (step 3 in colour, 1 in grey).
BlackLevel MeasureBlackLevel(const uint8_t* data, uint32_t lines, uint32_t lineBytes, uint32_t columns,
                             uint32_t step, uint32_t channel);
// Plain mean of a channel over `columns` columns.
double ChannelMean(const uint8_t* data, uint32_t lines, uint32_t lineBytes, uint32_t columns, uint32_t step,
                   uint32_t channel);

// Pause limit register 0x4E for a stationary scan of n lines.
uint8_t CalibrationPauseLimit(uint32_t lines, uint32_t bpl, uint32_t ramKb);

// ---- per-pixel tables ----

// Offset entry of a black level v (8-bit units): floor(v * 64) * 4, limited to 16 bits.
uint16_t OffsetEntry(double v);
// Shading entry of a gain g: floor(g * 16384) below 4, else 65535 (0x4000 is 1.0).
uint16_t ShadingEntry(double g);
void PutEntry(uint8_t* table, uint32_t byteOffset, uint16_t value);
uint16_t GetEntry(const uint8_t* table, uint32_t byteOffset);

// Lines of the shading scan for a white height h at the actual vertical resolution y.
uint32_t ShadingLines(uint32_t h, uint16_t y);
// Samples kept per position out of f lines.
uint32_t ShadingKept(uint32_t f);

// The white average of one byte position: the `kept` largest of `count` samples (the
// stride apart), less the brightest few (dust, reflections) and, when `previousLow`
// is given (>= 0), less the samples clearly below the previous entry's darkest kept
// sample (dirt), keeping at least 5. `lowest` receives the darkest sample still kept.
double ShadingAverage(const uint8_t* samples, size_t stride, uint32_t count, uint32_t kept, int previousLow,
                      int& lowest);

// Position i of a raw line -> channel and byte offset of its entry.
struct EntryPos {
    uint32_t channel;
    uint32_t offset;
};
inline EntryPos EntryOf(uint32_t i, bool colour, uint32_t grayChannel) {
    if (colour) return {i % 3, 2 * (i / 3)};
    return {grayChannel, 2 * i};
}

}  // namespace lumikit::engine
