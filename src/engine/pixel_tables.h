// The per-pixel correction tables of the calibration: one 16-bit entry per pixel and
// channel (red, green, blue), high byte first, filled with black offsets from a
// lamps-off measurement or with shading gains from the white strip, then loaded into
// the chip's offset or shading memory. The measurements come in as raw lines; nothing
// here talks to the chip.
#pragma once

#include <cstdint>

#include "engine/calibration.h"

namespace lumikit::engine {

// How a raw line of a setup maps onto the tables.
struct PixelLineLayout {
    uint32_t nBytes = 0;        // bytes of a raw line
    bool bColour = false;       // three samples per pixel, red, green, blue
    uint32_t nGrayChannel = 1;  // the channel a grey line feeds
};

class PixelTables {
public:
    // Every entry 0: no black offset.
    void Clear();
    // Every entry 0x4000: a shading gain of 1.
    void SetUnity();

    // Black offsets from `n` lamps-off lines amplified `slope` times: each pixel's mean
    // level, moved at most `maxDiff` from its channel neighbour, plus `added`. `sums`
    // receives the per-channel sum of the unsmoothed levels.
    void MeasureOffsets(const uint8_t* lines, uint32_t n, const PixelLineLayout& line, int slope,
                        double added, double maxDiff, double sums[3]);
    // One offset for every pixel of a channel, over `bytes` bytes of a colour line.
    void SetChannelOffsets(const double offset[3], uint32_t bytes);
    // The test staircase: a step of 64 levels every `period` pixels, with `depth` taken
    // off pixels that are not a multiple of `width` when `notched`.
    void SetTestOffsets(uint32_t bytes, int period, bool notched, int width, int depth);

    // Shading gains from `f` white lines: the gain that brings each position's white
    // average to the channel's target, moved at most `maxDiff` from its neighbour.
    // `minGain` and `maxGain` receive each channel's range.
    void MeasureShading(const uint8_t* lines, uint32_t f, const PixelLineLayout& line,
                        const int32_t targets[3], double maxDiff, double minGain[3], double maxGain[3]);
    // The shading test: stretches of each table zeroed for a setup of `ppl` pixels.
    void SetTestShading(uint32_t ppl);

    const uint8_t* Channel(int c) const { return m_Table[c]; }

private:
    uint8_t m_Table[3][kPixelTableBytes] = {};
};

}  // namespace lumikit::engine
