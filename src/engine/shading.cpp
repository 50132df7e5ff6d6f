// Per-pixel corrections: the black offset of every pixel (lamps off) and the shading
// gain of every pixel (white strip), their tables and the chip memory downloads.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/calibration.h"

namespace lumikit::engine {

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

double ShadingAverage(const uint8_t* samples, size_t stride, uint32_t count, uint32_t kept,
                      int previousLow, int& lowest) {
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

}  // namespace lumikit::engine
