// Line recomposition: raw sensor lines in, image lines out.
//
// The motor does not always achieve the vertical resolution asked for, and the three
// colour rows of the sensor look at different lines of the document at any moment.
// The recomposer walks one position per colour (in raw lines) down the raw data:
// each output line takes, per colour, the raw line at its position, or a blend of
// the two raw lines around it, and then every position moves on by the ratio of the
// achieved to the requested resolution.
//
// Raw lines are numbered from 1 for the whole scan. The caller holds a window of
// consecutive raw lines (first .. first + count - 1) and asks for output lines; lines
// are produced only while every raw line they need is in the window, so the output
// is the same whatever the window sizes are. When the caller needs room it drops the
// leading lines that no output will need again (Consumable) and appends new ones.
#pragma once

#include <cstdint>

namespace lumikit::engine {

struct RecomposeSetup {
    int32_t colorMode = 0;    // 0 colour, 1 grey, 2 line art
    uint32_t scannedBPL = 0;  // bytes of a raw line
    uint32_t desiredPPL = 0;  // pixels of an output line
    uint32_t desiredBPL = 0;  // bytes of an output line
    double step = 1.0;        // raw lines per output line (achieved / requested resolution)
    double offsets[3] = {};   // colour: red, green, blue line offsets, in raw lines
    bool bgr = false;         // colour: write blue, green, red (bitmap order)
};

class Recomposer {
public:
    // A new scan: raw numbering restarts at 1; grey and line art start at line 1,
    // colour positions are the offsets shifted so that the smallest is 1.
    void Start(const RecomposeSetup& setup);

    // Output lines (at most maxLines) from the window `raw` of `rawLines` lines
    // starting at raw line First(). With `final` the data ends with this window: a
    // position past it takes the last raw line. Returns the lines written to `dest`
    // (desiredBPL bytes each, back to back).
    uint32_t Run(const uint8_t* raw, uint32_t rawLines, uint8_t* dest, uint32_t maxLines, bool final);

    // Leading lines of a window of `rawLines` lines that no later output line needs.
    uint32_t Consumable(uint32_t rawLines) const;
    // The caller dropped that many leading lines; the window now starts later.
    void Drop(uint32_t lines) { m_first += lines; }

    uint32_t First() const { return m_first; }
    double Position(int channel) const { return m_pos[channel]; }
    const RecomposeSetup& Setup() const { return m_setup; }

private:
    void ColorLine(const uint8_t* raw, uint32_t rawLines, uint8_t* out, bool vector) const;
    void GrayLine(const uint8_t* raw, uint32_t rawLines, uint8_t* out, bool vector) const;

    RecomposeSetup m_setup;
    uint32_t m_first = 1;
    double m_pos[3] = {1.0, 1.0, 1.0};
};

}  // namespace lumikit::engine
