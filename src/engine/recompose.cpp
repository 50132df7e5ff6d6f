#include "engine/recompose.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/cpu_features.h"

namespace lumikit::engine {

namespace {

// Where a position falls in the window: the raw line at it (index a, relative to the
// window), the one after it (b) and the weight f of the latter. Past the end of the
// window (only asked for at the end of the data) the last raw line stands in.
struct Pick {
    uint32_t a = 0;
    uint32_t b = 0;
    double f = 0;
};

Pick PickAt(double position, uint32_t first, uint32_t rawLines) {
    Pick pick;
    const double whole = std::trunc(position);
    pick.f = position - whole;
    const double rel = whole - first;
    if (rel <= 0) {
        // Never happens while the caller keeps what Consumable() asks for; a line that
        // would lie before the window takes its first line rather than reading outside.
        pick.f = rel < 0 ? 0 : pick.f;
        pick.a = 0;
    } else if (rel >= rawLines - 1) {
        if (rel > rawLines - 1) pick.f = 0;
        pick.a = rawLines - 1;
    } else {
        pick.a = static_cast<uint32_t>(rel);
    }
    pick.b = pick.a + 1 < rawLines ? pick.a + 1 : pick.a;
    if (pick.b == pick.a) pick.f = 0;
    return pick;
}

// The blend weight of the later raw line in 256ths. Resampling from a resolution a hair
// off the one asked for blends nearly every line, so the blend is integer arithmetic on
// whole rows; a 256th of a line is far below what the optics resolve. A weight that
// rounds to a whole line takes that line alone.
constexpr int kWeightOne = 256;

struct Blend {
    uint32_t a = 0, b = 0;  // raw lines, relative to the window
    uint16_t w = 0;         // weight of b, 0 .. 255
};

Blend BlendAt(double position, uint32_t first, uint32_t rawLines) {
    const Pick pick = PickAt(position, first, rawLines);
    Blend blend{pick.a, pick.b, static_cast<uint16_t>(std::lround(pick.f * kWeightOne))};
    if (blend.w >= kWeightOne) blend = {pick.b, pick.b, 0};
    if (blend.w == 0) blend.b = blend.a;
    return blend;
}

// One output line whose byte k is byte k + shift[c] of raw rows a[c] and b[c] blended by
// w[c], with c = k mod 3: the three colours of a pixel come from rows of their own, and
// the shift turns the chip's red-green-blue into blue-green-red. A grey line has the same
// row, shift 0 and weight for all three. Every shift is 0, 2 or -2 and never reaches
// outside a row.
struct LineBlend {
    const uint8_t* a[3];
    const uint8_t* b[3];
    int shift[3];
    uint16_t w[3];
};

inline uint8_t BlendByte(const LineBlend& l, uint32_t k, int c) {
    const uint32_t at = static_cast<uint32_t>(static_cast<int64_t>(k) + l.shift[c]);
    return static_cast<uint8_t>((l.a[c][at] * (kWeightOne - l.w[c]) + l.b[c][at] * l.w[c]) >> 8);
}

void BlendScalar(const LineBlend& l, uint8_t* out, uint32_t from, uint32_t to) {
    for (uint32_t k = from; k < to; ++k) out[k] = BlendByte(l, k, static_cast<int>(k % 3));
}

#if defined(__SSE2__)
// 48 bytes (sixteen pixels) at a time: each 16-byte group picks every byte from the row
// of its colour with a mask, then blends with that colour's weight in 16-bit lanes
// (a x (256 - w) + b x w never exceeds 16 bits).
uint32_t BlendSse2(const LineBlend& l, uint8_t* out, uint32_t from, uint32_t to) {
    __m128i mask[3][3], wLo[3], wHi[3];
    for (int v = 0; v < 3; ++v) {
        alignas(16) uint8_t m[3][16];
        alignas(16) uint16_t w[16];
        for (int t = 0; t < 16; ++t) {
            const int c = (16 * v + t) % 3;
            for (int j = 0; j < 3; ++j) m[j][t] = c == j ? 0xFF : 0;
            w[t] = l.w[c];
        }
        for (int j = 0; j < 3; ++j) mask[v][j] = _mm_load_si128(reinterpret_cast<const __m128i*>(m[j]));
        wLo[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(w));
        wHi[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(w + 8));
    }
    const __m128i one = _mm_set1_epi16(kWeightOne), zero = _mm_setzero_si128();
    auto pick = [&](const uint8_t* const* rows, uint32_t k, int v) {
        __m128i r = zero;
        for (int c = 0; c < 3; ++c) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[c] + k + l.shift[c]));
            r = _mm_or_si128(r, _mm_and_si128(x, mask[v][c]));
        }
        return r;
    };
    auto mix = [&](__m128i a, __m128i b, __m128i w) {
        const __m128i p = _mm_mullo_epi16(a, _mm_sub_epi16(one, w));
        return _mm_srli_epi16(_mm_add_epi16(p, _mm_mullo_epi16(b, w)), 8);
    };
    uint32_t k = from;
    for (; k + 48 + 2 <= to; k += 48)
        for (int v = 0; v < 3; ++v) {
            const uint32_t at = k + 16 * static_cast<uint32_t>(v);
            const __m128i a = pick(l.a, at, v), b = pick(l.b, at, v);
            const __m128i lo = mix(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), wLo[v]);
            const __m128i hi = mix(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), wHi[v]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_packus_epi16(lo, hi));
        }
    return k;
}
#endif

// Bytes [0, bytes) of one output line. The vector path starts at the second pixel, so
// that no shifted read reaches before a row, and stops two bytes short of the end.
void BlendLine(const LineBlend& l, uint8_t* out, uint32_t bytes, bool vector) {
    uint32_t done = 0;
#if defined(__SSE2__)
    if (vector && bytes > 3 + 48 + 2) {
        BlendScalar(l, out, 0, 3);
        done = BlendSse2(l, out, 3, bytes);
    }
#else
    (void)vector;
#endif
    BlendScalar(l, out, done, bytes);
}

}  // namespace

void Recomposer::Start(const RecomposeSetup& setup) {
    m_setup = setup;
    m_first = 1;
    if (setup.colorMode == 0) {
        const double lowest = std::min({setup.offsets[0], setup.offsets[1], setup.offsets[2]});
        for (int c = 0; c < 3; ++c) m_pos[c] = setup.offsets[c] - lowest + 1.0;
    } else {
        m_pos[0] = m_pos[1] = m_pos[2] = 1.0;
    }
}

uint32_t Recomposer::Run(const uint8_t* raw, uint32_t rawLines, uint8_t* dest, uint32_t maxLines,
                         bool final) {
    if (rawLines == 0 || raw == nullptr || dest == nullptr) return 0;
    const bool colour = m_setup.colorMode == 0;
    const int channels = colour ? 3 : 1;
    const double last = static_cast<double>(m_first) + rawLines - 1;
    const bool vector = platform::SimdAtLeast(platform::SimdLevel::kSse2);
    uint32_t produced = 0;
    while (produced < maxLines) {
        if (!final) {
            bool inside = true;
            for (int c = 0; c < channels; ++c) inside = inside && m_pos[c] <= last;
            if (!inside) break;
        }
        uint8_t* out = dest + static_cast<size_t>(produced) * m_setup.desiredBPL;
        if (colour)
            ColorLine(raw, rawLines, out, vector);
        else
            GrayLine(raw, rawLines, out, vector);
        for (int c = 0; c < channels; ++c) m_pos[c] += m_setup.step;
        ++produced;
    }
    return produced;
}

uint32_t Recomposer::Consumable(uint32_t rawLines) const {
    const int channels = m_setup.colorMode == 0 ? 3 : 1;
    double lowest = m_pos[0];
    for (int c = 1; c < channels; ++c) lowest = std::min(lowest, m_pos[c]);
    const double rel = std::trunc(lowest) - m_first;
    if (rel <= 0) return 0;
    if (rel >= rawLines) return rawLines;
    return static_cast<uint32_t>(rel);
}

void Recomposer::ColorLine(const uint8_t* raw, uint32_t rawLines, uint8_t* out, bool vector) const {
    LineBlend l{};
    for (int c = 0; c < 3; ++c) {
        // Output byte c of a pixel carries colour j: the same one, or the other end of
        // red-green-blue for bitmap order.
        const int j = m_setup.bgr ? 2 - c : c;
        const Blend blend = BlendAt(m_pos[j], m_first, rawLines);
        l.a[c] = raw + static_cast<size_t>(blend.a) * m_setup.scannedBPL;
        l.b[c] = raw + static_cast<size_t>(blend.b) * m_setup.scannedBPL;
        l.shift[c] = j - c;
        l.w[c] = blend.w;
    }
    BlendLine(l, out, 3 * m_setup.desiredPPL, vector);
}

void Recomposer::GrayLine(const uint8_t* raw, uint32_t rawLines, uint8_t* out, bool vector) const {
    const Pick pick = PickAt(m_pos[0], m_first, rawLines);
    const uint8_t* ra = raw + static_cast<size_t>(pick.a) * m_setup.scannedBPL;
    const uint8_t* rb = raw + static_cast<size_t>(pick.b) * m_setup.scannedBPL;
    if (m_setup.colorMode == 2) {
        // Line art cannot be blended: the nearer raw line wins, the earlier on a tie.
        std::memcpy(out, pick.f <= 1.0 - pick.f ? ra : rb, m_setup.desiredBPL);
        return;
    }
    const Blend blend = BlendAt(m_pos[0], m_first, rawLines);
    if (blend.w == 0) {
        std::memcpy(out, raw + static_cast<size_t>(blend.a) * m_setup.scannedBPL, m_setup.desiredBPL);
        return;
    }
    LineBlend l{};
    for (int c = 0; c < 3; ++c) {
        l.a[c] = raw + static_cast<size_t>(blend.a) * m_setup.scannedBPL;
        l.b[c] = raw + static_cast<size_t>(blend.b) * m_setup.scannedBPL;
        l.w[c] = blend.w;
    }
    BlendLine(l, out, m_setup.desiredPPL, vector);
}

}  // namespace lumikit::engine
