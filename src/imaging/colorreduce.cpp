#include "lumikit/colorreduce.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/palette.h"

namespace {

// The three luminance products of every level, computed once: the sum of the looked-up
// products is the same double as the products computed per pixel.
struct LuminanceTables {  // levels 0 ... 255 (a 16-bit pixel's are 0 ... 63)
    double red[256], green[256], blue[256];
    LuminanceTables() {
        for (int i = 0; i < 256; ++i) {
            red[i] = i * 0.17697;
            green[i] = i * 0.8124;
            blue[i] = i * 0.01063;
        }
    }
};
const LuminanceTables kLuminance;

// Grey value of one colour by the channel rule. A grey colour keeps its level exactly:
// the luminance weights do not add up to exactly 1 in floating point.
template <int Ch>
inline unsigned Grey(unsigned r, unsigned g, unsigned b) {
    if constexpr (Ch == 0) {
        if (r == g && g == b) return r;
        return static_cast<unsigned>(
            static_cast<int>(kLuminance.red[r] + kLuminance.green[g] + kLuminance.blue[b]));
    } else if constexpr (Ch == 1) {
        return r;
    } else if constexpr (Ch == 2) {
        return g;
    } else if constexpr (Ch == 3) {
        return b;
    } else if constexpr (Ch == -2) {
        if (r == g && g == b) return r;
        return (r + g + b) / 3;
    } else {
        return 0;
    }
}

// Whether the grey value is above the threshold. For luminance the truncated value is
// above it exactly when the luminance reaches threshold + 1 (luminance is never
// negative), which spares the conversion to an integer.
template <int Ch>
inline bool Above(unsigned r, unsigned g, unsigned b, int threshold, double limit) {
    if constexpr (Ch == 0) {
        const double y = kLuminance.red[r] + kLuminance.green[g] + kLuminance.blue[b];
        return (r == g && g == b) ? int(r) > threshold : y >= limit;
    } else {
        (void)limit;
        return int(Grey<Ch>(r, g, b)) > threshold;
    }
}

unsigned GreyOf(unsigned r, unsigned g, unsigned b, short channel) {
    switch (channel) {
        case 0: return Grey<0>(r, g, b);
        case 1: return Grey<1>(r, g, b);
        case 2: return Grey<2>(r, g, b);
        case 3: return Grey<3>(r, g, b);
        case -2: return Grey<-2>(r, g, b);
        default: return 0;
    }
}

// Red, green and blue of a pixel of a direct-colour depth.
template <int Bpp>
inline void Split(const unsigned char* p, unsigned& r, unsigned& g, unsigned& b) {
    if constexpr (Bpp == 2) {
        const unsigned v = p[0] | (unsigned(p[1]) << 8);
        b = v & 0x1F;
        g = (v >> 5) & 0x1F;
        r = v >> 10;
    } else {
        b = p[0];
        g = p[1];
        r = p[2];
    }
}

// Calls body.template operator()<Bpp, Ch>() for the runtime depth (2, 3 or 4 bytes) and
// channel, so that the pixel loops are compiled once per combination without a branch
// per pixel.
template <class Body>
void ForDirect(int bpp, short channel, Body&& body) {
    auto byChannel = [&](auto bppTag) {
        constexpr int B = decltype(bppTag)::value;
        switch (channel) {
            case 0: body.template operator()<B, 0>(); break;
            case 1: body.template operator()<B, 1>(); break;
            case 2: body.template operator()<B, 2>(); break;
            case 3: body.template operator()<B, 3>(); break;
            case -2: body.template operator()<B, -2>(); break;
            default: body.template operator()<B, 99>(); break;
        }
    };
    switch (bpp) {
        case 2: byChannel(std::integral_constant<int, 2>{}); break;
        case 3: byChannel(std::integral_constant<int, 3>{}); break;
        default: byChannel(std::integral_constant<int, 4>{}); break;
    }
}

// One output bit per source pixel (1 = white), packed from the most significant bit; a
// byte is stored once its eight pixels are read, so a line ends on whole bytes.
template <int Bpp, int Ch>
void DirectToGray1(unsigned char* lines, long nLine, long srcLB, long desLB, long desWidth, int threshold) {
    const double limit = threshold + 1.0;
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* s = lines + i * srcLB;
        unsigned char* d = lines + i * desLB;
        for (long x = 0; x < desWidth; x += 8, s += 8 * Bpp) {
            unsigned acc = 0;
            for (int k = 0; k < 8; ++k) {
                unsigned r, g, b;
                Split<Bpp>(s + k * Bpp, r, g, b);
                acc = (acc << 1) | (Above<Ch>(r, g, b, threshold, limit) ? 1u : 0u);
            }
            d[x >> 3] = static_cast<unsigned char>(acc);
        }
    }
}

template <int Bpp, int Ch>
void DirectToGray8(unsigned char* lines, long nLine, long srcLB, long desLB, long width) {
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* s = lines + i * srcLB;
        unsigned char* d = lines + i * desLB;
        for (long x = 0; x < width; ++x, s += Bpp) {
            unsigned r, g, b;
            Split<Bpp>(s, r, g, b);
            d[x] = static_cast<unsigned char>(Grey<Ch>(r, g, b));
        }
    }
}

// Grey value of every colour-table entry; the pixel byte itself when the table is grey.
void PaletteGreys(const RGBQUAD* pal, int count, short channel, bool identity, unsigned char* out) {
    for (int i = 0; i < 256; ++i) {
        if (identity)
            out[i] = static_cast<unsigned char>(i);
        else if (i < count)
            out[i] =
                static_cast<unsigned char>(GreyOf(pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue, channel));
        else
            out[i] = 0;
    }
}

// Nearest destination colour with a one-colour memory: scanned images repeat colours in
// runs, and the search over the palette is the expensive part.
class Nearest {
public:
    Nearest(const RGBQUAD* pal, int count) : m_count(count) {
        for (int i = 0; i < count; ++i)
            m_entries[i] = PALETTEENTRY{pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue, 0};
    }
    unsigned char operator()(unsigned r, unsigned g, unsigned b) {
        const unsigned key = (r << 16) | (g << 8) | b;
        if (key != m_lastKey) {
            const int i =
                lumikit::NearestPaletteEntry(m_entries, m_count, uint8_t(r), uint8_t(g), uint8_t(b));
            m_last = static_cast<unsigned char>(i < 0 ? 0 : i);
            m_lastKey = key;
        }
        return m_last;
    }

private:
    PALETTEENTRY m_entries[256];
    int m_count;
    unsigned m_lastKey = 0xFFFFFFFFu;
    unsigned char m_last = 0;
};

// Palette indexes for every pixel: one byte each, or two per byte (first pixel in the
// high nibble, the byte stored after its second pixel) when bNibbles is set.
template <int Bpp>
void DirectToIndex(unsigned char* lines, long nLine, long srcLB, long desLB, long desWidth, Nearest& nearest,
                   bool bNibbles) {
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* s = lines + i * srcLB;
        unsigned char* d = lines + i * desLB;
        unsigned r, g, b;
        if (!bNibbles) {
            for (long x = 0; x < desWidth; ++x, s += Bpp) {
                Split<Bpp>(s, r, g, b);
                d[x] = nearest(r, g, b);
            }
            continue;
        }
        for (long x = 0; x < desWidth; x += 2, s += 2 * Bpp) {  // even width
            Split<Bpp>(s, r, g, b);
            const unsigned hi = nearest(r, g, b);
            Split<Bpp>(s + Bpp, r, g, b);
            const unsigned lo = nearest(r, g, b);
            d[x >> 1] = static_cast<unsigned char>((hi << 4) | (lo & 0x0F));
        }
    }
}

// Colour-table entries a source or destination depth carries.
int TableEntries(unsigned short bits) { return bits == 4 ? 16 : bits == 8 ? 256 : bits == 1 ? 2 : 0; }

}  // namespace

CColorReduce::CColorReduce()
    : m_pTableBuf(nullptr),
      m_pTable0(nullptr),
      m_pTable1(nullptr),
      m_pTable2(nullptr),
      m_pSingleTable(nullptr),
      m_nMode(-1),
      m_pSrcDib(nullptr),
      m_pDesDib(nullptr),
      m_nThreshold(0),
      m_nChannel(0),
      m_bSrcGray(0),
      m_IndexTable(nullptr) {}

CColorReduce::~CColorReduce() {
    FreeBuffer();
    free(m_IndexTable);
}

CColorReduce::CColorReduce(const CColorReduce& other) : CColorReduce() { CopyFrom(other); }

CColorReduce& CColorReduce::operator=(const CColorReduce& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

void CColorReduce::CopyFrom(const CColorReduce& other) {
    // Each object owns its own blocks; a block that cannot be duplicated is left out.
    FreeBuffer();
    if (other.m_pTableBuf && AllocBuffer(other.m_pSingleTable != nullptr))
        memcpy(m_pTableBuf, other.m_pTableBuf, m_pSingleTable ? 256 : 768);
    free(m_IndexTable);
    m_IndexTable = nullptr;
    if (other.m_IndexTable) {
        m_IndexTable = static_cast<unsigned char*>(malloc(kIndexTableSize));
        if (m_IndexTable) memcpy(m_IndexTable, other.m_IndexTable, kIndexTableSize);
    }
    m_nMode = other.m_nMode;
    m_pSrcDib = other.m_pSrcDib;
    m_pDesDib = other.m_pDesDib;
    m_nThreshold = other.m_nThreshold;
    m_nChannel = other.m_nChannel;
    m_bSrcGray = other.m_bSrcGray;
    m_nWidth = other.m_nWidth;
    m_nSrcLineByte = other.m_nSrcLineByte;
    m_nDesLineByte = other.m_nDesLineByte;
    m_nSrcBit = other.m_nSrcBit;
    memcpy(m_SrcPal, other.m_SrcPal, sizeof m_SrcPal);
    memcpy(m_DesPal, other.m_DesPal, sizeof m_DesPal);
}

int CColorReduce::AllocBuffer(int bSingle) {
    FreeBuffer();
    m_pTableBuf = static_cast<unsigned char*>(calloc(bSingle ? 256 : 768, 1));
    if (!m_pTableBuf) return 0;
    if (bSingle) {
        m_pSingleTable = m_pTableBuf;
    } else {
        m_pTable0 = m_pTableBuf;
        m_pTable1 = m_pTableBuf + 256;
        m_pTable2 = m_pTableBuf + 512;
    }
    return 1;
}

void CColorReduce::FreeBuffer() {
    free(m_pTableBuf);
    m_pTableBuf = m_pTable0 = m_pTable1 = m_pTable2 = m_pSingleTable = nullptr;
}

void CColorReduce::GetRGB(const unsigned char* pPixel, short nBits, unsigned char* pRed,
                          unsigned char* pGreen, unsigned char* pBlue) {
    if (!pPixel || !pRed || !pGreen || !pBlue) return;
    unsigned r, g, b;
    switch (nBits) {
        case 4:
        case 8:
        case 24:
        case 32: Split<3>(pPixel, r, g, b); break;
        case 16: Split<2>(pPixel, r, g, b); break;
        default: return;
    }
    *pRed = static_cast<unsigned char>(r);
    *pGreen = static_cast<unsigned char>(g);
    *pBlue = static_cast<unsigned char>(b);
}

unsigned char CColorReduce::GetGray(const unsigned char* pPixel, short nBits, short nChannel) {
    unsigned char r, g, b;
    switch (nBits) {
        case 4:
        case 8:
        case 16:
        case 24:
        case 32: break;
        default: return 0;
    }
    if (!pPixel) return 0;
    GetRGB(pPixel, nBits, &r, &g, &b);
    return static_cast<unsigned char>(GreyOf(r, g, b, nChannel));
}

// Checks the source against the mode, creates the destination and only then takes over
// the new images, so that a refused reset leaves the object as it was.
int CColorReduce::Store(CDib* pSrc, CDib* pDes, short nMode, RGBQUAD* pPalette) {
    if (!pSrc || !pDes || pSrc == pDes || !pSrc->GetInfoHeader()) return 0;
    const unsigned short bits = pSrc->GetNBit();
    const bool direct = bits == 16 || bits == 24 || bits == 32;
    const bool supported = nMode == 0 ? bits == 4 : (bits == 8 || direct);
    if (!supported) return 0;
    if ((nMode == 3 || nMode == 4) && !pPalette) return 0;
    const RGBQUAD* srcTable = pSrc->GetRgbQuad();
    if (!direct && !srcTable) return 0;

    const long width = pSrc->GetWidth();
    long desWidth = width;
    unsigned short desBits = 8;
    RGBQUAD* desPalette = nullptr;
    switch (nMode) {
        case 0:
        case 1:
            desBits = 1;
            desWidth = width / 8 * 8;
            break;
        case 2: break;
        case 3:
            desBits = 4;
            desWidth = width / 2 * 2;
            desPalette = pPalette;
            break;
        default: desPalette = pPalette; break;
    }
    unsigned short xDpi = 0, yDpi = 0;
    pSrc->GetDPI(&xDpi, &yDpi);
    // The source description is read before the destination is re-created: the two may
    // share nothing, but the colour table must be copied while it is certainly valid.
    RGBQUAD srcPal[256] = {};
    if (srcTable) memcpy(srcPal, srcTable, sizeof(RGBQUAD) * TableEntries(bits));
    const long srcLineByte = pSrc->GetLineByte();
    const int srcGray = pSrc->IsGray8();
    if (!pDes->NewPixelBmp(desBits, pSrc->GetHeight(), desWidth, xDpi, yDpi, desPalette)) return 0;

    m_pSrcDib = pSrc;
    m_pDesDib = pDes;
    m_nMode = nMode;
    m_nSrcBit = bits;
    m_nWidth = width;
    m_nSrcLineByte = srcLineByte;
    m_nDesLineByte = pDes->GetLineByte();
    memcpy(m_SrcPal, srcPal, sizeof m_SrcPal);
    memset(m_DesPal, 0, sizeof m_DesPal);
    if (desPalette) memcpy(m_DesPal, desPalette, sizeof(RGBQUAD) * TableEntries(desBits));
    // The grey shortcut (the pixel byte is its own grey value) holds only for a source
    // whose colour table is grey; it is taken from the source of this reset, never kept
    // from an earlier image.
    m_bSrcGray = srcGray;
    return 1;
}

int CColorReduce::Reset4Gray1(CDib* pSrc, CDib* pDes, short nChannel, short nThreshold) {
    const short mode = (pSrc && pSrc->GetNBit() == 4) ? 0 : 1;
    if (!Store(pSrc, pDes, mode, nullptr)) return 0;
    m_nChannel = nChannel;
    m_nThreshold = nThreshold;
    return 1;
}

int CColorReduce::Reset4Gray8(CDib* pSrc, CDib* pDes, short nChannel) {
    if (!Store(pSrc, pDes, 2, nullptr)) return 0;
    m_nChannel = nChannel;
    return 1;
}

int CColorReduce::Reset4RGB4(CDib* pSrc, CDib* pDes, RGBQUAD* pPalette) {
    return Store(pSrc, pDes, 3, pPalette);
}

int CColorReduce::Reset4RGB8(CDib* pSrc, CDib* pDes, RGBQUAD* pPalette) {
    // Without a palette: grey by the channel of the previous reset.
    return Store(pSrc, pDes, pPalette ? 4 : 2, pPalette);
}

int CColorReduce::Convert(unsigned char* pLines, long nLine) {
    if (!pLines || nLine <= 0) return m_nMode >= 0 && m_nMode <= 4 ? 1 : 0;
    switch (m_nMode) {
        case 0: return RGB4toGray1(pLines, nLine);
        case 1: return RGBtoGray1(pLines, nLine);
        case 2: return RGBtoGray8(pLines, nLine);
        case 3: return RGBtoRGB4(pLines, nLine);
        case 4: return RGBtoRGB8(pLines, nLine);
        default: return 0;
    }
}

int CColorReduce::RGB4toGray1(unsigned char* pLines, long nLine) const {
    unsigned char grey[256];
    PaletteGreys(m_SrcPal, 16, m_nChannel, false, grey);
    // Bit for each nibble value, then for each source byte its two bits.
    unsigned char pair[256];
    for (int v = 0; v < 256; ++v)
        pair[v] = static_cast<unsigned char>(((int(grey[v >> 4]) > m_nThreshold) << 1) |
                                             (int(grey[v & 0x0F]) > m_nThreshold));
    const long desBytes = m_nWidth / 8;
    for (long i = 0; i < nLine; ++i) {
        const unsigned char* s = pLines + i * m_nSrcLineByte;
        unsigned char* d = pLines + i * m_nDesLineByte;
        for (long x = 0; x < desBytes; ++x, s += 4)
            d[x] = static_cast<unsigned char>((pair[s[0]] << 6) | (pair[s[1]] << 4) | (pair[s[2]] << 2) |
                                              pair[s[3]]);
    }
    return 1;
}

int CColorReduce::RGBtoGray1(unsigned char* pLines, long nLine) const {
    const long desWidth = m_nWidth / 8 * 8;
    const int threshold = m_nThreshold;
    if (m_nSrcBit == 8) {
        unsigned char grey[256], bit[256];
        PaletteGreys(m_SrcPal, 256, m_nChannel, m_bSrcGray != 0, grey);
        for (int v = 0; v < 256; ++v) bit[v] = int(grey[v]) > threshold ? 1 : 0;
        for (long i = 0; i < nLine; ++i) {
            const unsigned char* s = pLines + i * m_nSrcLineByte;
            unsigned char* d = pLines + i * m_nDesLineByte;
            for (long x = 0; x < desWidth; x += 8, s += 8)
                d[x >> 3] = static_cast<unsigned char>(
                    (bit[s[0]] << 7) | (bit[s[1]] << 6) | (bit[s[2]] << 5) | (bit[s[3]] << 4) |
                    (bit[s[4]] << 3) | (bit[s[5]] << 2) | (bit[s[6]] << 1) | bit[s[7]]);
        }
        return 1;
    }
    const long srcLB = m_nSrcLineByte, desLB = m_nDesLineByte;
    ForDirect(m_nSrcBit / 8, m_nChannel, [&]<int Bpp, int Ch>() {
        DirectToGray1<Bpp, Ch>(pLines, nLine, srcLB, desLB, desWidth, threshold);
    });
    return 1;
}

int CColorReduce::RGBtoGray8(unsigned char* pLines, long nLine) const {
    if (m_bSrcGray) return 1;
    if (m_nSrcBit == 8) {
        unsigned char grey[256];
        PaletteGreys(m_SrcPal, 256, m_nChannel, false, grey);
        for (long i = 0; i < nLine; ++i) {
            unsigned char* s = pLines + i * m_nSrcLineByte;
            unsigned char* d = pLines + i * m_nDesLineByte;
            for (long x = 0; x < m_nWidth; ++x) d[x] = grey[s[x]];
        }
        return 1;
    }
    const long srcLB = m_nSrcLineByte, desLB = m_nDesLineByte, width = m_nWidth;
    ForDirect(m_nSrcBit / 8, m_nChannel,
              [&]<int Bpp, int Ch>() { DirectToGray8<Bpp, Ch>(pLines, nLine, srcLB, desLB, width); });
    return 1;
}

namespace {

// Modes 3 and 4 share everything but the packing.
int ToIndexes(unsigned char* pLines, long nLine, unsigned short srcBit, long srcLB, long desLB, long desWidth,
              const RGBQUAD* srcPal, const RGBQUAD* desPal, int desColors, bool bNibbles) {
    Nearest nearest(desPal, desColors);
    if (srcBit == 8) {
        // Each source colour is looked up once.
        unsigned char index[256];
        for (int v = 0; v < 256; ++v)
            index[v] = nearest(srcPal[v].rgbRed, srcPal[v].rgbGreen, srcPal[v].rgbBlue);
        for (long i = 0; i < nLine; ++i) {
            const unsigned char* s = pLines + i * srcLB;
            unsigned char* d = pLines + i * desLB;
            if (!bNibbles) {
                for (long x = 0; x < desWidth; ++x) d[x] = index[s[x]];
            } else {
                for (long x = 0; x < desWidth; x += 2)  // even width
                    d[x >> 1] = static_cast<unsigned char>((index[s[x]] << 4) | (index[s[x + 1]] & 0x0F));
            }
        }
        return 1;
    }
    switch (srcBit) {
        case 16: DirectToIndex<2>(pLines, nLine, srcLB, desLB, desWidth, nearest, bNibbles); break;
        case 24: DirectToIndex<3>(pLines, nLine, srcLB, desLB, desWidth, nearest, bNibbles); break;
        default: DirectToIndex<4>(pLines, nLine, srcLB, desLB, desWidth, nearest, bNibbles); break;
    }
    return 1;
}

}  // namespace

int CColorReduce::RGBtoRGB4(unsigned char* pLines, long nLine) const {
    return ToIndexes(pLines, nLine, m_nSrcBit, m_nSrcLineByte, m_nDesLineByte, m_nWidth / 2 * 2, m_SrcPal,
                     m_DesPal, 16, true);
}

int CColorReduce::RGBtoRGB8(unsigned char* pLines, long nLine) const {
    return ToIndexes(pLines, nLine, m_nSrcBit, m_nSrcLineByte, m_nDesLineByte, m_nWidth, m_SrcPal, m_DesPal,
                     256, false);
}

int CColorReduce::BuildIndexTable(RGBQUAD* pPalette) {
    if (!pPalette) return 0;
    if (!m_IndexTable) {
        m_IndexTable = static_cast<unsigned char*>(malloc(kIndexTableSize));
        if (!m_IndexTable) return 0;
    }
    Nearest nearest(pPalette, 256);
    for (unsigned i = 0; i < 32; ++i)
        for (unsigned j = 0; j < 64; ++j)
            for (unsigned k = 0; k < 32; ++k)
                m_IndexTable[(i << 11) | (j << 5) | k] = nearest(8 * i + 4, 4 * j + 2, 8 * k + 4);
    return 1;
}
