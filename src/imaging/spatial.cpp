// 3 x 3 convolution, in place with a two-line work area.
#include "lumikit/spatial.h"

#include "imaging/name_list.h"

#include "imaging/channel_image.h"
#include "platform/cpu_features.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LK_SPATIAL_X86 1
#endif

const short CSpatialFilter::MaskCount = 6;

// A name's position in this list is its mask ID, so the order must match the records of MaskData.
const char CSpatialFilter::MaskNames[48] = "None\0Average\0Blur\0Sharp\0Edge Enhance\0DeScreen\0";

// Each mask: a 32-bit word holding the side n (16 bits) and 16 bits of 0, the divisor,
// then n x n coefficients row by row.
const int32_t CSpatialFilter::MaskData[] = {
    0, 0,                                      // None
    3, 12, 1,  1,  1,  1,  4, 1,  1,  1,  1,   // Average
    3, 9,  1,  1,  1,  1,  1, 1,  1,  1,  1,   // Blur
    3, 1,  0,  -1, 0,  -1, 5, -1, 0,  -1, 0,   // Sharp
    3, 1,  -1, -1, -1, -1, 9, -1, -1, -1, -1,  // Edge Enhance
    3, 14, 2,  1,  2,  1,  2, 1,  2,  1,  2,   // DeScreen
};

namespace {

using lumikit::imaging::NameAt;

constexpr int kMaskSide = 3;
// Weighted sums spanning at most this many values are mapped through a table.
constexpr long kMaxResultTable = 1L << 20;

// Divides with rounding, then limits to a byte: a sum of 1000 with divisor 9 gives 1004 / 9 = 111.
// Divisors below 2 leave the sum undivided. Negative sums end at 0 whichever way the division
// truncates.
inline unsigned char Finish(long long sum, long divisor) {
    if (divisor >= 2) sum = (sum + divisor / 2) / divisor;
    return static_cast<unsigned char>(std::clamp<long long>(sum, 0, 255));
}

}  // namespace

CSpatialFilter::CSpatialFilter()
    : m_nMaskID(0),
      m_nMaskSize(0),
      m_nDivisor(0),
      m_Mask{},
      m_nLinesDone(0),
      m_pLineBuf(nullptr),
      m_pDib(nullptr) {}

CSpatialFilter::~CSpatialFilter() {
    FreeBuffer();
    delete[] m_pResult;
    delete[] m_pSums;
}

// pBuf must have room for the whole of MaskNames, 48 bytes; with null only the count is returned.
short CSpatialFilter::EnumMasks(char* pBuf) {
    if (pBuf != nullptr) std::memcpy(pBuf, MaskNames, sizeof(MaskNames));
    return MaskCount;
}

// The comparison ignores case. The -1 for an unknown name is rejected by LoadMask, so the
// overloads taking a name return 0 for it.
short CSpatialFilter::GetMaskID(const char* pszName) {
    if (pszName == nullptr) return -1;
    for (short id = 0; id < MaskCount; ++id) {
        const char* name = NameAt(MaskNames, sizeof(MaskNames), id);
        if (name != nullptr && strcasecmp(name, pszName) == 0) return id;
    }
    return -1;
}

// IDs from MaskCount up to GetUserdefID() are accepted too, but have no entry in the list and
// yield an empty name.
int CSpatialFilter::GetMaskName(short nID, char* pszName) {
    if (nID < 0 || nID > GetUserdefID()) return 0;
    const char* name = nID < MaskCount ? NameAt(MaskNames, sizeof(MaskNames), nID) : nullptr;
    if (pszName != nullptr) std::strcpy(pszName, name != nullptr ? name : "");
    return 1;
}

int CSpatialFilter::LoadMask(short nID, long* pMask, short* pSize, long* pDivisor) {
    if (nID < 0 || nID >= MaskCount) return 0;
    const int32_t* p = MaskData;
    // Records differ in length, so they are walked: "None" takes 2 words and a 3 x 3 mask takes
    // 11, which puts "Sharp" (ID 3) at word 2 + 11 + 11 = 24.
    for (short i = 0; i < nID; ++i) p += 2 + p[0] * p[0];
    const int n = p[0];
    if (pSize != nullptr) *pSize = static_cast<short>(n);
    if (pDivisor != nullptr) *pDivisor = p[1];
    if (pMask != nullptr) {
        for (int k = 0; k < n * n; ++k) pMask[k] = p[2 + k];
    }
    return 1;
}

int CSpatialFilter::LoadMask(const char* pszName, long* pMask, short* pSize, long* pDivisor) {
    return LoadMask(GetMaskID(pszName), pMask, pSize, pDivisor);
}

// An invalid ID leaves the current mask as it was, since LoadMask rejects it before writing. The
// result table depends on coefficients and divisor, so every change of mask has to rebuild it.
int CSpatialFilter::SetMask(short nID) {
    if (!LoadMask(nID, m_Mask, &m_nMaskSize, &m_nDivisor)) return 0;
    m_nMaskID = nID;
    BuildResultTable();
    return 1;
}

int CSpatialFilter::SetMask(const char* pszName) { return SetMask(GetMaskID(pszName)); }

int CSpatialFilter::SetMask(const long* pMask, short nSize, long nDivisor) {
    // The filter only knows 3 x 3 neighbourhoods.
    if (pMask == nullptr || nSize != kMaskSide) return 0;
    for (int k = 0; k < nSize * nSize; ++k) m_Mask[k] = pMask[k];
    m_nMaskSize = nSize;
    m_nDivisor = nDivisor;
    m_nMaskID = GetUserdefID();
    BuildResultTable();
    return 1;
}

// The mask is copied only when both pointers are given, but the side is returned in any case, so a
// caller can ask for it first.
short CSpatialFilter::GetMask(long* pMask, long* pDivisor) const {
    if (pMask != nullptr && pDivisor != nullptr) {
        for (int k = 0; k < m_nMaskSize * m_nMaskSize; ++k) pMask[k] = m_Mask[k];
        *pDivisor = m_nDivisor;
    }
    return m_nMaskSize;
}

// Works out the output byte of every weighted sum the mask can produce, so that filtering needs no
// division. The old table is dropped first, so each early return leaves the state "no table",
// which ProcessScanFilter answers by calling Finish for every byte.
void CSpatialFilter::BuildResultTable() {
    delete[] m_pResult;
    m_pResult = nullptr;
    m_nResultMin = 0;
    m_nResultSize = 0;
    m_bFastFinish = false;
    if (m_nMaskSize != kMaskSide) return;
    // The extremes occur when the pixels under coefficients of one sign are 255 and the others 0.
    // "Sharp" has one 5 and four -1, so its sums run from -1020 to 1275 and the table has 2296
    // entries.
    long long lo = 0, hi = 0;
    for (int k = 0; k < 9; ++k) {
        if (m_Mask[k] < 0) lo += 255LL * m_Mask[k];
        if (m_Mask[k] > 0) hi += 255LL * m_Mask[k];
    }
    if (hi - lo + 1 > kMaxResultTable) return;  // large user coefficients: divide per value
    m_pResult = new (std::nothrow) unsigned char[static_cast<size_t>(hi - lo + 1)];
    if (m_pResult == nullptr) return;
    m_nResultMin = static_cast<long>(lo);
    m_nResultSize = static_cast<long>(hi - lo + 1);
    for (long long s = lo; s <= hi; ++s) m_pResult[s - lo] = Finish(s, m_nDivisor);
    BuildFastFinish(lo, hi);
}

// Decides whether the vector runs can finish a sum in 16-bit lanes, and finds the multiplier and
// shift that replace the division. When none is found m_bFastFinish stays false and the slower
// paths serve the mask.
void CSpatialFilter::BuildFastFinish(long long lo, long long hi) {
    m_bFastFinish = false;
    if (lo < INT16_MIN || hi > INT16_MAX) return;
    m_bDivide = m_nDivisor >= 2;
    if (!m_bDivide) {  // the sum itself, limited to 0 ... 255 by the saturating pack
        m_bFastFinish = true;
        return;
    }
    const long long half = m_nDivisor / 2;
    // The vector runs add half in signed 16-bit lanes, so the largest sum must still fit after
    // that.
    if (hi + half > INT16_MAX) return;
    // Sums below -half give 0 either way, so only 0 ... hi + half need the exact quotient.
    const uint32_t top = static_cast<uint32_t>(hi + half);
    const uint32_t d = static_cast<uint32_t>(m_nDivisor);
    for (int shift = 0; shift < 16; ++shift) {
        // The multiplier is 2^(16 + shift) / d rounded up, tried against every value that can
        // occur. For "Blur" d is 9 and top is 2295 + 4 = 2299; shift 0 gives 7282, and 1004 * 7282
        // >> 16 is 111, just as 1004 / 9.
        const uint64_t magic = ((uint64_t{1} << (16 + shift)) + d - 1) / d;
        // The multiplier has to fit an unsigned 16-bit lane, and larger shifts only make it grow,
        // so the search ends here.
        if (magic > 0xFFFF) break;
        bool exact = true;
        for (uint32_t t = 0; t <= top && exact; ++t)
            exact = ((t * static_cast<uint32_t>(magic)) >> 16 >> shift) == t / d;
        if (exact) {
            m_nHalf = static_cast<int16_t>(half);
            m_nMagic = static_cast<uint16_t>(magic);
            m_nShift = shift;
            m_bFastFinish = true;
            return;
        }
    }
}

// A size of 0 or less counts as success but leaves no buffer, and ProcessScanFilter then returns
// 0.
int CSpatialFilter::AllocBuffer(long nBytes) {
    FreeBuffer();
    if (nBytes <= 0) return 1;
    m_pLineBuf = new (std::nothrow) unsigned char[static_cast<size_t>(nBytes)]();
    if (m_pLineBuf == nullptr) return 0;
    m_nLineBufBytes = nBytes;
    return 1;
}

void CSpatialFilter::FreeBuffer() {
    delete[] m_pLineBuf;
    m_pLineBuf = nullptr;
    m_nLineBufBytes = 0;
}

// Prepares for an image without touching the mask. The image is only pointed to, not owned, and
// Convert reads its depth and line sizes from it again, so it must stay alive while lines are
// converted. The processor level is sampled here; a later change takes effect at the next Reset.
int CSpatialFilter::Reset(CDib* pDib) {
    if (!lumikit::imaging::IsChannelImage(pDib)) return 0;
    m_pDib = pDib;
    m_nLinesDone = 0;
    using lumikit::platform::SimdAtLeast;
    using lumikit::platform::SimdLevel;
    m_bVector8 = SimdAtLeast(SimdLevel::kSse2);
    m_bVector16 = SimdAtLeast(SimdLevel::kAvx2);
    // Room for a 3 x 3 mask whatever the current one is, so that a mask set after Reset
    // still finds its work area: two line slots for the delayed write-back and one line
    // of 16-bit weighted sums.
    delete[] m_pSums;
    m_pSums = new (std::nothrow) int16_t[static_cast<size_t>(pDib->GetLineByte()) + 1];
    return m_pSums != nullptr ? AllocBuffer(kMaskSide * pDib->GetLineByte()) : 0;
}

// Returns 1 with the lines untouched when the mask is "None" or no mask is set, and 0 when the
// filter cannot run. Otherwise the result is that of ProcessScanFilter, the byte length of a line.
long CSpatialFilter::Convert(unsigned char* pLines, long nLine) {
    if (m_nMaskID == 0 || m_nMaskSize == 0) return 1;
    if (m_pDib == nullptr || pLines == nullptr) return 0;
    switch (m_pDib->GetNBit()) {
        case 8: return ConvertGray8(pLines, nLine);
        case 24: return Convert24(pLines, nLine);
        default: return 0;
    }
}

long CSpatialFilter::ConvertGray8(unsigned char* pLines, long nLine) {
    return ProcessScanFilter(pLines, nLine);
}

long CSpatialFilter::Convert24(unsigned char* pLines, long nLine) { return ProcessScanFilter(pLines, nLine); }

namespace {

// One line of the filter. `at(sum)` turns a weighted sum into the output byte.
template <typename Sum, typename Finisher>
void FilterLine(const unsigned char* a, const unsigned char* c, const unsigned char* n, unsigned char* out,
                long bytes, int step, const long* mask, Finisher at) {
    // The coefficients are converted first so that products and sums are formed in Sum: int32_t is
    // enough where a result table exists, while large user coefficients need long long.
    const Sum k0 = mask[0], k1 = mask[1], k2 = mask[2], k3 = mask[3], k4 = mask[4], k5 = mask[5],
              k6 = mask[6], k7 = mask[7], k8 = mask[8];
    // x is the output byte; l and r are the offsets of its left and right neighbours, used alike
    // in the rows above, at and below it.
    auto one = [&](long x, long l, long r) {
        const Sum s = k0 * a[l] + k1 * a[x] + k2 * a[r] + k3 * c[l] + k4 * c[x] + k5 * c[r] + k6 * n[l] +
                      k7 * n[x] + k8 * n[r];
        out[x] = at(s);
    };
    // At the ends of the line the missing neighbour is the pixel itself.
    const long edge = std::min<long>(step, bytes);
    for (long x = 0; x < edge; ++x) one(x, x, x + step < bytes ? x + step : x);
    for (long x = step; x < bytes - step; ++x) one(x, x - step, x + step);
    // The lower limit of step keeps a line one pixel wide from being handled twice: with bytes =
    // step = 3 the first loop has already done it all.
    for (long x = std::max<long>(bytes - step, step); x < bytes; ++x) one(x, x - step, x);
}

// Eight 16-bit lanes: the weighted sums of the built-in masks (and of any mask whose
// coefficients keep every sum within 16 bits) are formed eight bytes at a time.
typedef int16_t Lanes __attribute__((vector_size(16)));
typedef uint8_t Bytes8 __attribute__((vector_size(8)));

// The copy lets p have any alignment, and as the source lanes are unsigned, values from 128 up
// stay positive.
inline Lanes Widen(const unsigned char* p) {
    Bytes8 b;
    std::memcpy(&b, p, sizeof(b));
    return __builtin_convertvector(b, Lanes);
}

// Weighted sums of one line into `sums`, then each sum through the result table.
void FilterLine16(const unsigned char* a, const unsigned char* c, const unsigned char* n, unsigned char* out,
                  int16_t* sums, long bytes, int step, const long* mask, const unsigned char* table,
                  long tableMin) {
    // Narrowing loses nothing here: the caller takes this path only when all sums fit 16 bits,
    // which limits each coefficient to -128 ... 128.
    const int16_t k0 = static_cast<int16_t>(mask[0]), k1 = static_cast<int16_t>(mask[1]),
                  k2 = static_cast<int16_t>(mask[2]), k3 = static_cast<int16_t>(mask[3]),
                  k4 = static_cast<int16_t>(mask[4]), k5 = static_cast<int16_t>(mask[5]),
                  k6 = static_cast<int16_t>(mask[6]), k7 = static_cast<int16_t>(mask[7]),
                  k8 = static_cast<int16_t>(mask[8]);
    auto one = [&](long x, long l, long r) {
        sums[x] = static_cast<int16_t>(k0 * a[l] + k1 * a[x] + k2 * a[r] + k3 * c[l] + k4 * c[x] + k5 * c[r] +
                                       k6 * n[l] + k7 * n[x] + k8 * n[r]);
    };
    const long edge = std::min<long>(step, bytes);
    for (long x = 0; x < edge; ++x) one(x, x, x + step < bytes ? x + step : x);
    long x = step;
    // The bound keeps the right neighbours inside the line. For 24 bytes with step 3, groups start
    // at 3 and 11, bytes 19 and 20 go one by one, and 21 to 23 form the right edge. Partial sums
    // cannot overflow a lane, because they too lie between the sum of all negative terms and that
    // of all positive ones.
    for (; x + 8 <= bytes - step; x += 8) {
        const Lanes s = k0 * Widen(a + x - step) + k1 * Widen(a + x) + k2 * Widen(a + x + step) +
                        k3 * Widen(c + x - step) + k4 * Widen(c + x) + k5 * Widen(c + x + step) +
                        k6 * Widen(n + x - step) + k7 * Widen(n + x) + k8 * Widen(n + x + step);
        std::memcpy(sums + x, &s, sizeof(s));
    }
    for (; x < bytes - step; ++x) one(x, x - step, x + step);
    for (x = std::max<long>(bytes - step, step); x < bytes; ++x) one(x, x - step, x);
    // Shifting the base lets a sum, negative or not, be the index itself: for "Sharp" tableMin is
    // -1020, so t[-1020] is table[0].
    const unsigned char* t = table - tableMin;
    for (x = 0; x < bytes; ++x) out[x] = t[sums[x]];
}

#ifdef LK_SPATIAL_X86
// What the vector runs need of the mask, gathered once per block. half, magic and shift count only
// when divide is set.
struct FastFinish {
    int16_t k[9];
    bool divide;
    int16_t half;
    uint16_t magic;
    int shift;
};

// Output bytes x0, x0 + 8, ... of one line (neighbours at +-step all inside the line) while a
// whole group of eight fits before `end`; returns where it stopped. The 16-bit sums wrap
// on the way but end in range, and the rounding division is a multiply-high and a shift.
long FilterRunSse2(const unsigned char* a, const unsigned char* c, const unsigned char* n, unsigned char* out,
                   long x, long end, long step, const FastFinish& f) {
    const __m128i zero = _mm_setzero_si128();
    __m128i k[9];
    for (int i = 0; i < 9; ++i) k[i] = _mm_set1_epi16(f.k[i]);
    const __m128i half = _mm_set1_epi16(f.half), magic = _mm_set1_epi16(static_cast<int16_t>(f.magic));
    const __m128i shift = _mm_cvtsi32_si128(f.shift);
    auto at = [&](const unsigned char* p) {
        // Interleaving with zero bytes widens eight pixels to 16-bit lanes without sign extension.
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    };
    for (; x + 8 <= end; x += 8) {
        __m128i s = _mm_mullo_epi16(k[0], at(a + x - step));
        s = _mm_add_epi16(s, _mm_mullo_epi16(k[1], at(a + x)));
        s = _mm_add_epi16(s, _mm_mullo_epi16(k[2], at(a + x + step)));
        s = _mm_add_epi16(s, _mm_mullo_epi16(k[3], at(c + x - step)));
        s = _mm_add_epi16(s, _mm_mullo_epi16(k[4], at(c + x)));
        s = _mm_add_epi16(s, _mm_mullo_epi16(k[5], at(c + x + step)));
        s = _mm_add_epi16(s, _mm_mullo_epi16(k[6], at(n + x - step)));
        s = _mm_add_epi16(s, _mm_mullo_epi16(k[7], at(n + x)));
        s = _mm_add_epi16(s, _mm_mullo_epi16(k[8], at(n + x + step)));
        // The steps are add half, raise negatives to 0, multiply high, shift. The maximum must
        // come before the multiplication, which is unsigned and would take -1 for 65535.
        if (f.divide)
            s = _mm_srl_epi16(_mm_mulhi_epu16(_mm_max_epi16(_mm_add_epi16(s, half), zero), magic), shift);
        // The pack limits each lane to 0 ... 255. That is the whole finish when there is no
        // division, and it still caps quotients above 255 when the divisor is small for the
        // coefficients. Only the low eight bytes are stored.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(s, s));
    }
    return x;
}

// The target attribute enables AVX2 for this function alone, whatever the rest is built for, so it
// may run only on a processor that has AVX2; `wide` in FilterLineFast is the guard.
__attribute__((target("avx2"))) inline __m256i Widen16(const unsigned char* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The same sixteen bytes at a time.
__attribute__((target("avx2"))) long FilterRunAvx2(const unsigned char* a, const unsigned char* c,
                                                   const unsigned char* n, unsigned char* out, long x,
                                                   long end, long step, const FastFinish& f) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i k[9];
    for (int i = 0; i < 9; ++i) k[i] = _mm256_set1_epi16(f.k[i]);
    const __m256i half = _mm256_set1_epi16(f.half), magic = _mm256_set1_epi16(static_cast<int16_t>(f.magic));
    const __m128i shift = _mm_cvtsi32_si128(f.shift);
    for (; x + 16 <= end; x += 16) {
        __m256i s = _mm256_mullo_epi16(k[0], Widen16(a + x - step));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(k[1], Widen16(a + x)));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(k[2], Widen16(a + x + step)));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(k[3], Widen16(c + x - step)));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(k[4], Widen16(c + x)));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(k[5], Widen16(c + x + step)));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(k[6], Widen16(n + x - step)));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(k[7], Widen16(n + x)));
        s = _mm256_add_epi16(s, _mm256_mullo_epi16(k[8], Widen16(n + x + step)));
        if (f.divide)
            s = _mm256_srl_epi16(_mm256_mulhi_epu16(_mm256_max_epi16(_mm256_add_epi16(s, half), zero), magic),
                                 shift);
        // The halves are packed as two 128-bit registers because the 256-bit pack works within
        // each half and would leave the bytes out of order.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_packus_epi16(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1)));
    }
    return x;
}

// One line: the ends and what the vector runs leave through the result table; `wide`
// lets AVX2 take sixteen bytes at a time before SSE2 takes eight.
void FilterLineFast(const unsigned char* a, const unsigned char* c, const unsigned char* n,
                    unsigned char* out, long bytes, int step, const long* mask, const FastFinish& f,
                    bool wide, const unsigned char* table, long tableMin) {
    const unsigned char* t = table - tableMin;
    auto one = [&](long x, long l, long r) {
        // The ends and leftovers take the result table instead of the multiplier. Both give the
        // same bytes, as BuildFastFinish accepts a multiplier only after checking it against the
        // true quotient.
        const int32_t s = mask[0] * a[l] + mask[1] * a[x] + mask[2] * a[r] + mask[3] * c[l] + mask[4] * c[x] +
                          mask[5] * c[r] + mask[6] * n[l] + mask[7] * n[x] + mask[8] * n[r];
        out[x] = t[s];
    };
    const long edge = std::min<long>(step, bytes);
    for (long x = 0; x < edge; ++x) one(x, x, x + step < bytes ? x + step : x);
    long x = step;
    const long end = bytes - step;
    // Each run continues where the last one stopped. For a gray line of 96 bytes the interior is 1
    // ... 94: AVX2 goes from 1 to 81, SSE2 to 89, and the scalar loop does the remaining six.
    if (wide) x = FilterRunAvx2(a, c, n, out, x, end, step, f);
    x = FilterRunSse2(a, c, n, out, x, end, step, f);
    for (; x < end; ++x) one(x, x - step, x + step);
    for (x = std::max<long>(end, step); x < bytes; ++x) one(x, x - step, x);
}
#endif

}  // namespace

// Filters a block in place and returns the line stride, or 0 when the mask or work area does not
// suit. Each output line is held in a slot until the next line has been computed from the
// unfiltered pixels.
long CSpatialFilter::ProcessScanFilter(unsigned char* pLines, long nLine) {
    const long stride = m_pDib->GetLineByte();
    const long bytes = m_pDib->GetWByte();
    const int step = m_pDib->GetNBit() == 24 ? 3 : 1;
    if (m_nMaskSize != kMaskSide || m_pLineBuf == nullptr || m_nLineBufBytes < 2 * stride) return 0;
    // An empty block is a success; returning here also keeps the final write-back from addressing
    // line -1.
    if (nLine <= 0) return stride;

    unsigned char* slots[2] = {m_pLineBuf, m_pLineBuf + stride};
    const long* mask = m_Mask;
    const long divisor = m_nDivisor;
    const unsigned char* table = m_pResult;
    const long tableMin = m_nResultMin;
    int16_t* sums = nullptr;
    // The 16-bit path needs every possible sum to fit int16_t, so both ends of the table's range
    // are tested.
    if (table != nullptr && m_pSums != nullptr && m_nResultMin >= INT16_MIN &&
        m_nResultMin + m_nResultSize - 1 <= INT16_MAX)
        sums = m_pSums;
#ifdef LK_SPATIAL_X86
    FastFinish fast{};
    const bool useFast = m_bFastFinish && table != nullptr && m_bVector8;
    const bool wide = m_bVector16;
    if (useFast) {
        for (int k = 0; k < 9; ++k) fast.k[k] = static_cast<int16_t>(mask[k]);
        fast.divide = m_bDivide;
        fast.half = m_nHalf;
        fast.magic = m_nMagic;
        fast.shift = m_nShift;
    }
#endif
    // The first and last lines of a block stand in for their missing neighbours. Nothing is
    // carried over between calls, so an image passed in several blocks gets such an edge at every
    // seam.
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* cur = pLines + i * stride;
        const unsigned char* above = i > 0 ? cur - stride : cur;
        const unsigned char* below = i < nLine - 1 ? cur + stride : cur;
        unsigned char* out = slots[i & 1];
#ifdef LK_SPATIAL_X86
        // The paths run from fastest to most general and give the same bytes: vector finish,
        // 16-bit sums with the table, 32-bit sums with the table, and division per value when
        // there is no table.
        if (useFast) {
            FilterLineFast(above, cur, below, out, bytes, step, mask, fast, wide, table, tableMin);
        } else
#endif
            if (sums != nullptr) {
            FilterLine16(above, cur, below, out, sums, bytes, step, mask, table, tableMin);
        } else if (table != nullptr) {
            FilterLine<int32_t>(above, cur, below, out, bytes, step, mask,
                                [=](int32_t s) { return table[s - tableMin]; });
        } else {
            FilterLine<long long>(above, cur, below, out, bytes, step, mask,
                                  [=](long long s) { return Finish(s, divisor); });
        }
        // The previous line is written back only now: it served unfiltered as the row
        // above the line just computed.
        if (i >= 1) std::memcpy(pLines + (i - 1) * stride, slots[(i - 1) & 1], static_cast<size_t>(bytes));
    }
    // The loop writes back only lines that have a successor, so the last one is still in its slot.
    // Just `bytes` bytes are copied, which leaves any padding up to the stride unchanged.
    std::memcpy(pLines + (nLine - 1) * stride, slots[(nLine - 1) & 1], static_cast<size_t>(bytes));
    m_nLinesDone += static_cast<int>(nLine);
    return stride;
}
