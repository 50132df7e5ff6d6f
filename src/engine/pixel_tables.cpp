/*
 * Fills three per-channel tables of 16-bit entries, from raw measured lines or from fixed
 * patterns. Both measurements walk a raw line byte by byte, let EntryOf choose the channel and the
 * place in its table, and limit the change from that channel's previous value. That previous value
 * is the limited one, so a sharp edge is followed over several entries.
 */
#include "engine/pixel_tables.h"

#include <algorithm>
#include <cstring>

namespace lumikit::engine {

namespace {

// Moves `value` towards `next` by at most `limit`.
double Limited(double previous, double next, double limit) {
    // With previous 10, next 15 and limit 2 the result is 12.
    const double d = next - previous;
    if (d > limit) return previous + limit;
    if (d < -limit) return previous - limit;
    return next;
}

}  // namespace

void PixelTables::Clear() { std::memset(m_Table, 0, sizeof m_Table); }

void PixelTables::SetUnity() {
    for (auto& table : m_Table) {
        for (uint32_t e = 0; e < kPixelTableBytes; e += 2) PutEntry(table, e, 0x4000);
    }
}

void PixelTables::MeasureOffsets(const uint8_t* lines, uint32_t n, const PixelLineLayout& line, int slope,
                                 double added, double maxDiff, double sums[3]) {
    const uint32_t bpl = line.nBytes;
    double previous[3] = {0, 0, 0};
    for (uint32_t i = 0; i < bpl; ++i) {
        uint32_t sum = 0;
        const uint8_t* p = lines + i;
        for (uint32_t k = 0; k < n; ++k, p += bpl) sum += *p;
        // Four lines summing to 400 at slope 10 give a mean of 100 and a level of 10.
        double e = static_cast<double>(sum) / n / slope;
        const EntryPos at = EntryOf(i, line.bColour, line.nGrayChannel);
        // Adds to what the caller passed in, so the caller has to clear the sums first.
        sums[at.channel] += e;
        // The first three bytes have no earlier value to be held to in a colour line.
        if (i >= 3) e = Limited(previous[at.channel], e, maxDiff);
        PutEntry(m_Table[at.channel], at.offset, OffsetEntry(e + added));
        previous[at.channel] = e;
    }
}

void PixelTables::SetChannelOffsets(const double offset[3], uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) {
        // Bytes 0 to 2 rewrite the entry at offset 0, bytes 3 to 5 the one at offset 2.
        for (int c = 0; c < 3; ++c) PutEntry(m_Table[c], 2 * (i / 3), OffsetEntry(offset[c]));
    }
}

void PixelTables::SetTestOffsets(uint32_t bytes, int period, bool notched, int width, int depth) {
    Clear();
    for (uint32_t i = 0; i < bytes; ++i) {
        const int m = static_cast<int>(i / 3);
        // With period 100, pixel 250 is on step 2: level 128, entry 512. A notch on step 0 would
        // go negative, hence the signed type and the clamp.
        int64_t v = static_cast<int64_t>(m / period) * 64;
        if (notched && m % width != 0) v -= depth;
        const int64_t entry = std::clamp<int64_t>(v * 4, 0, 0xFFFF);
        for (auto& table : m_Table)
            PutEntry(table, 2 * static_cast<uint32_t>(m), static_cast<uint16_t>(entry));
    }
}

void PixelTables::MeasureShading(const uint8_t* lines, uint32_t f, const PixelLineLayout& line,
                                 const int32_t targets[3], double maxDiff, double minGain[3],
                                 double maxGain[3]) {
    const uint32_t bpl = line.nBytes;
    const uint32_t kept = ShadingKept(f);
    double previousGain[3] = {0, 0, 0};
    int previousLow[3] = {0, 0, 0};
    for (uint32_t i = 0; i + 2 < bpl; ++i) {
        const EntryPos at = EntryOf(i, line.bColour, line.nGrayChannel);
        int lowest = 0;
        const double w =
            ShadingAverage(lines + i, bpl, f, kept, at.offset != 0 ? previousLow[at.channel] : -1, lowest);
        // A zero average takes gain 4 instead of dividing by zero. Target 12800 with average 100
        // gives 12800 / 6400 = 2.
        double g = w == 0 ? 4.0 : targets[at.channel] / (w * 64);
        if (i >= 3) g = Limited(previousGain[at.channel], g, maxDiff);
        // The range only widens from the caller's values, which therefore need starting values.
        minGain[at.channel] = std::min(minGain[at.channel], g);
        maxGain[at.channel] = std::max(maxGain[at.channel], g);
        PutEntry(m_Table[at.channel], at.offset, ShadingEntry(g));
        previousGain[at.channel] = g;
        previousLow[at.channel] = lowest;
    }
}

void PixelTables::SetTestShading(uint32_t ppl) {
    // Offsets and length are in bytes: ppl 1200 clears bytes 600 to 1799 here, 400 to 1599 and 300
    // to 1499 below.
    std::memset(m_Table[0] + ppl / 2, 0, ppl);
    std::memset(m_Table[1] + ppl / 3, 0, ppl);
    std::memset(m_Table[2] + ppl / 4, 0, ppl);
}

}  // namespace lumikit::engine
