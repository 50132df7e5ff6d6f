// Tone tables and the five-adjustment gamma table.
#include "lumikit/tone.h"

#include "imaging/channel_image.h"
#include "platform/cpu_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Gates both the AVX-512 mapper and the branch that picks it, so on other processors only MapBytes
// is compiled.
#define LK_TONE_X86 1
#endif

// ---------------------------------------------------------------------------------------
// CToneFilter

namespace {
using RunMapper = void (*)(unsigned char* p, long n, const unsigned char* table);
RunMapper PickRunMapper();
}  // namespace

// The mapper is chosen here too, so that a derived filter that binds its image itself
// still has one.
CToneFilter::CToneFilter() : m_pDib(nullptr), m_nChannel(0), m_pMapRun(PickRunMapper()) {
    // The table starts as the identity, so Convert succeeds and changes nothing until another
    // table is set.
    CalcDefault(m_Table);
}

CToneFilter::~CToneFilter() = default;

void CToneFilter::SetTable(const unsigned char* pTable) {
    if (pTable != nullptr) std::memcpy(m_Table, pTable, sizeof(m_Table));
}

void CToneFilter::GetTable(unsigned char* pTable) const {
    if (pTable != nullptr) std::memcpy(pTable, m_Table, sizeof(m_Table));
}

void CToneFilter::Append(const unsigned char* pTable) {
    if (pTable == nullptr) return;
    // Composes the two tables, with the existing one applied first: if entry 10 holds 245 and
    // pTable[245] is 0, entry 10 becomes 0. pTable must be a separate table, since the entries are
    // rewritten while it is read.
    for (unsigned char& entry : m_Table) entry = pTable[entry];
}

unsigned int CToneFilter::Read(CFile& file) {
    // Read straight into the table: a short file leaves the remaining entries as they were.
    return file.Read(m_Table, sizeof(m_Table));
}

int CToneFilter::Write(CFile& file) const { return file.Write(m_Table, sizeof(m_Table)) ? 1 : 0; }

int CToneFilter::Reset(CDib* pDib) {
    // A refused image leaves the earlier image and mapper in place. An accepted one is kept by
    // pointer and not owned, so it must outlive the Convert calls that use it.
    if (!lumikit::imaging::IsChannelImage(pDib)) return 0;
    m_pDib = pDib;
    m_pMapRun = PickRunMapper();
    return 1;
}

int CToneFilter::IsDefault() const {
    for (int i = 0; i < 256; ++i) {
        if (m_Table[i] != i) return 0;
    }
    return 1;
}

int CToneFilter::Convert(unsigned char* pLines, long nLine) const {
    // This test comes before the null checks, so channel -1 or an identity table reports success
    // even with no image bound.
    if (m_nChannel == -1 || IsDefault()) return 1;
    if (m_pDib == nullptr || pLines == nullptr) return 0;
    // The layout comes from the bound image, so pLines must have its depth and line spacing.
    switch (m_pDib->GetNBit()) {
        case 8: return ConvertGray8(pLines, nLine);
        case 24: return Convert24(pLines, nLine);
        case 32: return Convert32(pLines, nLine);
        default: return 0;
    }
}

namespace {

// Every byte of a run through the table; unrolled so that the loads of several bytes
// overlap (faster here than assembling 64-bit words, whose shifts form a chain).
inline void MapBytes(unsigned char* p, long n, const unsigned char* table) {
    // All eight reads come before the first store because p and table could overlap as far as the
    // compiler knows, and it could not reorder them itself. With n = 19, two blocks cover bytes 0
    // to 15 and the last loop does 16 to 18.
    long i = 0;
    for (; i + 8 <= n; i += 8) {
        const unsigned char a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
        const unsigned char e = table[p[i + 4]], f = table[p[i + 5]], g = table[p[i + 6]],
                            h = table[p[i + 7]];
        p[i] = a;
        p[i + 1] = b;
        p[i + 2] = c;
        p[i + 3] = d;
        p[i + 4] = e;
        p[i + 5] = f;
        p[i + 6] = g;
        p[i + 7] = h;
    }
    for (; i < n; ++i) p[i] = table[p[i]];
}

#ifdef LK_TONE_X86
// 64 bytes at a time: the two halves of the table are two 128-entry two-register lookups,
// and each byte's top bit picks its half.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void MapBytesWide(unsigned char* p, long n,
                                                                         const unsigned char* table) {
    const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
    const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
    long i = 0;
    for (; i < n; i += 64) {
        // The mask has one bit for each byte still to do: 19 left gives the low 19 bits. A full
        // block needs its own case because shifting a 64-bit value by 64 is undefined.
        const __mmask64 inside = n - i >= 64 ? ~__mmask64{0} : (__mmask64{1} << (n - i)) - 1;
        const __m512i x = _mm512_maskz_loadu_epi8(inside, p + i);
        // The lookup uses only the low seven bits of each byte. For 200 these are 72, so lo gets
        // table[72] and hi gets table[128 + 72]; the top bit of 200 is set, so the blend keeps hi.
        const __m512i lo = _mm512_permutex2var_epi8(t0, x, t1);
        const __m512i hi = _mm512_permutex2var_epi8(t2, x, t3);
        // The masked store leaves bytes past the end of the run untouched, which matters when a
        // line's end is followed by padding or other data.
        _mm512_mask_storeu_epi8(p + i, inside, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi));
    }
}
#endif

// The run mapper of the processor level in force; Reset asks once.
RunMapper PickRunMapper() {
#ifdef LK_TONE_X86
    // The level must imply all three extensions in the target attribute of MapBytesWide, or
    // calling it would raise an illegal instruction.
    if (lumikit::platform::SimdAtLeast(lumikit::platform::SimdLevel::kAvx512)) return MapBytesWide;
#endif
    return MapBytes;
}

// One byte of every pixel: `offset` within pixels of `step` bytes.
inline void MapChannel(unsigned char* p, long nPixel, int step, int offset, const unsigned char* table) {
    unsigned char* q = p + offset;
    for (long x = 0; x < nPixel; ++x, q += step) *q = table[*q];
}

}  // namespace

int CToneFilter::ConvertGray8(unsigned char* pLines, long nLine) const {
    // Lines start stride bytes apart, but only GetWByte bytes of each are mapped. The channel
    // number plays no part for gray images.
    const long stride = m_pDib->GetLineByte();
    const long bytes = m_pDib->GetWByte();
    for (long i = 0; i < nLine; ++i) m_pMapRun(pLines + i * stride, bytes, m_Table);
    return 1;
}

// Direct-colour lines of `pixelBytes` bytes a pixel: every byte through the table
// (channel 0), or only the byte of red, green or blue (channels 1 to 3, stored blue first).
static int MapColourLines(unsigned char* pLines, long nLine, const CDib& dib, int pixelBytes, short channel,
                          const unsigned char* table, RunMapper mapRun) {
    // Rejected before any line is written, so a bad channel leaves the pixels unchanged.
    if (channel < 0 || channel > 3) return 0;
    const long stride = dib.GetLineByte();
    for (long i = 0; i < nLine; ++i) {
        unsigned char* line = pLines + i * stride;
        if (channel == 0) {
            mapRun(line, dib.GetWByte(), table);
        } else {
            // Blue is stored first, so 3 - channel gives offset 2 for red, 1 for green and 0 for
            // blue.
            MapChannel(line, dib.GetWidth(), pixelBytes, 3 - channel, table);
        }
    }
    return 1;
}

int CToneFilter::Convert24(unsigned char* pLines, long nLine) const {
    return MapColourLines(pLines, nLine, *m_pDib, 3, m_nChannel, m_Table, m_pMapRun);
}

int CToneFilter::Convert32(unsigned char* pLines, long nLine) const {
    return MapColourLines(pLines, nLine, *m_pDib, 4, m_nChannel, m_Table, m_pMapRun);
}

void CToneFilter::CalcDefault(unsigned char* pTable) {
    if (pTable == nullptr) return;
    for (int i = 0; i < 256; ++i) pTable[i] = static_cast<unsigned char>(i);
}

// Reverses the table already present instead of building one, so pTable must be filled first. The
// identity becomes 255 - i; in any other table the value at 10 moves to 245. A second call
// restores the original.
void CToneFilter::CalcInvert(unsigned char* pTable) {
    if (pTable == nullptr) return;
    std::reverse(pTable, pTable + 256);
}

void CToneFilter::CalcThreshold(unsigned char* pTable, unsigned char nThreshold) {
    if (pTable == nullptr) return;
    for (int i = 0; i < 256; ++i) pTable[i] = i >= nThreshold ? 255 : 0;
}

// ---------------------------------------------------------------------------------------
// CGammaFilter

CGammaFilter::CGammaFilter(short nBrightness, short nContrast, short nHighlight, short nGamma, short nShadow)
    : m_nBrightness(0), m_nContrast(0), m_nHighlight(0), m_nGamma(0), m_nShadow(0) {
    SetToneAdjust(nBrightness, nContrast, nHighlight, nGamma, nShadow);
}

void CGammaFilter::SetToneAdjust(short nBrightness, short nContrast, short nHighlight, short nGamma,
                                 short nShadow) {
    m_nBrightness = nBrightness;
    m_nContrast = nContrast;
    m_nHighlight = nHighlight;
    m_nGamma = nGamma;
    m_nShadow = nShadow;
    // Recomputed at once so that the table matches the stored adjustments; 8 bits gives 256
    // entries.
    CalcTable(m_Table, 8, nBrightness, nContrast, nHighlight, nGamma, nShadow);
}

void CGammaFilter::GetToneAdjust(short& nBrightness, short& nContrast, short& nHighlight, short& nGamma,
                                 short& nShadow) const {
    nBrightness = m_nBrightness;
    nContrast = m_nContrast;
    nHighlight = m_nHighlight;
    nGamma = m_nGamma;
    nShadow = m_nShadow;
}

int CGammaFilter::IsDefault() const {
    return (m_nBrightness == 0 && m_nContrast == 0 && m_nHighlight == 0 && m_nGamma == 0 && m_nShadow == 0)
               ? 1
               : 0;
}

void CGammaFilter::CalcTable(unsigned char* pTable, short nBits, short nBrightness, short nContrast,
                             short nHighlight, short nGamma, short nShadow) {
    // pTable needs room for 2 to the power nBits entries, up to 65536. Outside 0 to 16 bits it is
    // left unwritten.
    if (pTable == nullptr || nBits < 0 || nBits > 16) return;
    const long n = 1L << nBits;
    if (nBrightness == 0 && nContrast == 0 && nHighlight == 0 && nGamma == 0 && nShadow == 0) {
        // Handled apart because the general formula scales by 255/256 and truncates, which would
        // turn entry 255 into 254. For 10 bits the shift is 2, so 1023 gives 255; at 8 bits or
        // fewer the index is stored as it is.
        const int shift = std::max(nBits - 8, 0);
        for (long i = 0; i < n; ++i) pTable[i] = static_cast<unsigned char>(i >> shift);
        return;
    }
    const double b = nBrightness * 0.01;
    const double ct = nContrast * 0.005;
    const double h = nHighlight * 0.01;
    const double s = nShadow * 0.01;
    double g = 1.0;
    // Opposite settings give reciprocal gammas: 10 gives 2.0 and -10 gives 0.5.
    if (nGamma < 0) {
        g = 1.0 / (1.0 - 0.1 * nGamma);
    } else if (nGamma > 0) {
        g = 1.0 + 0.1 * nGamma;
    }
    double k;
    // Contrast 100 makes ct exactly 0.5, where the formula below would divide by zero, so a huge
    // slope stands in for a step. Contrast 50 gives k = 2 and -50 gives 0.5.
    if (ct == 0.5) {
        k = 1e10;
    } else if (ct == 0.0) {
        k = 1.0;
    } else if (ct > 0.0) {
        k = 0.5 / (0.5 - ct);
    } else {
        k = 2.0 * ct + 1.0;
    }
    // Positive highlight and negative shadow narrow the input range; the opposite signs narrow the
    // output range. Highlight 20 with shadow -30 leaves d = 0.5 and m = 2, so x = 0.3 maps to 0
    // and x = 0.8 to 1.
    const double d = 1.0 - std::max(h, 0.0) + std::min(s, 0.0);
    const double m = d == 0.0 ? 1e10 : (1.0 + std::min(h, 0.0) - std::max(s, 0.0)) / d;
    for (long i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / static_cast<double>(n);
        // Brightness is added before the contrast slope, so k scales it too. The slope pivots on
        // 0.5, which contrast leaves in place.
        double y = ((x + std::min(s, 0.0)) * m + std::max(s, 0.0) + b - 0.5) * k + 0.5;
        // Clamped first, because pow of a negative base with a fractional exponent is NaN.
        if (g != 1.0) y = std::pow(std::max(y, 0.0), 1.0 / g);
        unsigned char v;
        if (!(y > 0.0)) {  // also catches a NaN
            v = 0;
        } else if (y > 1.0) {
            v = 255;
        } else {
            // Truncates, so 0.5 gives 127 and only y = 1 reaches 255 here.
            v = static_cast<unsigned char>(static_cast<int>(255.0 * y));
        }
        pTable[i] = v;
    }
}
