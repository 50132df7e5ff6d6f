// The analogue front end's calibration: black-level offsets and gains per channel, the
// calibration sequence that runs before every scan, and the raw wave capture.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/calibration.h"
#include "engine/gamma.h"

namespace lumikit::engine {


uint32_t ChipMemoryBytes(int kind) {
    switch (kind) {
        case kOffsetMemory:
        case kShadingMemory:
            return kPixelTableBytes;
        case kGammaMemory:
            return kGammaEntries;
        default:
            return 0;
    }
}

bool AdjustOffsetCode(uint8_t& code, int& state, bool tooHigh, bool tooLow) {
    const uint8_t before = code;
    if (tooHigh && (state == kOffsetUntouched || state == kOffsetLowered)) {
        // Lower the black level: less positive, or more negative (bit 5 is the sign).
        if (code == 0) code = 0x20;
        code = code >= 0x20 ? std::min<int>(code + 1, 0x3F) : std::max<int>(code - 1, 0);
        state = code == 0x3F ? kOffsetFrozen : kOffsetLowered;
    } else if (tooLow && (state == kOffsetUntouched || state == kOffsetRaised)) {
        if (code == 0x20) code = 0;
        code = code < 0x20 ? std::min<int>(code + 1, 0x1F) : std::max<int>(code - 1, 0x20);
        state = code == 0x1F ? kOffsetFrozen : kOffsetRaised;
    }
    return code != before;
}

uint8_t GainCodeFor(double g) {
    auto code = [](double x) {
        const double c = (x - 0.93) / 0.067 + 0.5;
        return static_cast<uint8_t>(std::clamp(c, 0.0, 31.0));
    };
    if (g >= 9) return 0x3F;
    if (!(g >= 1)) return code(1.0);  // also a gain that is not a number
    if (g <= 3) return code(g);
    return static_cast<uint8_t>(code(g / 3) | 0x20);
}

double GainOfCode(uint8_t code) {
    const double g = 0.93 + 0.067 * (code & 0x1F);
    return (code & 0x20) ? 3 * g : g;
}

BlackLevel MeasureBlackLevel(const uint8_t* data, uint32_t lines, uint32_t lineBytes,
                             uint32_t columns, uint32_t step, uint32_t channel) {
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

double ChannelMean(const uint8_t* data, uint32_t lines, uint32_t lineBytes, uint32_t columns,
                   uint32_t step, uint32_t channel) {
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
    return static_cast<uint8_t>((lines * bpl + bpl) / divisor + 1);
}

}  // namespace lumikit::engine
