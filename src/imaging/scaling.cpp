// Resolution change by precomputed position tables.
//
// Reduction walks forward (every picked element lies at or right of its destination) and
// enlargement walks backward (every destination position lies at or right of its source),
// so both can work in place in the caller's block. Interpolated values keep the historic
// arithmetic exactly: a single-precision step accumulated in double precision, rounded by
// adding 0.5 and truncating; scanned images must come out byte for byte as before.
#include "lumikit/scaling.h"

#include "imaging/line_bytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LK_SCALING_X86 1
#endif

namespace {

using lumikit::imaging::PixelBytes;

inline unsigned char RoundByte(double v) { return static_cast<unsigned char>(static_cast<int>(v + 0.5)); }

// Gaps up to this length are interpolated through precomputed tables.
constexpr long kMaxTableGap = 64;
constexpr int kDiffs = 511;  // end-value differences -255 ... 255

// The interpolated value at t positions below the upper end B of a gap of g positions
// whose lower end is A = B + d. The single-precision step accumulated in double precision
// is exact here (B, the step and every partial sum fit a double's mantissa), so the value
// equals B - t * step, and the rounded byte is B + floor(0.5 - t * step).
inline int GapOffset(long g, long t, int d) {
    const double step = static_cast<float>(static_cast<double>(d) / static_cast<double>(-g));
    return static_cast<int>(std::floor(0.5 - static_cast<double>(t) * step));
}

inline unsigned char AddOffset(int b, int offset) { return static_cast<unsigned char>(std::max(0, b + offset)); }

// Fills positions pr-1 down to pl+1 between a placed left value vl (at pl) and right
// value vr (at pr); `stride` is the byte distance between consecutive positions.
inline void FillGap(unsigned char* pBase, long stride, long pl, long pr, int vl, int vr) {
    if (pr - pl < 2) return;
    const double step = static_cast<float>(static_cast<double>(vl - vr) / static_cast<double>(pl - pr));
    double v = vr;
    for (long p = pr - 1; p > pl; --p) {
        v -= step;
        pBase[p * stride] = RoundByte(v);
    }
}

// An interpolation step in integers: the offset from the upper end value b is
// (d * m + c) >> 15 for the difference d = a - b of the two end values. ok only when that
// equals the defined arithmetic for every possible difference.
struct GapWeights {
    int16_t m = 0, c = 0;
    bool ok = false;
};

GapWeights FitWeights(long g, long t) {
    GapWeights w;
    const long m = (t * 32768 + g / 2) / g;
    // The one half of the rounding; a neighbour of it settles the exact halves on the
    // side the single-precision step rounds to, when all of them fall on one side.
    for (long c : {16384L, 16383L, 16385L, 16382L, 16386L}) {
        bool ok = true;
        for (int d = -255; d <= 255 && ok; ++d) ok = ((d * m + c) >> 15) == GapOffset(g, t, d);
        if (ok) {
            w.m = static_cast<int16_t>(m);
            w.c = static_cast<int16_t>(c);
            w.ok = true;
            break;
        }
    }
    return w;
}

inline bool IsHalf(const GapWeights& w) { return w.m == 16384 && w.c == 16384; }

// Sixteen output bytes of a horizontal enlargement, made from a 16-byte window of the
// source line: lane l takes window bytes a[l] (left end) and b[l] (right end, the lane's
// own byte when it is a placed element). kind 0: the rounded-up mean of the two (every
// lane a placed element or a half-way point); kind 1: integer weights `aux` in the weight
// list; kind 2: lanes computed one by one, descriptions `aux` in the lane list.
struct HChunk {
    int32_t src;
    int32_t q0;
    int32_t kind;
    int32_t aux;
    uint8_t a[16];
    uint8_t b[16];
};

// One output byte computed directly: source bytes a and b, gap length g (0: b is placed
// as it is) and distance t from the right end.
struct HLane {
    int32_t a, b, g, t;
};

bool HasShuffle() {
#ifdef LK_SCALING_X86
    static const bool has = __builtin_cpu_supports("ssse3") != 0;
    return has;
#else
    return false;
#endif
}

[[maybe_unused]] unsigned char DirectByte(const unsigned char* s, const HLane& ln) {
    if (ln.g == 0) return s[ln.b];
    const int a = s[ln.a], b = s[ln.b];
    // The accumulated single-precision steps are exact in double precision, so t steps
    // at once give the same value as t steps one by one.
    const double step = static_cast<float>(static_cast<double>(a - b) / static_cast<double>(-ln.g));
    return RoundByte(static_cast<double>(b) - static_cast<double>(ln.t) * step);
}

#ifdef LK_SCALING_X86
// out = b + ((a - b) * m + c) >> 15 on sixteen bytes; w0 ... w3 hold (m, c) per lane.
__attribute__((target("sse2"))) inline __m128i Weighted(__m128i va, __m128i vb, __m128i w0, __m128i w1, __m128i w2,
                                                       __m128i w3) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    const __m128i bl = _mm_unpacklo_epi8(vb, zero), bh = _mm_unpackhi_epi8(vb, zero);
    const __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), bl);
    const __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), bh);
    const __m128i r0 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(dl, one), w0), 15);
    const __m128i r1 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(dl, one), w1), 15);
    const __m128i r2 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(dh, one), w2), 15);
    const __m128i r3 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(dh, one), w3), 15);
    return _mm_packus_epi16(_mm_add_epi16(bl, _mm_packs_epi32(r0, r1)), _mm_add_epi16(bh, _mm_packs_epi32(r2, r3)));
}

__attribute__((target("ssse3"))) void RunChunks(const HChunk* chunks, size_t nChunks, const int16_t* weights,
                                               const HLane* lanes, const unsigned char* s, unsigned char* d,
                                               long desBytes) {
    for (size_t j = 0; j < nChunks; ++j) {
        const HChunk& ch = chunks[j];
        __m128i r;
        if (ch.kind == 2) {
            alignas(16) unsigned char tmp[16];
            for (int l = 0; l < 16; ++l) tmp[l] = DirectByte(s, lanes[16 * static_cast<size_t>(ch.aux) + l]);
            r = _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
        } else {
            const __m128i win = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + ch.src));
            const __m128i va = _mm_shuffle_epi8(win, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ch.a)));
            const __m128i vb = _mm_shuffle_epi8(win, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ch.b)));
            if (ch.kind == 0) {
                r = _mm_avg_epu8(va, vb);
            } else {
                const __m128i* w = reinterpret_cast<const __m128i*>(weights + 32 * static_cast<size_t>(ch.aux));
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

}  // namespace

struct CScaling::Plan {
    std::vector<GapWeights> gapWeights[kMaxTableGap + 1];  // by gap length, t = 1 ... g-1
    bool horizontal = false;                               // the chunks below are in use
    std::vector<HChunk> chunks;
    std::vector<int16_t> weights;  // 32 per chunk of kind 1
    std::vector<HLane> lanes;      // 16 per chunk of kind 2
    // Averaging reduction: per destination element, the multiplier whose product with a
    // run's sum, shifted right by 40, is the sum divided by the run's length (0: the
    // element takes its source element as it is).
    std::vector<uint64_t> average;
};

// ---------------------------------------------------------------------------------------
// CScalingTable

CScalingTable::CScalingTable() : m_pItems(nullptr), m_nCount(0), m_nDesCount(0) {}

CScalingTable::~CScalingTable() { FreeBuffer(); }

int CScalingTable::AllocBuffer(long nCount) {
    FreeBuffer();
    if (nCount < 0) nCount = 0;
    m_pItems = new (std::nothrow) int32_t[static_cast<size_t>(nCount) + 1]();
    return m_pItems != nullptr ? 1 : 0;
}

void CScalingTable::FreeBuffer() {
    delete[] m_pItems;
    m_pItems = nullptr;
    m_nCount = 0;
    m_nDesCount = 0;
}

long CScalingTable::Reset(unsigned short nSrcDpi, unsigned short nTgtDpi, long nCount) {
    if (nCount < 0) nCount = 0;
    if (!AllocBuffer(nCount)) return -1;
    m_nCount = nCount;
    // A resolution of 0 on one side has no finite ratio.
    if ((nSrcDpi == 0) != (nTgtDpi == 0)) {
        FreeBuffer();
        return -1;
    }
    long nDes = nTgtDpi < nSrcDpi ? ResetReduce(nSrcDpi, nTgtDpi, nCount)
                                  : ResetInterpolate(nSrcDpi, nTgtDpi, nCount);
    if (nDes < 0) {
        FreeBuffer();
        return -1;
    }
    m_nDesCount = nDes;
    return nDes;
}

long CScalingTable::ResetReduce(unsigned short nSrcDpi, unsigned short nTgtDpi, long nCount) {
    if (m_pItems == nullptr || nTgtDpi == 0) return -1;
    const double r = static_cast<double>(nSrcDpi) / static_cast<double>(nTgtDpi);
    const float step = static_cast<float>(r);
    double acc = r - 1.0;
    long n = 0;
    for (long idx = static_cast<long>(acc + 0.5); idx <= nCount - 1; idx = static_cast<long>(acc + 0.5)) {
        m_pItems[n++] = static_cast<int32_t>(idx);
        acc += step;
    }
    return n;
}

long CScalingTable::ResetInterpolate(unsigned short nSrcDpi, unsigned short nTgtDpi, long nCount) {
    if (m_pItems == nullptr) return -1;
    if (nSrcDpi == nTgtDpi) {
        for (long i = 0; i < nCount; ++i) m_pItems[i] = static_cast<int32_t>(i);
        return nCount;
    }
    // The element counter of this table has always been 16-bit: a longer axis would wrap
    // it, so such an enlargement is refused instead.
    if (nCount > kMaxInterpolateCount || nSrcDpi == 0) return -1;
    const float step = static_cast<float>(static_cast<double>(nTgtDpi) / static_cast<double>(nSrcDpi));
    double acc = 0.0;
    for (long i = 0; i < nCount; ++i) {
        m_pItems[i] = static_cast<int32_t>(acc + 0.5);
        acc += step;
    }
    return nCount > 0 ? static_cast<long>(m_pItems[nCount - 1]) + 1 : 0;
}

long CScalingTable::GetScalingBit(unsigned char* pMask, short nSrcDpi, short nTgtDpi, short nLength,
                                  short nOffset, short nCount, int bFromEnd) {
    if (pMask == nullptr || nLength <= 0) return 0;
    std::memset(pMask, 0, static_cast<size_t>(nLength));
    auto mark = [&](long at) {
        if (at >= 0 && at < nLength) pMask[at] = 1;
    };
    if (nTgtDpi >= nSrcDpi) {
        const long start = bFromEnd ? static_cast<long>(nLength) - nOffset - nCount : nOffset;
        for (long i = 0; i < nCount; ++i) mark(start + i);
        return nCount > 0 ? nCount : 0;
    }
    if (nTgtDpi <= 0) return 0;
    const double r = static_cast<double>(nSrcDpi) / static_cast<double>(nTgtDpi);
    const float step = static_cast<float>(r);
    double acc = r - 1.0;
    long n = 0;
    for (long x = static_cast<long>(acc + 0.5); x <= nCount - 1; x = static_cast<long>(acc + 0.5)) {
        mark(bFromEnd ? static_cast<long>(nLength) - nOffset - x - 1 : nOffset + x);
        ++n;
        acc += step;
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// CScaling

CScaling::CScaling()
    : m_pLineBuf(nullptr),
      m_pSrcDib(nullptr),
      m_pDesDib(nullptr),
      m_bAverage(0),
      m_bHReduce(0),
      m_bHInterpolate(0),
      m_bVReduce(0),
      m_bVInterpolate(0),
      m_nVIndex(0),
      m_nVLine(0) {}

CScaling::~CScaling() { FreeBuffer(); }

int CScaling::AllocBuffer(long nBytes) {
    FreeBuffer();
    if (nBytes < 0) return 0;
    // One block: the carried-over line, then a scratch line of the same size.
    const size_t size = static_cast<size_t>(nBytes);
    // The scratch line is padded so that 16-byte windows near its end stay inside.
    m_pLineBuf = new (std::nothrow) unsigned char[2 * size + 32]();
    if (m_pLineBuf == nullptr) return 0;
    m_pScratch = m_pLineBuf + size;
    return 1;
}

void CScaling::FreeBuffer() {
    delete[] m_pLineBuf;
    m_pLineBuf = nullptr;
    m_pScratch = nullptr;
}

int CScaling::Reset(CDib* pSrc, CDib* pDes, short nXDpi, short nYDpi, int bAverage) {
    m_pPlan.reset();
    m_pSrcDib = pSrc;
    m_pDesDib = pDes;
    m_bAverage = bAverage;
    m_nVIndex = m_nVLine = 0;
    m_bHReduce = m_bHInterpolate = m_bVReduce = m_bVInterpolate = 0;
    if (pSrc == nullptr || pSrc->GetInfoHeader() == nullptr) {
        FreeBuffer();
        m_pSrcDib = m_pDesDib = nullptr;
        return 0;
    }

    unsigned short srcX = 0, srcY = 0;
    pSrc->GetDPI(&srcX, &srcY);
    const unsigned short x = static_cast<unsigned short>(nXDpi);
    unsigned short tgtX, tgtY;
    switch (nYDpi) {
    case -1: tgtX = std::min(srcX, x); tgtY = std::min(srcY, x); break;
    case 0: tgtX = tgtY = x; break;
    case 1: tgtX = std::max(srcX, x); tgtY = std::max(srcY, x); break;
    default: tgtX = x; tgtY = static_cast<unsigned short>(nYDpi); break;
    }
    m_bHReduce = tgtX < srcX;
    m_bHInterpolate = tgtX > srcX;
    m_bVReduce = tgtY < srcY;
    m_bVInterpolate = tgtY > srcY;

    m_nBit = pSrc->GetNBit();
    m_nSrcW = std::max(0L, pSrc->GetWidth());
    m_nSrcH = std::max(0L, pSrc->GetHeight());
    m_nSrcWByte = PixelBytes(m_nBit, m_nSrcW);
    m_nSrcLineByte = lumikit::imaging::PadLine(m_nSrcWByte);
    if (!AllocBuffer(m_nSrcLineByte)) {
        m_pSrcDib = m_pDesDib = nullptr;
        return 0;
    }

    const long desW = m_HTable.Reset(srcX, tgtX, m_nSrcW);
    const long desH = m_VTable.Reset(srcY, tgtY, m_nSrcH);
    if (desW < 0 || desH < 0) {
        FreeBuffer();
        m_pSrcDib = m_pDesDib = nullptr;
        return 0;
    }
    m_nDesW = desW;
    m_nDesH = desH;
    m_nDesWByte = PixelBytes(m_nBit, m_nDesW);
    m_nDesLineByte = lumikit::imaging::PadLine(m_nDesWByte);

    // Depths the toolkit does not know leave the destination as it is.
    if (pDes != nullptr && PixelBytes(m_nBit, 1) > 0) pDes->NewPixelBmp(m_nBit, desH, desW, tgtX, tgtY, nullptr);
    BuildGapTables();
    BuildPlan();
    return 1;
}

void CScaling::BuildPlan() {
    m_pPlan.reset();
    try {
        auto plan = std::make_unique<Plan>();
        for (long g = 2; g <= kMaxTableGap; ++g) {
            if (m_gapPtr[g] == nullptr) continue;
            plan->gapWeights[g].resize(static_cast<size_t>(g - 1));
            for (long t = 1; t < g; ++t) plan->gapWeights[g][t - 1] = FitWeights(g, t);
        }
        const long bpp = m_nBit / 8;
        if (m_bHReduce && m_bAverage && (m_nBit == 8 || m_nBit == 24) && m_nDesW > 0) {
            const int32_t* h = &m_HTable[0];
            plan->average.assign(static_cast<size_t>(m_nDesW), 0);
            for (long j = 0; j + 1 < m_nDesW; ++j) {
                // With a sum of at most 255 n the product stays exact while 255 n^2 < 2^40.
                const uint64_t n = static_cast<uint64_t>(h[j + 1] - h[j]);
                if (n > 1) plan->average[j] = n < 65536 ? (uint64_t{1} << 40) / n + 1 : ~uint64_t{0};
            }
        }
        if (m_bHInterpolate && (m_nBit == 8 || m_nBit == 24) && HasShuffle() && m_nSrcW > 0) {
            const int32_t* h = &m_HTable[0];
            std::vector<int32_t> left(static_cast<size_t>(m_nDesW));
            for (long p = 0, k = 0; p < m_nDesW; ++p) {
                while (k + 1 < m_nSrcW && h[k + 1] <= p) ++k;
                left[p] = static_cast<int32_t>(k);
            }
            auto lane = [&](long q) -> HLane {
                const long p = q / bpp, c = q % bpp, k = left[p];
                const int32_t a = static_cast<int32_t>(k * bpp + c);
                if (h[k] == p) return {a, a, 0, 0};
                return {a, static_cast<int32_t>(a + bpp), h[k + 1] - h[k], static_cast<int32_t>(h[k + 1] - p)};
            };
            for (long q0 = 0, n = 0; q0 < m_nDesWByte; q0 += n) {
                // As many output bytes as draw on one 16-byte window of the source; the
                // lanes left over repeat the last one.
                HLane ln[16];
                int32_t lo = 0, hi = 0;
                for (n = 0; n < 16 && q0 + n < m_nDesWByte; ++n) {
                    const HLane next = lane(q0 + n);
                    const int32_t nlo = n == 0 ? next.a : std::min(lo, next.a);
                    const int32_t nhi = n == 0 ? next.b : std::max(hi, next.b);
                    if (nhi - nlo > 15) break;
                    ln[n] = next;
                    lo = nlo;
                    hi = nhi;
                }
                for (long l = n; l < 16; ++l) ln[l] = ln[n - 1];
                HChunk ch{};
                ch.q0 = static_cast<int32_t>(q0);
                ch.src = lo;
                bool half = true, fits = true;
                GapWeights w[16];
                for (long l = 0; l < 16; ++l) {
                    if (ln[l].g == 0) {
                        w[l].ok = true;
                        continue;
                    }
                    if (ln[l].g <= kMaxTableGap && !plan->gapWeights[ln[l].g].empty()) w[l] = plan->gapWeights[ln[l].g][ln[l].t - 1];
                    fits = fits && w[l].ok;
                    half = half && IsHalf(w[l]);
                }
                if (!fits) {
                    ch.kind = 2;
                    ch.aux = static_cast<int32_t>(plan->lanes.size() / 16);
                    plan->lanes.insert(plan->lanes.end(), ln, ln + 16);
                } else {
                    for (long l = 0; l < 16; ++l) {
                        ch.a[l] = static_cast<uint8_t>(ln[l].a - ch.src);
                        ch.b[l] = static_cast<uint8_t>(ln[l].b - ch.src);
                    }
                    ch.kind = half ? 0 : 1;
                    if (!half) {
                        ch.aux = static_cast<int32_t>(plan->weights.size() / 32);
                        for (long l = 0; l < 16; ++l) {
                            plan->weights.push_back(w[l].m);
                            plan->weights.push_back(w[l].c);
                        }
                    }
                }
                plan->chunks.push_back(ch);
            }
            plan->horizontal = true;
        }
        m_pPlan = std::move(plan);
    } catch (const std::bad_alloc&) {
        m_pPlan.reset();  // the scalar paths need no plan
    }
}

bool CScaling::FillGapLine(unsigned char* pRow, const unsigned char* pA, const unsigned char* pB, long g, long t,
                           long nBytes) const {
    if (!m_pPlan || g > kMaxTableGap || m_pPlan->gapWeights[g].empty()) return false;
    const GapWeights w = m_pPlan->gapWeights[g][t - 1];
    if (!w.ok) return false;
    long c = 0;
#ifdef LK_SCALING_X86
    if (IsHalf(w)) {
        for (; c + 16 <= nBytes; c += 16) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pA + c));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pB + c));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pRow + c), _mm_avg_epu8(va, vb));
        }
    } else {
        const __m128i wc = _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(w.c)) << 16) |
                                                           static_cast<uint16_t>(w.m)));
        for (; c + 16 <= nBytes; c += 16) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pA + c));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pB + c));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pRow + c), Weighted(va, vb, wc, wc, wc, wc));
        }
    }
#endif
    for (; c < nBytes; ++c) pRow[c] = AddOffset(pB[c], ((pA[c] - pB[c]) * w.m + w.c) >> 15);
    return true;
}

void CScaling::InterpolateRow(unsigned char* pRow, const unsigned char* pA, const unsigned char* pB, long g, long t,
                              long nBytes) const {
    if (FillGapLine(pRow, pA, pB, g, t, nBytes)) return;
    if (const int16_t* tab = GapTable(g)) {
        const int16_t* offsets = tab + (t - 1) * kDiffs + 255;
        for (long c = 0; c < nBytes; ++c) pRow[c] = AddOffset(pB[c], offsets[pA[c] - pB[c]]);
        return;
    }
    for (long c = 0; c < nBytes; ++c) {
        const HLane ln{0, 1, static_cast<int32_t>(g), static_cast<int32_t>(t)};
        const unsigned char ends[2] = {pA[c], pB[c]};
        pRow[c] = DirectByte(ends, ln);
    }
}

// Both axes enlarged into a separate destination: each output line is made across from
// its source line, or from a line interpolated between two source lines, without the
// intermediate copies of doing one axis after the other; the bytes are the same.
long CScaling::EnlargeBoth(unsigned char* pDes, unsigned char* pSrc, long nLine) {
#ifdef LK_SCALING_X86
    const long n = std::min(nLine, m_nSrcH - m_nVIndex);
    if (n <= 0) return 0;
    const long stride = m_nSrcLineByte, ds = m_nDesLineByte;
    const long base = m_nVLine;
    const Plan& plan = *m_pPlan;
    auto across = [&](const unsigned char* from, long row) {
        RunChunks(plan.chunks.data(), plan.chunks.size(), plan.weights.data(), plan.lanes.data(), from,
                  pDes + row * ds, m_nDesWByte);
    };
    const unsigned char* prev = m_pLineBuf;
    long pprev = -1;
    for (long k = 0; k < n; ++k) {
        const unsigned char* line = pSrc + k * stride;
        const long pk = static_cast<long>(m_VTable[m_nVIndex + k]) - base;
        const long g = pk - pprev;
        for (long t = 1; t < g; ++t) {
            InterpolateRow(m_pScratch, prev, line, g, t, stride);
            across(m_pScratch, pk - t);
        }
        if (k + 1 < n) {
            across(line, pk);  // the 16-byte windows may reach into the next line
        } else {
            std::memcpy(m_pScratch, line, static_cast<size_t>(stride));
            across(m_pScratch, pk);
        }
        prev = line;
        pprev = pk;
    }
    m_nVIndex += n;
    m_nVLine = static_cast<long>(m_VTable[m_nVIndex - 1]) + 1;
    std::memcpy(m_pLineBuf, pSrc + (n - 1) * stride, static_cast<size_t>(stride));
    return pprev + 1;
#else
    (void)pDes, (void)pSrc, (void)nLine;
    return 0;
#endif
}

int CScaling::HInterpolateVector(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
#ifdef LK_SCALING_X86
    const long ss = bAligned ? m_nSrcLineByte : m_nSrcWByte;
    const long ds = bAligned ? m_nDesLineByte : m_nDesWByte;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const Plan& plan = *m_pPlan;
    // Each line is read from a copy, so the chunks may be written in any order; the lines
    // go from the last to the first because an output line covers later source lines.
    for (long i = nLine - 1; i >= 0; --i) {
        std::memcpy(m_pScratch, pSrc + i * ss, static_cast<size_t>(m_nSrcWByte));
        RunChunks(plan.chunks.data(), plan.chunks.size(), plan.weights.data(), plan.lanes.data(), m_pScratch,
                  out + i * ds, m_nDesWByte);
    }
    return 1;
#else
    (void)pDes, (void)pSrc, (void)nLine, (void)bAligned;
    return 0;
#endif
}

void CScaling::BuildGapTables() {
    try {
        BuildGapTablesUnchecked();
    } catch (const std::bad_alloc&) {
        m_gapTables.clear();  // without tables every gap is computed directly
    }
    for (long g = 0; g <= kMaxTableGap; ++g) {
        m_gapPtr[g] = (g < static_cast<long>(m_gapTables.size()) && !m_gapTables[g].empty()) ? m_gapTables[g].data()
                                                                                                : nullptr;
    }
}

void CScaling::BuildGapTablesUnchecked() {
    static_assert(sizeof(m_gapPtr) / sizeof(m_gapPtr[0]) == kMaxTableGap + 1, "one table pointer per gap length");
    std::vector<bool> wanted(kMaxTableGap + 1, false);
    auto collect = [&](CScalingTable& table, long count) {
        for (long i = 0; i + 1 < count; ++i) {
            const long g = static_cast<long>(table[i + 1]) - table[i];
            if (g >= 2 && g <= kMaxTableGap) wanted[g] = true;
        }
    };
    if (m_bHInterpolate && (m_nBit == 8 || m_nBit == 24)) collect(m_HTable, m_nSrcW);
    if (m_bVInterpolate) collect(m_VTable, m_nSrcH);
    for (long g = 0; g <= kMaxTableGap; ++g) {
        if (!wanted[g]) {
            if (g < static_cast<long>(m_gapTables.size())) m_gapTables[g].clear();
            continue;
        }
        if (g >= static_cast<long>(m_gapTables.size())) m_gapTables.resize(g + 1);
        std::vector<int16_t>& tab = m_gapTables[g];
        if (tab.size() == static_cast<size_t>((g - 1) * kDiffs)) continue;  // still there from before
        tab.resize(static_cast<size_t>((g - 1) * kDiffs));
        for (long t = 1; t < g; ++t)
            for (int d = -255; d <= 255; ++d) tab[(t - 1) * kDiffs + d + 255] = static_cast<int16_t>(GapOffset(g, t, d));
    }
}

const int16_t* CScaling::GapTable(long g) const { return (g >= 0 && g <= kMaxTableGap) ? m_gapPtr[g] : nullptr; }

long CScaling::Convert(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    if (m_pSrcDib == nullptr || m_pLineBuf == nullptr || pSrc == nullptr || nLine <= 0) return 0;
    if (m_bVInterpolate && m_bHInterpolate && pDes != nullptr && pDes != pSrc && m_pPlan && m_pPlan->horizontal)
        return EnlargeBoth(pDes, pSrc, nLine);
    long m = nLine;
    bool vertical = false;
    if (m_bVReduce) {
        m = VReduce(pDes, pSrc, nLine);
        vertical = true;
    } else if (m_bVInterpolate) {
        m = VInterpolate(pDes, pSrc, nLine);
        vertical = true;
    }
    if (m == 0) return 0;

    // After a vertical step with a destination buffer the lines are already there and the
    // horizontal step works in place on them.
    unsigned char* hSrc = (vertical && pDes != nullptr) ? pDes : pSrc;
    unsigned char* hDes = (vertical || pDes == hSrc) ? nullptr : pDes;
    int done = -1;
    if (m_bHReduce) {
        done = HReduce(hDes, hSrc, m, bAligned);
    } else if (m_bHInterpolate) {
        done = HInterpolate(hDes, hSrc, m, bAligned);
    }
    if (done != 1 && hDes != nullptr) {
        // Nothing scaled the lines across: they still have to reach the destination.
        const long srcStride = bAligned ? m_nSrcLineByte : m_nSrcWByte;
        const long desStride = bAligned ? m_nDesLineByte : m_nDesWByte;
        const long bytes = std::min(srcStride, desStride);
        for (long i = 0; i < m; ++i) std::memmove(hDes + i * desStride, hSrc + i * srcStride, bytes);
    }
    return m;
}

int CScaling::HReduce(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    switch (m_nBit) {
    case 1: return HReduce1(pDes, pSrc, nLine, bAligned);
    case 8: return HReduce8(pDes, pSrc, nLine, bAligned);
    case 24: return HReduce24(pDes, pSrc, nLine, bAligned);
    default: return 0;
    }
}

int CScaling::HInterpolate(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    switch (m_nBit) {
    case 1: return HInterpolate1(pDes, pSrc, nLine, bAligned);
    case 8: return HInterpolateGray8(pDes, pSrc, nLine, bAligned);
    case 24: return HInterpolate24(pDes, pSrc, nLine, bAligned);
    default: return 0;
    }
}

int CScaling::HReduce1(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    const long ss = bAligned ? m_nSrcLineByte : m_nSrcWByte;
    const long ds = bAligned ? m_nDesLineByte : m_nDesWByte;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const int32_t* h = &m_HTable[0];
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* s = pSrc + i * ss;
        unsigned char* d = out + i * ds;
        // Each byte is assembled before it is stored: in place, the byte it replaces may
        // still hold source pixels that this byte takes.
        unsigned bits = 0;
        long j = 0;
        for (; j < m_nDesW; ++j) {
            const long x = h[j];
            bits = (bits << 1) | ((s[x >> 3] >> (7 - (x & 7))) & 1u);
            if ((j & 7) == 7) {
                d[j >> 3] = static_cast<unsigned char>(bits);
                bits = 0;
            }
        }
        if ((j & 7) != 0) d[j >> 3] = static_cast<unsigned char>(bits << (8 - (j & 7)));
    }
    return 1;
}

int CScaling::HReduce8(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    const long ss = bAligned ? m_nSrcLineByte : m_nSrcWByte;
    const long ds = bAligned ? m_nDesLineByte : m_nDesWByte;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const int32_t* h = &m_HTable[0];
    const long last = m_nDesW - 1;
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* s = pSrc + i * ss;
        unsigned char* d = out + i * ds;
        if (!m_bAverage) {
            for (long j = 0; j < m_nDesW; ++j) d[j] = s[h[j]];
            continue;
        }
        if (const uint64_t* mul = m_pPlan && !m_pPlan->average.empty() ? m_pPlan->average.data() : nullptr) {
            for (long j = 0; j < m_nDesW; ++j) {
                const long a = h[j];
                if (mul[j] == 0) {
                    d[j] = s[a];
                    continue;
                }
                const long b = h[j + 1];
                uint64_t sum = 0;
                for (long k = a; k < b; ++k) sum += s[k];
                d[j] = static_cast<unsigned char>(~mul[j] != 0 ? (sum * mul[j]) >> 40 : sum / static_cast<uint64_t>(b - a));
            }
            continue;
        }
        for (long j = 0; j < m_nDesW; ++j) {
            const long a = h[j];
            if (j < last && h[j + 1] != a) {
                const long b = h[j + 1];
                unsigned sum = 0;
                for (long k = a; k < b; ++k) sum += s[k];
                d[j] = static_cast<unsigned char>(sum / static_cast<unsigned>(b - a));
            } else {
                d[j] = s[a];
            }
        }
    }
    return 1;
}

int CScaling::HReduce24(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    const long ss = bAligned ? m_nSrcLineByte : m_nSrcWByte;
    const long ds = bAligned ? m_nDesLineByte : m_nDesWByte;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const int32_t* h = &m_HTable[0];
    const long last = m_nDesW - 1;
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* s = pSrc + i * ss;
        unsigned char* d = out + i * ds;
        if (!m_bAverage) {
            for (long j = 0; j < m_nDesW; ++j) {
                const unsigned char* p = s + 3 * static_cast<long>(h[j]);
                unsigned char b = p[0], g = p[1], r = p[2];
                d[3 * j] = b;
                d[3 * j + 1] = g;
                d[3 * j + 2] = r;
            }
            continue;
        }
        if (const uint64_t* mul = m_pPlan && !m_pPlan->average.empty() ? m_pPlan->average.data() : nullptr) {
            for (long j = 0; j < m_nDesW; ++j) {
                const long a = h[j];
                const unsigned char* p = s + 3 * a;
                if (mul[j] == 0) {
                    const unsigned char b = p[0], g = p[1], r = p[2];
                    d[3 * j] = b;
                    d[3 * j + 1] = g;
                    d[3 * j + 2] = r;
                    continue;
                }
                const long n = h[j + 1] - a;
                uint64_t s0 = 0, s1 = 0, s2 = 0;
                for (long k = 0; k < n; ++k, p += 3) {
                    s0 += p[0];
                    s1 += p[1];
                    s2 += p[2];
                }
                if (~mul[j] != 0) {
                    s0 = (s0 * mul[j]) >> 40;
                    s1 = (s1 * mul[j]) >> 40;
                    s2 = (s2 * mul[j]) >> 40;
                } else {
                    s0 /= static_cast<uint64_t>(n);
                    s1 /= static_cast<uint64_t>(n);
                    s2 /= static_cast<uint64_t>(n);
                }
                d[3 * j] = static_cast<unsigned char>(s0);
                d[3 * j + 1] = static_cast<unsigned char>(s1);
                d[3 * j + 2] = static_cast<unsigned char>(s2);
            }
            continue;
        }
        for (long j = 0; j < m_nDesW; ++j) {
            const long a = h[j];
            if (j < last && h[j + 1] != a) {
                const long b = h[j + 1];
                unsigned sum[3] = {0, 0, 0};
                for (long k = a; k < b; ++k) {
                    sum[0] += s[3 * k];
                    sum[1] += s[3 * k + 1];
                    sum[2] += s[3 * k + 2];
                }
                const unsigned n = static_cast<unsigned>(b - a);
                d[3 * j] = static_cast<unsigned char>(sum[0] / n);
                d[3 * j + 1] = static_cast<unsigned char>(sum[1] / n);
                d[3 * j + 2] = static_cast<unsigned char>(sum[2] / n);
            } else {
                const unsigned char* p = s + 3 * a;
                unsigned char b = p[0], g = p[1], r = p[2];
                d[3 * j] = b;
                d[3 * j + 1] = g;
                d[3 * j + 2] = r;
            }
        }
    }
    return 1;
}

int CScaling::HInterpolateGray8(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    if (m_pPlan && m_pPlan->horizontal) return HInterpolateVector(pDes, pSrc, nLine, bAligned);
    const long ss = bAligned ? m_nSrcLineByte : m_nSrcWByte;
    const long ds = bAligned ? m_nDesLineByte : m_nDesWByte;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const int32_t* h = &m_HTable[0];
    const long w = m_nSrcW;
    if (w <= 0) return 1;
    for (long i = nLine - 1; i >= 0; --i) {
        const unsigned char* s = pSrc + i * ss;
        unsigned char* d = out + i * ds;
        int vr = s[w - 1];
        long pr = h[w - 1];
        d[pr] = static_cast<unsigned char>(vr);
        for (long k = w - 2; k >= 0; --k) {
            const int vl = s[k];
            const long pl = h[k];
            const long g = pr - pl;
            d[pl] = static_cast<unsigned char>(vl);  // at or right of k: no source still needed
            if (g >= 2) {
                if (const int16_t* tab = g <= kMaxTableGap ? m_gapPtr[g] : nullptr) {
                    const int16_t* row = tab + (vl - vr + 255);
                    for (long t = 1; t < g; ++t, row += kDiffs) d[pr - t] = AddOffset(vr, *row);
                } else {
                    FillGap(d, 1, pl, pr, vl, vr);
                }
            }
            vr = vl;
            pr = pl;
        }
    }
    return 1;
}

int CScaling::HInterpolate24(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    if (m_pPlan && m_pPlan->horizontal) return HInterpolateVector(pDes, pSrc, nLine, bAligned);
    const long ss = bAligned ? m_nSrcLineByte : m_nSrcWByte;
    const long ds = bAligned ? m_nDesLineByte : m_nDesWByte;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const int32_t* h = &m_HTable[0];
    const long w = m_nSrcW;
    if (w <= 0) return 1;
    for (long i = nLine - 1; i >= 0; --i) {
        const unsigned char* s = pSrc + i * ss;
        unsigned char* d = out + i * ds;
        int vr[3] = {s[3 * (w - 1)], s[3 * (w - 1) + 1], s[3 * (w - 1) + 2]};
        long pr = h[w - 1];
        for (int c = 0; c < 3; ++c) d[3 * pr + c] = static_cast<unsigned char>(vr[c]);
        for (long k = w - 2; k >= 0; --k) {
            const int vl[3] = {s[3 * k], s[3 * k + 1], s[3 * k + 2]};
            const long pl = h[k];
            const long g = pr - pl;
            if (const int16_t* tab = (g >= 2 && g <= kMaxTableGap) ? m_gapPtr[g] : nullptr) {
                const int16_t* r0 = tab + (vl[0] - vr[0] + 255);
                const int16_t* r1 = tab + (vl[1] - vr[1] + 255);
                const int16_t* r2 = tab + (vl[2] - vr[2] + 255);
                for (long t = 1; t < g; ++t, r0 += kDiffs, r1 += kDiffs, r2 += kDiffs) {
                    unsigned char* q = d + 3 * (pr - t);
                    q[0] = AddOffset(vr[0], *r0);
                    q[1] = AddOffset(vr[1], *r1);
                    q[2] = AddOffset(vr[2], *r2);
                }
            } else if (g >= 2) {
                for (int c = 0; c < 3; ++c) FillGap(d + c, 3, pl, pr, vl[c], vr[c]);
            }
            for (int c = 0; c < 3; ++c) {
                d[3 * pl + c] = static_cast<unsigned char>(vl[c]);
                vr[c] = vl[c];
            }
            pr = pl;
        }
    }
    return 1;
}

int CScaling::HInterpolate1(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    const long ss = bAligned ? m_nSrcLineByte : m_nSrcWByte;
    const long ds = bAligned ? m_nDesLineByte : m_nDesWByte;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const int32_t* h = &m_HTable[0];
    const long w = m_nSrcW;
    if (w <= 0) return 1;
    for (long i = nLine - 1; i >= 0; --i) {
        // A destination pixel may take a source pixel to its right that an in-place pass
        // would already have overwritten, so each line is read from a copy.
        std::memcpy(m_pScratch, pSrc + i * ss, static_cast<size_t>(m_nSrcWByte));
        const unsigned char* s = m_pScratch;
        unsigned char* d = out + i * ds;
        unsigned bits = 0;
        long k = 0;  // destination pixel p lies in [h[k], h[k+1]) and takes source pixel k+1
        long j = 0;
        for (; j < m_nDesW; ++j) {
            unsigned bit = 0;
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
    return 1;
}

long CScaling::VReduce(unsigned char* pDes, unsigned char* pSrc, long nLine) {
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const long stride = m_nSrcLineByte;
    const long start = m_nVLine;
    const long end = start + nLine;
    long produced = 0;
    while (m_nVIndex < m_nDesH) {
        const long s = m_VTable[m_nVIndex];
        if (s >= end) break;
        if (s >= start) {
            unsigned char* to = out + produced * stride;
            const unsigned char* from = pSrc + (s - start) * stride;
            if (to != from) std::memmove(to, from, static_cast<size_t>(stride));
            ++produced;
        }
        ++m_nVIndex;
    }
    m_nVLine = end;
    return produced;
}

long CScaling::VInterpolate(unsigned char* pDes, unsigned char* pSrc, long nLine) {
    // Lines past the bottom of the source image have no place in the table.
    const long n = std::min(nLine, m_nSrcH - m_nVIndex);
    if (n <= 0) return 0;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const long stride = m_nSrcLineByte;
    const long base = m_nVLine;
    auto pos = [&](long k) { return static_cast<long>(m_VTable[m_nVIndex + k]) - base; };
    auto fill = [&](const unsigned char* a, long pa, const unsigned char* b, long pb) {
        const long g = pb - pa;
        if (g < 2) return;
        if (const int16_t* tab = GapTable(g)) {
            for (long t = 1; t < g; ++t) {
                unsigned char* row = out + (pb - t) * stride;
                if (FillGapLine(row, a, b, g, t, stride)) continue;
                const int16_t* offsets = tab + (t - 1) * kDiffs + 255;
                for (long c = 0; c < stride; ++c) row[c] = AddOffset(b[c], offsets[a[c] - b[c]]);
            }
            return;
        }
        for (long c = 0; c < stride; ++c) {
            const double step =
                static_cast<float>(static_cast<double>(a[c] - b[c]) / static_cast<double>(pa - pb));
            double v = b[c];
            for (long p = pb - 1; p > pa; --p) {
                v -= step;
                out[p * stride + c] = RoundByte(v);
            }
        }
    };

    const long produced = pos(n - 1) + 1;
    for (long k = n - 1; k >= 0; --k) {
        const long pk = pos(k);
        unsigned char* to = out + pk * stride;
        const unsigned char* from = pSrc + k * stride;
        if (to != from) std::memmove(to, from, static_cast<size_t>(stride));
        if (k < n - 1) fill(to, pk, out + pos(k + 1) * stride, pos(k + 1));
    }
    // The gap before the block's first line closes on the last line of the previous block.
    fill(m_pLineBuf, -1, out + pos(0) * stride, pos(0));

    m_nVIndex += n;
    m_nVLine = static_cast<long>(m_VTable[m_nVIndex - 1]) + 1;
    std::memcpy(m_pLineBuf, out + (produced - 1) * stride, static_cast<size_t>(stride));
    return produced;
}

long CScaling::CalcSrcBNLine(long nDesLine) {
    if (m_pSrcDib == nullptr || m_pDesDib == nullptr) return nDesLine;
    const long d = m_nDesLineByte;
    const long e = m_bHReduce ? m_nSrcLineByte : m_nDesLineByte;
    if (e <= 0) return nDesLine;
    if (m_bVInterpolate && m_nSrcH > 0 && m_VTable[m_nSrcH - 1] - m_nVLine + 1 > nDesLine) {
        for (long i = m_nVIndex + 1; i < m_nSrcH; ++i) {
            if (m_VTable[i] - m_nVLine + 1 > nDesLine) return (i - m_nVIndex) * d / e;
        }
    }
    return nDesLine * d / e;
}

long CScaling::CalcMaxDesBNLine(long nSrcLine) {
    if (m_pSrcDib == nullptr || m_pDesDib == nullptr) return nSrcLine;
    if (m_nSrcH >= m_nDesH) return std::min(nSrcLine, m_nDesH);
    if (nSrcLine >= m_nSrcH) return m_nDesH;
    if (nSrcLine <= 0) return 0;
    long best = 0;
    for (long e = nSrcLine - 1; e < m_nSrcH; e += nSrcLine) {
        const long before = e - nSrcLine >= 0 ? static_cast<long>(m_VTable[e - nSrcLine]) : -1;
        best = std::max(best, static_cast<long>(m_VTable[e]) - before);
    }
    return best;
}

long CScaling::CalcMaxSrcBNLine(long nDesLine) {
    if (m_pSrcDib == nullptr || m_pDesDib == nullptr) return nDesLine;
    if (m_nSrcH >= m_nDesH) return std::min(nDesLine, m_nDesH);
    if (nDesLine >= m_nDesH) return m_nDesH;
    long best = 0, s0 = 0, y0 = 0;
    for (long i = 1; i < m_nSrcH; ++i) {
        if (m_VTable[i] - y0 + 1 > nDesLine) {
            best = std::max(best, i - s0);
            s0 = i;
            y0 = m_VTable[i];
        }
    }
    return best;
}

int CScaling::IsReduce(int* pbH, int* pbV) {
    if (pbH != nullptr) *pbH = m_bHReduce;
    if (pbV != nullptr) *pbV = m_bVReduce;
    return (m_bHReduce || m_bVReduce) ? 1 : 0;
}

int CScaling::IsInterpolate(int* pbH, int* pbV) {
    if (pbH != nullptr) *pbH = m_bHInterpolate;
    if (pbV != nullptr) *pbV = m_bVInterpolate;
    return (m_bHInterpolate || m_bVInterpolate) ? 1 : 0;
}

long CScaling::GetDesNPoint(short n) {
    if (n < 1 || n > m_HTable.GetCount()) return 0;
    return static_cast<long>(m_HTable[n - 1]) + 1;
}

// ---------------------------------------------------------------------------------------
// CVScaling

CVScaling::CVScaling() : m_pBuf(nullptr), m_nCount(0) {}

CVScaling::~CVScaling() { FreeBuffer(); }

int CVScaling::AllocBuf() {
    FreeBuffer();
    if (m_nCount <= 0) return 1;
    m_pBuf = new (std::nothrow) int32_t[static_cast<size_t>(m_nCount)]();
    return m_pBuf != nullptr ? 1 : 0;
}

void CVScaling::FreeBuffer() {
    delete[] m_pBuf;
    m_pBuf = nullptr;
}
