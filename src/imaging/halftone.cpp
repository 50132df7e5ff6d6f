// Ordered dithering with tiled threshold matrices.
#include "lumikit/halftone.h"

#include "imaging/name_list.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

// The ID of a pattern is its index in both PatternNames and Patterns, so the two lists must keep
// the same order and Count must match their number of entries.
const short CHalftone::Count = 12;

const char CHalftone::PatternNames[120] =
    "Checkerboard\0Honeycomb\0Dark Mesh\0Light Mesh\0Diamond\0Ripple\0Short Block\0Tall Block\0"
    "Diagonal\0Needlepoint\0Stripe\0Speckle\0";

// Each matrix: its side n as a 16-bit little-endian value, then n x n thresholds row by
// row; a side of 0 ends the list.
const unsigned char CHalftone::Patterns[341] = {
    8,   0,  // Checkerboard
    244, 158, 140, 209, 35,  102, 82,  13,  253, 217, 239, 252, 2,   18,  30,  0,   249, 248, 201, 251,
    3,   41,  8,   4,   225, 177, 192, 233, 23,  56,  66,  49,  32,  91,  72,  10,  206, 129, 149, 241,
    2,   15,  26,  0,   252, 236, 213, 253, 3,   38,  6,   4,   251, 196, 246, 249, 21,  52,  60,  45,
    221, 167, 186, 229, 8,   0,  // Honeycomb
    242, 255, 212, 229, 64,  0,   213, 136, 45,  66,  191, 26,  10,  227, 155, 81,  0,   84,  156, 8,
    243, 173, 99,  27,  119, 101, 139, 138, 195, 117, 46,  255, 255, 46,  117, 195, 138, 139, 101, 119,
    27,  99,  173, 243, 8,   156, 84,  0,   81,  155, 227, 10,  26,  191, 66,  45,  136, 213, 0,   64,
    229, 212, 255, 242, 6,   0,  // Dark Mesh
    52,  67,  133, 130, 145, 138, 28,  77,  202, 125, 154, 236, 102, 86,  185, 115, 166, 175, 135, 132,
    67,  142, 131, 52,  236, 202, 77,  149, 128, 28,  175, 185, 92,  160, 121, 109, 6,   0,  // Light Mesh
    69,  49,  235, 123, 209, 223, 0,   35,  241, 5,   192, 255, 14,  24,  246, 9,   164, 252, 216, 230,
    42,  201, 84,  57,  255, 241, 30,  181, 5,   0,   252, 246, 19,  148, 9,   14,  5,   0,  // Diamond
    125, 80,  188, 248, 143, 36,  187, 48,  12,  128, 212, 0,   4,   96,  20,  68,  242, 56,  28,  255,
    157, 112, 155, 252, 227, 5,   0,  // Ripple
    57,  178, 198, 191, 165, 206, 58,  48,  214, 68,  38,  156, 80,  8,   144, 221, 18,  28,  227, 87,
    123, 135, 101, 112, 212, 4,   0,                                                         // Short Block
    242, 255, 212, 229, 45,  66,  191, 26,  0,   84,  156, 8,   119, 101, 139, 138, 4,   0,  // Tall Block
    165, 179, 139, 150, 45,  189, 126, 34,  56,  202, 114, 21,  68,  215, 96,  85,  4,   0,  // Diagonal
    156, 12,  233, 204, 24,  64,  213, 168, 77,  106, 186, 23,  124, 139, 52,  76,  3,   0,  // Needlepoint
    199, 59,  176, 103, 224, 128, 154, 80,  104, 2,   0,                                     // Stripe
    36,  160, 40,  240, 2,   0,                                                              // Speckle
    228, 104, 40,  160, 0,   0,
};

namespace {

using lumikit::imaging::NameAt;

}  // namespace

CHalftone::CHalftone()
    : m_nPatternID(0),
      m_nPatternSize(0),
      m_Pattern{},
      m_nRow(1),
      m_pRow(m_Pattern),
      m_pSrcDib(nullptr),
      m_pDesDib(nullptr) {}

CHalftone::CHalftone(const CHalftone& other) : m_pRow(m_Pattern) { *this = other; }

// Copies the position within the matrix as well as the matrix, so a copy taken between two blocks
// goes on with the same threshold row. Both objects then point at the same two bitmaps.
CHalftone& CHalftone::operator=(const CHalftone& other) {
    if (this == &other) return *this;
    m_nPatternID = other.m_nPatternID;
    m_nPatternSize = other.m_nPatternSize;
    std::memcpy(m_Pattern, other.m_Pattern, sizeof(m_Pattern));
    m_nRow = other.m_nRow;
    // The row pointer points into this object's own matrix, never into the other's.
    m_pRow = m_Pattern + (other.m_pRow - other.m_Pattern);
    m_pSrcDib = other.m_pSrcDib;
    m_pDesDib = other.m_pDesDib;
    m_bGraySrc = other.m_bGraySrc;
    m_nSrcLineByte = other.m_nSrcLineByte;
    m_nDesLineByte = other.m_nDesLineByte;
    m_nDesWidth = other.m_nDesWidth;
    return *this;
}

// The buffer must take all 120 bytes of the name list, in which a zero byte ends each name; a null
// buffer asks only for the count.
short CHalftone::EnumPattern(char* pBuf) {
    if (pBuf != nullptr) std::memcpy(pBuf, PatternNames, sizeof(PatternNames));
    return Count;
}

// The comparison ignores case, so "dark mesh" finds ID 2; -1 means a null or unknown name.
short CHalftone::GetPatternID(const char* pszName) {
    if (pszName == nullptr) return -1;
    for (short id = 0; id < Count; ++id) {
        const char* name = NameAt(PatternNames, sizeof(PatternNames), id);
        if (name != nullptr && strcasecmp(name, pszName) == 0) return id;
    }
    return -1;
}

// The caller's buffer needs 13 bytes to take the longest name, Checkerboard. An ID outside the
// list writes an empty string and returns 0.
int CHalftone::GetPatternName(short nID, char* pszName) {
    const char* name = (nID >= 0 && nID < Count) ? NameAt(PatternNames, sizeof(PatternNames), nID) : nullptr;
    if (pszName != nullptr) std::strcpy(pszName, name != nullptr ? name : "");
    return name != nullptr ? 1 : 0;
}

int CHalftone::LoadPattern(short nID, unsigned char* pPattern, short& nSize) {
    // The user's matrix is not in the table: this succeeds without writing pPattern or nSize, so
    // SetPattern keeps the matrix it already holds.
    if (nID == GetUserdefID()) return 1;
    if (nID < 0 || nID >= Count) return 0;
    const unsigned char* p = Patterns;
    for (short i = 0; i < nID; ++i) {
        const int n = p[0] | (p[1] << 8);
        // Entries differ in size and can only be reached by stepping over those before them: ID 2
        // lies behind two 8 x 8 matrices, 2 * (2 + 64) = 132 bytes in.
        p += 2 + n * n;
    }
    const int n = p[0] | (p[1] << 8);
    if (pPattern != nullptr) std::memcpy(pPattern, p + 2, static_cast<size_t>(n * n));
    nSize = static_cast<short>(n);
    return 1;
}

int CHalftone::LoadPattern(const char* pszName, unsigned char* pPattern, short& nSize) {
    return LoadPattern(GetPatternID(pszName), pPattern, nSize);
}

// Loads straight into m_Pattern and m_nPatternSize, then starts again at row 1. When LoadPattern
// refuses the ID it has written nothing, so the current pattern stays in force.
int CHalftone::SetPattern(short nID) {
    if (!LoadPattern(nID, m_Pattern, m_nPatternSize)) return 0;
    m_nPatternID = nID;
    m_nRow = 1;
    m_pRow = m_Pattern;
    return 1;
}

int CHalftone::SetPattern(const char* pszName) { return SetPattern(GetPatternID(pszName)); }

int CHalftone::SetPattern(const unsigned char* pPattern, short nSize) {
    // The matrix store holds 8 x 8 thresholds; anything larger would run past it.
    if (pPattern == nullptr || nSize < 1 || nSize > 8) return 0;
    std::memcpy(m_Pattern, pPattern, static_cast<size_t>(nSize * nSize));
    m_nPatternSize = nSize;
    m_nPatternID = GetUserdefID();
    m_nRow = 1;
    m_pRow = m_Pattern;
    return 1;
}

short CHalftone::GetPattern(unsigned char* pOut) const {
    if (pOut != nullptr) std::memcpy(pOut, m_Pattern, static_cast<size_t>(m_nPatternSize * m_nPatternSize));
    return m_nPatternSize;
}

int CHalftone::Reset(CDib* pSrc, CDib* pDes) {
    m_pSrcDib = pSrc;
    m_pDesDib = pDes;
    m_nRow = 1;
    m_pRow = m_Pattern;
    if (pSrc == nullptr || pDes == nullptr) return 0;
    unsigned short xDpi = 0, yDpi = 0;
    pSrc->GetDPI(&xDpi, &yDpi);
    m_bGraySrc = pSrc->IsGray8() != 0;
    const long width = pSrc->GetWidth();
    // The width is cut to whole output bytes, 8 pixels of 1 bit or 2 of 4 bits: 21 source pixels
    // give 16 or 20, and the rest at the right is dropped.
    m_nDesWidth = m_bGraySrc ? width / 8 * 8 : width / 2 * 2;
    pDes->NewPixelBmp(m_bGraySrc ? 1 : 4, pSrc->GetHeight(), m_nDesWidth, xDpi, yDpi, nullptr);
    m_nSrcLineByte = pSrc->GetLineByte();
    m_nDesLineByte = pDes->GetLineByte();
    return 1;
}

// m_nRow counts from 1: with a side of 5 it runs from 1 to 5 and back to 1. It lives in the
// object, so the next block goes on in the pattern where the last one ended.
void CHalftone::NextRow() {
    if (++m_nRow > m_nPatternSize) m_nRow = 1;
    m_pRow = m_Pattern + (m_nRow - 1) * m_nPatternSize;
}

// Writes the result over the source in the caller's buffer, with lines spaced by the destination's
// line size, and returns that size, or 0 when it refuses. Blocks must come in image order, since
// each line moves the threshold row on; Reset starts it over.
long CHalftone::Convert(unsigned char* pLines, long nLine) {
    if (m_pSrcDib == nullptr || m_pDesDib == nullptr || pLines == nullptr || m_nPatternSize < 1) return 0;
    // This has to come before the switch: a grey 8-bit image gets 1-bit output, while the 8-bit
    // images left for the switch go through their palette.
    if (m_bGraySrc) return ConvertGray8(pLines, nLine);
    switch (m_pSrcDib->GetNBit()) {
        case 4: return Convert4(pLines, nLine);
        case 8: return Convert8(pLines, nLine);
        case 24: return Convert24(pLines, nLine);
        default: return 0;
    }
}

namespace {

typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// Eight 0/1 bytes (pixel j in byte j) to one byte with pixel 0 in the top bit: the
// multiplication moves byte j's bit to bit 63 - j without carries between them.
inline unsigned char PackBits(uint64_t ones) {
    // With only pixels 0 and 1 set, ones is 0x0101 and the result is 0xC0. Pixel 0 must be the
    // lowest byte, as a little-endian load leaves it.
    return static_cast<unsigned char>((ones * 0x8040201008040201ULL) >> 56);
}

}  // namespace

long CHalftone::ConvertGray8(unsigned char* pLines, long nLine) {
    const int n = m_nPatternSize;
    // The divisor is the greatest common divisor of n and 8. A side of 6 gives 48 / 2 = 24, and a
    // side of 7 gives 56, the longest period, which sets the size of t.
    const int period = n * 8 / (n % 8 == 0 ? 8 : (n % 4 == 0 ? 4 : (n % 2 == 0 ? 2 : 1)));  // lcm(n, 8)
    const long bytes = m_nDesWidth / 8;
    for (long i = 0; i < nLine; ++i) {
        // The current row repeated over one period of whole bytes, and 16 more so that a
        // run of 16 thresholds can start anywhere in the period.
        unsigned char t[56 + 16];
        for (int k = 0; k < period + 16; ++k) t[k] = m_pRow[k % n];
        const unsigned char* s = pLines + i * m_nSrcLineByte;
        unsigned char* d = pLines + i * m_nDesLineByte;
        int off = 0;
        long b = 0;
        // Sixteen pixels are compared at once; all of them are read before the two bytes
        // are stored, which in place overlay the first two of them.
        for (; b + 2 <= bytes; b += 2, s += 16) {
            Bytes16 pixels, thresholds;
            std::memcpy(&pixels, s, 16);
            std::memcpy(&thresholds, t + off, 16);
            // The comparison leaves 0xFF in each byte whose pixel is strictly above its threshold;
            // the mask turns that into the 0 or 1 that PackBits expects.
            const Bytes16 ones = reinterpret_cast<Bytes16>(pixels > thresholds) & 1;
            uint64_t lo, hi;
            std::memcpy(&lo, &ones, 8);
            std::memcpy(&hi, reinterpret_cast<const unsigned char*>(&ones) + 8, 8);
            d[b] = PackBits(lo);
            d[b + 1] = PackBits(hi);
            // off is the place of the next pixel within the repeated row: with n = 6 the period is
            // 24 and off goes 0, 16, 8, 0.
            off = (off + 16) % period;
        }
        // At most one output byte is left here, when their number is odd. It gets the same
        // comparison pixel by pixel, the first pixel ending in the top bit.
        for (; b < bytes; ++b, s += 8) {
            const unsigned char* r = t + off;
            unsigned v = 0;
            for (int k = 0; k < 8; ++k) v = (v << 1) | unsigned(s[k] > r[k]);
            d[b] = static_cast<unsigned char>(v);
            off = (off + 8) % period;
        }
        NextRow();
    }
    return m_nDesLineByte;
}

long CHalftone::Convert4(unsigned char* pLines, long nLine) { return ConvertColor(pLines, nLine, 4); }

long CHalftone::Convert8(unsigned char* pLines, long nLine) { return ConvertColor(pLines, nLine, 8); }

long CHalftone::Convert24(unsigned char* pLines, long nLine) {
    const int n = m_nPatternSize;
    // The loop goes up to 112 for a side of 7, which with the 16 extra pixels sets the size of t;
    // a side of 8 stays at 16.
    int period = 16;  // lcm(n, 16) pixels: a run of 16 pixels starts at a multiple of 16
    while (period % n != 0) period += 16;
    const long pairs = m_nDesWidth / 2;
    // Red is worth 4, green 2 and blue 1: red 200, green 100 and blue 30 against a threshold of 80
    // give 6.
    auto bits = [](unsigned r, unsigned g, unsigned b, unsigned t) {
        return (unsigned(r > t) << 2) | (unsigned(g > t) << 1) | unsigned(b > t);
    };
    for (long i = 0; i < nLine; ++i) {
        // The row's thresholds, one per byte of each pixel, over a period and 16 more pixels.
        unsigned char t[3 * (112 + 16)];
        // The three channels of a pixel share one threshold, hence k / 3: entries 0 to 2 take the
        // row's first value, 3 to 5 its second.
        for (int k = 0; k < 3 * (period + 16); ++k) t[k] = m_pRow[(k / 3) % n];
        const unsigned char* s = pLines + i * m_nSrcLineByte;
        unsigned char* d = pLines + i * m_nDesLineByte;
        int off = 0;
        long j = 0;
        // Sixteen pixels (48 bytes) are compared at once and read completely before their
        // eight result bytes overlay the first of them.
        for (; j + 8 <= pairs; j += 8) {
            // The last 4-byte load below starts at byte 45 and so reads byte 48, one past the
            // flags; the spare bytes keep that load inside the array.
            unsigned char ones[48 + 4];
            for (int part = 0; part < 3; ++part) {
                Bytes16 pixels, thresholds;
                std::memcpy(&pixels, s + 6 * j + 16 * part, 16);
                std::memcpy(&thresholds, t + 3 * off + 16 * part, 16);
                const Bytes16 gt = reinterpret_cast<Bytes16>(pixels > thresholds) & 1;
                std::memcpy(ones + 16 * part, &gt, 16);
            }
            ones[48] = ones[49] = ones[50] = ones[51] = 0;
            for (int q = 0; q < 8; ++q) {
                // Blue, green and red flags of a pixel are bytes 0, 1, 2 of a 32-bit word;
                // one multiplication adds them as blue + 2 green + 4 red in bits 16-18.
                uint32_t a, b;
                std::memcpy(&a, ones + 6 * q, 4);
                std::memcpy(&b, ones + 6 * q + 3, 4);
                const uint32_t hi = (((a & 0x010101u) * 0x010204u) >> 16) & 7u;
                const uint32_t lo = (((b & 0x010101u) * 0x010204u) >> 16) & 7u;
                d[j + q] = static_cast<unsigned char>((hi << 4) | lo);
            }
            off = (off + 16) % period;
        }
        // The pixels left over must go on in the pattern where the wide loop stopped: after 16
        // pixels with a side of 5, that is column 1.
        int col = static_cast<int>((2 * j) % n);
        for (; j < pairs; ++j) {
            const unsigned t0 = m_pRow[col];
            if (++col == n) col = 0;
            const unsigned t1 = m_pRow[col];
            if (++col == n) col = 0;
            const unsigned char* p = s + 6 * j;
            d[j] = static_cast<unsigned char>((bits(p[2], p[1], p[0], t0) << 4) | bits(p[5], p[4], p[3], t1));
        }
        NextRow();
    }
    return m_nDesLineByte;
}

// Looks each colour up in the source's palette for 4 and 8 bits, and so gives up when there is
// none, then compares its channels with the threshold of the pixel's column.
long CHalftone::ConvertColor(unsigned char* pLines, long nLine, int nKind) {
    const RGBQUAD* pal = m_pSrcDib->GetRgbQuad();
    if (nKind != 24 && pal == nullptr) return 0;
    const int n = m_nPatternSize;
    const long pairs = m_nDesWidth / 2;
    auto bits = [](unsigned r, unsigned g, unsigned b, unsigned t) {
        return (unsigned(r > t) << 2) | (unsigned(g > t) << 1) | unsigned(b > t);
    };
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* s = pLines + i * m_nSrcLineByte;
        unsigned char* d = pLines + i * m_nDesLineByte;
        int col = 0;
        for (long j = 0; j < pairs; ++j) {
            const unsigned t0 = m_pRow[col];
            if (++col == n) col = 0;
            const unsigned t1 = m_pRow[col];
            if (++col == n) col = 0;
            unsigned hi, lo;
            if (nKind == 24) {
                const unsigned char* p = s + 6 * j;
                hi = bits(p[2], p[1], p[0], t0);
                lo = bits(p[5], p[4], p[3], t1);
            } else if (nKind == 8) {
                // Index bytes 2j and 2j + 1 are read before output byte j is stored, so on the
                // first line, where input and output start together, only used bytes are
                // overwritten.
                const RGBQUAD& a = pal[s[2 * j]];
                const RGBQUAD& b = pal[s[2 * j + 1]];
                hi = bits(a.rgbRed, a.rgbGreen, a.rgbBlue, t0);
                lo = bits(b.rgbRed, b.rgbGreen, b.rgbBlue, t1);
            } else {
                // One source byte holds two palette indexes with the left pixel in the high four
                // bits, the same layout as the output byte.
                const RGBQUAD& a = pal[s[j] >> 4];
                const RGBQUAD& b = pal[s[j] & 0x0F];
                hi = bits(a.rgbRed, a.rgbGreen, a.rgbBlue, t0);
                lo = bits(b.rgbRed, b.rgbGreen, b.rgbBlue, t1);
            }
            d[j] = static_cast<unsigned char>((hi << 4) | lo);
        }
        NextRow();
    }
    return m_nDesLineByte;
}
