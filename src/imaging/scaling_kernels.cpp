// The line kernels of a resolution change. Each scalar kernel is written once over the
// bytes per pixel; the compiler makes the grey and the colour form of it.
#include "imaging/scaling_kernels.h"

#include <cstring>
#include <cassert>
#include <utility>

#ifdef LK_SCALING_X86
#include <immintrin.h>
#endif

namespace lumikit::imaging::scaling {

namespace {

// f(0) ... f(Bytes - 1), written out by the compiler: the per-byte sums and values of a
// pixel then live in registers, as in a kernel written by hand for each depth.
template <int Bytes, typename F>
inline void EachByte(F&& f) {
    [&]<int... C>(std::integer_sequence<int, C...>) { (f(C), ...); }
    (std::make_integer_sequence<int, Bytes>{});
}

// A pixel of `Bytes` bytes copied whole: in place, its destination may overlap its own
// source bytes.
template <int Bytes>
inline void CopyPixel(unsigned char* d, const unsigned char* p) {
    unsigned char v[Bytes];
    EachByte<Bytes>([&](int c) { v[c] = p[c]; });
    EachByte<Bytes>([&](int c) { d[c] = v[c]; });
}

#ifdef LK_SCALING_X86
// out = b + ((a - b) * m + c) >> 15 on sixteen bytes; w0 ... w3 hold (m, c) per lane.
__attribute__((target("sse2"))) inline __m128i Weighted(__m128i va, __m128i vb, __m128i w0, __m128i w1,
                                                        __m128i w2, __m128i w3) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    const __m128i bl = _mm_unpacklo_epi8(vb, zero), bh = _mm_unpackhi_epi8(vb, zero);
    const __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), bl);
    const __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), bh);
    const __m128i r0 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(dl, one), w0), 15);
    const __m128i r1 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(dl, one), w1), 15);
    const __m128i r2 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(dh, one), w2), 15);
    const __m128i r3 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(dh, one), w3), 15);
    return _mm_packus_epi16(_mm_add_epi16(bl, _mm_packs_epi32(r0, r1)),
                            _mm_add_epi16(bh, _mm_packs_epi32(r2, r3)));
}

// The whole sixteen-byte groups of BlendRow; returns the bytes done.
__attribute__((target("sse2"))) long BlendRowSse2(unsigned char* row, const unsigned char* a,
                                                  const unsigned char* b, GapWeights w, long nBytes) {
    long c = 0;
    if (IsHalf(w)) {
        for (; c + 16 <= nBytes; c += 16) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + c), _mm_avg_epu8(va, vb));
        }
        return c;
    }
    const __m128i wc = _mm_set1_epi32(static_cast<int>(
        (static_cast<uint32_t>(static_cast<uint16_t>(w.c)) << 16) | static_cast<uint16_t>(w.m)));
    for (; c + 16 <= nBytes; c += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + c), Weighted(va, vb, wc, wc, wc, wc));
    }
    return c;
}
#endif

}  // namespace

namespace {

// One line of a reduction: each destination pixel takes its table's source pixel.
template <int Bytes>
inline void PickLine(unsigned char* d, const unsigned char* s, const int32_t* h, long desW) {
    for (long j = 0; j < desW; ++j) CopyPixel<Bytes>(d + Bytes * j, s + Bytes * static_cast<long>(h[j]));
}

// One line of an averaging reduction by the plan's multipliers: each destination pixel is
// the mean of the run of source pixels up to the next one's.
template <int Bytes>
inline void AverageLineByPlan(unsigned char* d, const unsigned char* s, const int32_t* h, long desW,
                              const uint64_t* mul) {
    // A run ends at the next pixel's entry; the last pixel has none and takes its own.
    assert(desW == 0 || mul[desW - 1] == 0);
    for (long j = 0; j < desW; ++j) {
        const long a = h[j];
        const unsigned char* p = s + Bytes * a;
        if (mul[j] == 0) {
            CopyPixel<Bytes>(d + Bytes * j, p);
            continue;
        }
        const long n = h[j + 1] - a;
        const uint64_t m = mul[j];
        uint64_t sum[Bytes] = {};
        for (long k = 0; k < n; ++k, p += Bytes) EachByte<Bytes>([&](int c) { sum[c] += p[c]; });
        if (~m != 0) {
            EachByte<Bytes>([&](int c) { sum[c] = (sum[c] * m) >> 40; });
        } else {
            EachByte<Bytes>([&](int c) { sum[c] /= static_cast<uint64_t>(n); });
        }
        EachByte<Bytes>([&](int c) { d[Bytes * j + c] = static_cast<unsigned char>(sum[c]); });
    }
}

// The same mean by division, when there is no plan.
template <int Bytes>
inline void AverageLine(unsigned char* d, const unsigned char* s, const int32_t* h, long desW) {
    const long last = desW - 1;
    for (long j = 0; j < desW; ++j) {
        const long a = h[j];
        if (j < last && h[j + 1] != a) {
            const long b = h[j + 1];
            unsigned sum[Bytes] = {};
            for (long k = a; k < b; ++k) EachByte<Bytes>([&](int c) { sum[c] += s[Bytes * k + c]; });
            const unsigned n = static_cast<unsigned>(b - a);
            EachByte<Bytes>([&](int c) { d[Bytes * j + c] = static_cast<unsigned char>(sum[c] / n); });
        } else {
            CopyPixel<Bytes>(d + Bytes * j, s + Bytes * a);
        }
    }
}

}  // namespace

template <int Bytes>
void ReduceLines(unsigned char* out, const unsigned char* src, long nLine, const LinePass& pass, bool average,
                 const uint64_t* multipliers) {
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* s = src + i * pass.srcStride;
        unsigned char* d = out + i * pass.desStride;
        if (!average) {
            PickLine<Bytes>(d, s, pass.table, pass.desCount);
        } else if (multipliers != nullptr) {
            AverageLineByPlan<Bytes>(d, s, pass.table, pass.desCount, multipliers);
        } else {
            AverageLine<Bytes>(d, s, pass.table, pass.desCount);
        }
    }
}

// Each source pixel is placed at its table position and the gap to its right neighbour is filled
// between the two. Positions before h[0] or after h[w - 1] are not written.
template <int Bytes>
void InterpolateLines(unsigned char* out, const unsigned char* src, long nLine, const LinePass& pass,
                      const int16_t* const* gapTables) {
    const int32_t* h = pass.table;
    const long w = pass.srcCount;
    if (w <= 0) return;
    // Lines go from last to first because, in place with a longer destination stride, writing line
    // i would otherwise destroy source lines still to be read.
    for (long i = nLine - 1; i >= 0; --i) {
        const unsigned char* s = src + i * pass.srcStride;
        unsigned char* d = out + i * pass.desStride;
        int vr[Bytes];
        // The right end is held in locals from here on. In place, its source bytes may be
        // overwritten while the gap is filled, so they are not read again.
        EachByte<Bytes>([&](int c) { vr[c] = s[Bytes * (w - 1) + c]; });
        long pr = h[w - 1];
        EachByte<Bytes>([&](int c) { d[Bytes * pr + c] = static_cast<unsigned char>(vr[c]); });
        for (long k = w - 2; k >= 0; --k) {
            int vl[Bytes];
            EachByte<Bytes>([&](int c) { vl[c] = s[Bytes * k + c]; });
            const long pl = h[k];
            const long g = pr - pl;
            // Every byte written lies at or right of source pixel k, whose bytes are read:
            // no source byte still needed is overwritten.
            if (g >= 2) {
                // The length is tested before the index, so a gap above kMaxTableGap never reaches
                // gapTables. A null table leads to FillGap, which gives the same bytes more
                // slowly.
                if (const int16_t* tab = g <= kMaxTableGap ? gapTables[g] : nullptr) {
                    const int16_t* row[Bytes];
                    // A table has one row of kDiffs offsets per distance t, and the column is the
                    // difference plus 255. For vl = 10 and vr = 20 the column is 245; adding
                    // kDiffs moves to the same column for the next t. With g = 4 the offsets are
                    // -2, -5 and -7, so the bytes leftward from 20 are 18, 15 and 13.
                    EachByte<Bytes>([&](int c) { row[c] = tab + (vl[c] - vr[c] + 255); });
                    for (long t = 1; t < g; ++t) {
                        unsigned char* q = d + Bytes * (pr - t);
                        EachByte<Bytes>([&](int c) {
                            q[c] = AddOffset(vr[c], *row[c]);
                            row[c] += kDiffs;
                        });
                    }
                } else {
                    // Each colour byte is filled as its own sequence, starting at d + c and
                    // stepping a whole pixel at a time.
                    EachByte<Bytes>([&](int c) { FillGap(d + c, Bytes, pl, pr, vl[c], vr[c]); });
                }
            }
            // The left pixel becomes the right end of the next gap. If two source pixels share a
            // position, the left one is stored last and stays.
            EachByte<Bytes>([&](int c) {
                d[Bytes * pl + c] = static_cast<unsigned char>(vl[c]);
                vr[c] = vl[c];
            });
            pr = pl;
        }
    }
}

template void ReduceLines<1>(unsigned char*, const unsigned char*, long, const LinePass&, bool,
                             const uint64_t*);
template void ReduceLines<3>(unsigned char*, const unsigned char*, long, const LinePass&, bool,
                             const uint64_t*);
template void InterpolateLines<1>(unsigned char*, const unsigned char*, long, const LinePass&,
                                  const int16_t* const*);
template void InterpolateLines<3>(unsigned char*, const unsigned char*, long, const LinePass&,
                                  const int16_t* const*);

void ReduceBits(unsigned char* out, const unsigned char* src, long nLine, const LinePass& pass) {
    const int32_t* h = pass.table;
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* s = src + i * pass.srcStride;
        unsigned char* d = out + i * pass.desStride;
        // Each byte is assembled before it is stored: in place, the byte it replaces may
        // still hold source pixels that this byte takes.
        unsigned bits = 0;
        long j = 0;
        for (; j < pass.desCount; ++j) {
            const long x = h[j];
            // Pixels are packed with the leftmost in the highest bit: x = 10 is byte 1, shifted
            // right by 5.
            bits = (bits << 1) | ((s[x >> 3] >> (7 - (x & 7))) & 1u);
            if ((j & 7) == 7) {
                d[j >> 3] = static_cast<unsigned char>(bits);
                bits = 0;
            }
        }
        // A last partial byte is moved up to the high bits and its unused low bits become 0: with
        // 11 pixels, three bits are shifted left by 5.
        if ((j & 7) != 0) d[j >> 3] = static_cast<unsigned char>(bits << (8 - (j & 7)));
    }
}

void InterpolateBits(unsigned char* out, const unsigned char* src, long nLine, const LinePass& pass,
                     unsigned char* scratch, long srcBytes) {
    const int32_t* h = pass.table;
    const long w = pass.srcCount;
    if (w <= 0) return;
    for (long i = nLine - 1; i >= 0; --i) {
        // A destination pixel may take a source pixel to its right that an in-place pass
        // would already have overwritten, so each line is read from a copy.
        std::memcpy(scratch, src + i * pass.srcStride, static_cast<size_t>(srcBytes));
        const unsigned char* s = scratch;
        unsigned char* d = out + i * pass.desStride;
        unsigned bits = 0;
        // Since j rises along the line, k never has to step back, and the search costs one pass
        // over the table per line.
        long k = 0;  // destination pixel p lies in [h[k], h[k+1]) and takes source pixel k+1
        long j = 0;
        for (; j < pass.desCount; ++j) {
            unsigned bit = 0;
            // A line of one source pixel has no pixel k + 1, so its destination bits are all 0.
            // Otherwise k stops at w - 2, which keeps x within the line. With h = 0, 3, 6,
            // positions 0 to 2 take source pixel 1 and those from 3 on take pixel 2.
            if (w > 1) {
                while (k < w - 2 && j >= h[k + 1]) ++k;
                const long x = k + 1;
                bit = (s[x >> 3] >> (7 - (x & 7))) & 1u;
            }
            bits = (bits << 1) | bit;
            if ((j & 7) == 7) {
                d[j >> 3] = static_cast<unsigned char>(bits);
                bits = 0;
            }
        }
        if ((j & 7) != 0) d[j >> 3] = static_cast<unsigned char>(bits << (8 - (j & 7)));
    }
}

namespace {

void BlendRowScalar(unsigned char* row, const unsigned char* a, const unsigned char* b, GapWeights w,
                    long nBytes) {
    for (long c = 0; c < nBytes; ++c) row[c] = AddOffset(b[c], ((a[c] - b[c]) * w.m + w.c) >> 15);
}

#ifdef LK_SCALING_X86
void BlendRowVector(unsigned char* row, const unsigned char* a, const unsigned char* b, GapWeights w,
                    long nBytes) {
    const long c = BlendRowSse2(row, a, b, w, nBytes);
    BlendRowScalar(row + c, a + c, b + c, w, nBytes - c);
}
#endif

}  // namespace

BlendRowFn ChooseBlendRow(bool vector) {
#ifdef LK_SCALING_X86
    if (vector) return BlendRowVector;
#else
    (void)vector;
#endif
    return BlendRowScalar;
}

#ifdef LK_SCALING_X86
__attribute__((target("ssse3"))) void RunChunks(const HChunk* chunks, size_t nChunks, const int16_t* weights,
                                                const HLane* lanes, const unsigned char* s, unsigned char* d,
                                                long desBytes) {
    for (size_t j = 0; j < nChunks; ++j) {
        const HChunk& ch = chunks[j];
        __m128i r;
        if (ch.kind == ChunkKind::kLanes) {
            alignas(16) unsigned char tmp[16];
            for (int l = 0; l < 16; ++l) tmp[l] = DirectByte(s, lanes[16 * static_cast<size_t>(ch.aux) + l]);
            r = _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
        } else {
            const __m128i win = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + ch.src));
            const __m128i va = _mm_shuffle_epi8(win, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ch.a)));
            const __m128i vb = _mm_shuffle_epi8(win, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ch.b)));
            if (ch.kind == ChunkKind::kMean) {
                r = _mm_avg_epu8(va, vb);
            } else {
                const __m128i* w =
                    reinterpret_cast<const __m128i*>(weights + 32 * static_cast<size_t>(ch.aux));
                r = Weighted(va, vb, _mm_loadu_si128(w), _mm_loadu_si128(w + 1), _mm_loadu_si128(w + 2),
                             _mm_loadu_si128(w + 3));
            }
        }
        if (ch.q0 + 16 <= desBytes) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + ch.q0), r);
        } else {
            // The line's last bytes: what follows belongs to the next line.
            alignas(16) unsigned char tmp[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(tmp), r);
            std::memcpy(d + ch.q0, tmp, static_cast<size_t>(desBytes - ch.q0));
        }
    }
}
#endif

}  // namespace lumikit::imaging::scaling
