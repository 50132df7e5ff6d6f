// Histogram counting and the tone tables derived from histograms.
#include "lumikit/histogram.h"

#include "imaging/channel_image.h"
#include "platform/cpu_features.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LK_HISTO_X86 1
#endif

namespace {

// The luminance weights, one product per channel level, so that the per-pixel sum adds
// exactly the products the formula 0.17697 R + 0.8124 G + 0.01063 B forms.
struct LumaTables {
    double r[256], g[256], b[256];
    LumaTables() {
        for (int i = 0; i < 256; ++i) {
            r[i] = 0.17697 * i;
            g[i] = 0.8124 * i;
            b[i] = 0.01063 * i;
        }
    }
};

const LumaTables& Luma() {
    static const LumaTables tables;
    return tables;
}

// The luminance bin of one blue-green-red pixel, by the formula itself.
inline int LumaBin(const unsigned char* p, const LumaTables& t) {
    double y = t.r[p[2]] + t.g[p[1]] + t.b[p[0]];
    if (y > 255.0) y = 255.0;
    return static_cast<int>(y);
}

#ifdef LK_HISTO_X86
// Bins of the eight pixels at `at` into out[0 ... 7]; the result flags the pixels whose
// N / 100000 is whole.
__attribute__((target("avx2"))) inline unsigned LumaBins8(const unsigned char* at, int32_t* out) {
    const __m256i pickBG = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1, 0, -1, 1,
                                            -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
    const __m256i pickRG = _mm256_setr_epi8(2, -1, 1, -1, 5, -1, 4, -1, 8, -1, 7, -1, 11, -1, 10, -1, 2, -1,
                                            1, -1, 5, -1, 4, -1, 8, -1, 7, -1, 11, -1, 10, -1);
    const __m256i pickG = _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1, 1, -1,
                                           -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
    const __m256i wBG = _mm256_set1_epi32((27080 << 16) | 1063);
    const __m256i wRG = _mm256_set1_epi32((27080 << 16) | 17697);
    const __m256i wG = _mm256_set1_epi32(27080);
    const __m256i unit = _mm256_set1_epi32(100000);
    const __m256i below = _mm256_set1_epi32(99999);
    // The relative errors of the product stay below 2^-22; the bias of 2^-20 keeps the
    // product under the quotient, and 255 times it keeps the product above quotient - 1.
    const __m256 inverse = _mm256_set1_ps(static_cast<float>(1e-5 * (1.0 - 1.0 / (1 << 20))));
    const __m256i px =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(at + 12), reinterpret_cast<const __m128i*>(at));
    const __m256i n =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(px, pickBG), wBG),
                                          _mm256_madd_epi16(_mm256_shuffle_epi8(px, pickRG), wRG)),
                         _mm256_madd_epi16(_mm256_shuffle_epi8(px, pickG), wG));
    // A single-precision quotient by a divisor made a little larger than 100000 is the
    // true quotient or one less; the remainder settles which.
    __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(n), inverse));
    __m256i rem = _mm256_sub_epi32(n, _mm256_mullo_epi32(q, unit));
    const __m256i high = _mm256_cmpgt_epi32(rem, below);
    q = _mm256_sub_epi32(q, high);
    rem = _mm256_sub_epi32(rem, _mm256_and_si256(high, unit));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), q);
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(rem, _mm256_setzero_si256()))));
}

// Luminance bins of 24-bit pixels, sixteen at a time, in integers. The weights have five
// decimal places, so the double-precision sum differs from N / 100000, with the integer
// N = 17697 R + 81240 G + 1063 B, by less than 1e-12, while a fractional N / 100000 lies at
// least 1e-5 from the next integer: there the bin is the integer quotient. Only where N / 100000 is a whole
// number (every grey, among others) can the rounding of the double-precision sum tip the bin one lower, so
// those pixels take the formula itself. Returns the pixels counted.
__attribute__((target("avx2"))) long CountLuma24Wide(const unsigned char* p, long width,
                                                     uint32_t (*counts)[256], const LumaTables& t) {
    alignas(32) int32_t bins[16];
    long x = 0;
    // Each step reads four bytes past its pixels.
    for (; x + 18 <= width; x += 16, p += 48) {
        unsigned whole = LumaBins8(p, bins) | (LumaBins8(p + 24, bins + 8) << 8);
        while (whole != 0) {
            const int l = __builtin_ctz(whole);
            bins[l] = LumaBin(p + 3 * l, t);
            whole &= whole - 1;
        }
        for (int l = 0; l < 16; l += 4) {
            ++counts[0][bins[l]];
            ++counts[1][bins[l + 1]];
            ++counts[2][bins[l + 2]];
            ++counts[3][bins[l + 3]];
        }
    }
    return x;
}
#endif

// A table level from a fraction of 255: its ceiling, kept inside 0 ... 255.
unsigned char CeilLevel(double v) {
    const double c = std::ceil(v);
    if (!(c > 0.0)) return 0;
    if (c > 255.0) return 255;
    return static_cast<unsigned char>(c);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CHistogram

CHistogram::CHistogram() : m_pDib(nullptr), m_nChannel(0) { ResetTable(); }

void CHistogram::SetTable(const double* pBins) {
    if (pBins != nullptr) std::memcpy(m_Histo, pBins, sizeof(m_Histo));
}

void CHistogram::GetTable(double* pBins) const {
    if (pBins != nullptr) std::memcpy(pBins, m_Histo, sizeof(m_Histo));
}

void CHistogram::ResetTable() {
    for (double& bin : m_Histo) bin = 0.0;
}

int CHistogram::Reset(CDib* pDib) {
    if (!lumikit::imaging::IsChannelImage(pDib)) return 0;
    m_pDib = pDib;
    m_bWide = lumikit::platform::SimdAtLeast(lumikit::platform::SimdLevel::kAvx2);
    ResetTable();
    return 1;
}

int CHistogram::Count(unsigned char* pLines, long nLine) {
    if (m_pDib == nullptr || pLines == nullptr) return 0;
    switch (m_pDib->GetNBit()) {
        case 8: return CountGray8(pLines, nLine);
        case 24: return Count24(pLines, nLine);
        case 32: return Count32(pLines, nLine);
        default: return 0;
    }
}

int CHistogram::CountGray8(unsigned char* pLines, long nLine) {
    const long stride = m_pDib->GetLineByte();
    const long bytes = m_pDib->GetWByte();
    // 16-bit counters in eight sets, so that neighbouring samples of one level do not wait
    // on one another and the counters stay in few cache lines; bytes are loaded one by one,
    // which costs fewer instructions than picking them out of wider words. The bins get the
    // totals before any counter could pass 65535, and at the end of the block.
    constexpr int kSets = 8;
    constexpr long kGroup = 2 * kSets;
    constexpr long kSegment = 1L << 18;  // a set gains at most kSegment / 8 + 15 per piece
    uint16_t counts[kSets][256] = {};
    long pending = 0;  // most any one counter can have gained since the last flush
    auto flush = [&] {
        for (int v = 0; v < 256; ++v) {
            uint32_t total = 0;
            for (int k = 0; k < kSets; ++k) total += counts[k][v];
            m_Histo[v] += static_cast<double>(total);
        }
        std::memset(counts, 0, sizeof(counts));
        pending = 0;
    };
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* line = pLines + i * stride;
        for (long from = 0; from < bytes; from += kSegment) {
            const long len = std::min(kSegment, bytes - from);
            const long gain = len / kSets + kGroup - 1;
            if (pending + gain > 0xFFFF) flush();
            pending += gain;
            const unsigned char* p = line + from;
            long x = 0;
            for (; x + kGroup <= len; x += kGroup) {
#pragma GCC unroll 16
                for (int b = 0; b < kGroup; ++b) ++counts[b % kSets][p[x + b]];
            }
            for (; x < len; ++x) ++counts[0][p[x]];
        }
    }
    flush();
    return 1;
}

int CHistogram::Count24(unsigned char* pLines, long nLine) { return CountColor(pLines, nLine, 3); }

int CHistogram::Count32(unsigned char* pLines, long nLine) { return CountColor(pLines, nLine, 4); }

int CHistogram::CountColor(unsigned char* pLines, long nLine, int nStep) {
    const long stride = m_pDib->GetLineByte();
    const long width = m_pDib->GetWidth();
    // Integer counters, four sets so that neighbouring samples of one level do not wait on
    // one another; the bins get the totals once per block.
    uint32_t counts[4][256] = {};
    auto flush = [&] {
        for (int v = 0; v < 256; ++v) {
            m_Histo[v] += static_cast<double>(counts[0][v]) + counts[1][v] + counts[2][v] + counts[3][v];
            counts[0][v] = counts[1][v] = counts[2][v] = counts[3][v] = 0;
        }
    };
    if (m_nChannel == 0) {
        const LumaTables& t = Luma();
#ifdef LK_HISTO_X86
        const bool wide = nStep == 3 && m_bWide;
#endif
        for (long i = 0; i < nLine; ++i) {
            const unsigned char* p = pLines + i * stride;
            long x = 0;
#ifdef LK_HISTO_X86
            if (wide) {
                x = CountLuma24Wide(p, width, counts, t);
                p += 3 * x;
            }
#endif
            for (; x < width; ++x, p += nStep) ++counts[x & 3][LumaBin(p, t)];
            if ((i & 0xFFF) == 0xFFF) flush();  // keep the 32-bit counters far from overflowing
        }
    } else if (m_nChannel >= 1 && m_nChannel <= 3) {
        const int offset = 3 - m_nChannel;
        for (long i = 0; i < nLine; ++i) {
            const unsigned char* p = pLines + i * stride + offset;
            for (long x = 0; x < width; ++x, p += nStep) ++counts[x & 3][*p];
            if ((i & 0xFFF) == 0xFFF) flush();
        }
    }
    flush();
    return 1;
}

unsigned char CHistogram::CalcAutoThreshold() const {
    double sum = 0.0, moment = 0.0;
    for (int i = 0; i < 256; ++i) {
        sum += m_Histo[i];
        moment += i * m_Histo[i];
    }
    if (sum == 0.0) return 0;
    const double mean = moment / sum;
    int lower = 0, upper = 255;
    double lowerBest = 0.0, upperBest = 0.0;
    for (int i = 0; i < 256; ++i) {
        if (i < mean) {
            if (m_Histo[i] > lowerBest) {
                lowerBest = m_Histo[i];
                lower = i;
            }
        } else if (m_Histo[i] > upperBest) {
            upperBest = m_Histo[i];
            upper = i;
        }
    }
    return static_cast<unsigned char>((lower + upper) / 2);
}

void CHistogram::CalcLinear(double* pOut, double a, double b) {
    if (pOut == nullptr) return;
    pOut[0] = a;
    for (int i = 1; i < 256; ++i) pOut[i] = pOut[i - 1] + (b - a) * (1.0 / 255.0);
}

void CHistogram::CalcGaussian(double* pOut, double a, double b) {
    if (pOut == nullptr) return;
    for (int i = 0; i < 256; ++i) {
        const double z = (i - a) / b;
        pOut[i] = std::exp(-0.5 * z * z);
    }
}

void CHistogram::CalcExponential(double* pOut, double a, double b) {
    if (pOut == nullptr) return;
    for (int i = 0; i < 256; ++i) pOut[i] = i >= b ? a * std::exp(-b * (i - a)) : 0.0;
}

void CHistogram::CalsRayleight(double* pOut, double a, double b) {
    if (pOut == nullptr) return;
    for (int i = 0; i < 256; ++i) {
        const double d = i - b;
        pOut[i] = i >= b ? (d / (a * a)) * std::exp(-0.5 * (d / a) * (d / a)) : 0.0;
    }
}

void CHistogram::CalsHyperbolicCubicRoot(double* pOut, double a, double b) {
    if (pOut == nullptr) return;
    pOut[0] = 0.0;
    for (int i = 1; i < 256; ++i) {
        pOut[i] = (a <= i && i <= b) ? std::pow(static_cast<double>(i), -2.0 / 3.0) * (1.0 / 3.0) /
                                           (std::pow(b, 1.0 / 3.0) - std::pow(a, 1.0 / 3.0))
                                     : 0.0;
    }
}

void CHistogram::CalcHyperbolicLog(double* pOut, double a, double b) {
    if (pOut == nullptr) return;
    pOut[0] = 0.0;
    for (int i = 1; i < 256; ++i)
        pOut[i] = (a <= i && i <= b) ? (1.0 / (std::log(b) - std::log(a))) / i : 0.0;
}

// ---------------------------------------------------------------------------------------
// CHistoFilter

CHistoFilter::CHistoFilter() = default;

void CHistoFilter::HistoAutoThreshold(unsigned char* pOut) {
    const unsigned char t = m_Histogram.CalcAutoThreshold();
    if (pOut != nullptr) *pOut = t;
    CalcThreshold(m_Table, t);
}

void CHistoFilter::HistoScaling() {
    const double* bins = m_Histogram.GetTable();
    int lo = -1, hi = -1;
    for (int i = 0; i < 256; ++i) {
        if (bins[i] > 0.0) {
            if (lo < 0) lo = i;
            hi = i;
        }
    }
    if (lo < 0 || hi <= lo) return;
    for (int i = 0; i < 256; ++i) {
        if (i < lo) {
            m_Table[i] = 0;
        } else if (i > hi) {
            m_Table[i] = 255;
        } else {
            m_Table[i] = CeilLevel(static_cast<double>(i - lo) / static_cast<double>(hi - lo) * 255.0);
        }
    }
}

void CHistoFilter::HistoEqualization() {
    const double* bins = m_Histogram.GetTable();
    double c[256];
    c[0] = bins[0];
    for (int i = 1; i < 256; ++i) c[i] = c[i - 1] + bins[i];
    if (c[255] == c[0]) return;
    const double span = c[255] - c[0];
    for (int i = 0; i < 256; ++i) m_Table[i] = CeilLevel((c[i] - c[0]) / span * 255.0);
}

void CHistoFilter::HistoLinearize(unsigned char a, unsigned char b) {
    double target[256];
    CHistogram::CalcLinear(target, a, b);
    HistoPreScribe(target);
}

void CHistoFilter::HistoPreScribe(const double* pTarget) {
    if (pTarget == nullptr) return;
    double t[256];
    t[0] = pTarget[0];
    for (int i = 1; i < 256; ++i) t[i] = t[i - 1] + pTarget[i];
    const double span = t[255] - t[0];
    // Without a growing cumulative target there is nothing to map onto.
    if (!(span > 0.0)) return;
    unsigned char g[256];
    for (int i = 0; i < 256; ++i) g[i] = CeilLevel((t[i] - t[0]) / span * 255.0);

    HistoEqualization();
    unsigned char e[256];
    std::memcpy(e, m_Table, sizeof(e));
    int k = 0;
    for (int j = 0; j < 256; ++j) {
        while (k <= 254 && e[j] > g[k + 1]) ++k;
        m_Table[j] = static_cast<unsigned char>(k <= 254 ? k : 255);
    }
}
