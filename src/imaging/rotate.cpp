#include "lumikit/rotate.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr double kDegToRad = 0.017453292222222222;

// Bit reversal of a byte, built from the reversed nibbles.
constexpr unsigned char kNibbleReverse[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                              0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};

inline unsigned char ReverseBits(unsigned char b) {
    return static_cast<unsigned char>((kNibbleReverse[b & 0x0F] << 4) | kNibbleReverse[b >> 4]);
}

inline unsigned char SwapNibbles(unsigned char b) { return static_cast<unsigned char>((b << 4) | (b >> 4)); }

// Reverses the order of nByte / size pixels of `size` bytes each, keeping each pixel's bytes.
template <int size>
void ReversePixels(unsigned char* line, long nByte) {
    long lo = 0, hi = nByte / size - 1;
    for (; lo < hi; ++lo, --hi) {
        unsigned char* a = line + lo * size;
        unsigned char* b = line + hi * size;
        for (int k = 0; k < size; ++k) std::swap(a[k], b[k]);
    }
}

template <typename ByteOp>
void ReverseBytes(unsigned char* line, long nByte, ByteOp op) {
    long lo = 0, hi = nByte - 1;
    for (; lo < hi; ++lo, --hi) {
        unsigned char a = line[lo];
        line[lo] = op(line[hi]);
        line[hi] = op(a);
    }
    if (lo == hi) line[lo] = op(line[lo]);  // odd middle byte
}

}  // namespace

// ---------------------------------------------------------------- CRotate

CRotate::CRotate()
    : m_pSrcDib(nullptr),
      m_pDesDib(nullptr),
      m_dAngleState(0),
      m_dCos(1),
      m_dSin(0),
      m_nLinesDone(0),
      m_nCarryLines(0),
      m_pLineBuf(nullptr),
      m_nLineBufSize(0),
      m_nSrcLinesDone(0),
      m_pWindow(nullptr),
      m_nWindowLines(0),
      m_nWindowTop(0) {}

CRotate::~CRotate() { FreeBuffer(); }

int CRotate::AllocBuffer(long nLine) {
    FreeBuffer();
    if (!m_pDesDib || nLine < 0) return 0;
    const long lineByte = m_pDesDib->GetLineByte();
    if (lineByte <= 0) return 0;
    const long size = (nLine + 2) * lineByte;
    m_pLineBuf = static_cast<unsigned char*>(calloc(size_t(size), 1));
    if (!m_pLineBuf) return 0;
    m_nLineBufSize = size;
    m_nCarryLines = static_cast<int>(nLine);
    return 1;
}

void CRotate::FreeBuffer() {
    free(m_pLineBuf);
    m_pLineBuf = nullptr;
    m_nLineBufSize = 0;
    m_nCarryLines = 0;
    free(m_pWindow);
    m_pWindow = nullptr;
    m_nWindowLines = 0;
}

int CRotate::Reset(CDib* pSrcDib, CDib* pDesDib, double dAngle) {
    FreeBuffer();
    // Written so that a NaN angle is refused as well.
    if (!(dAngle >= -60.0 && dAngle <= 60.0)) return 0;
    if (!pSrcDib || !pDesDib || !pSrcDib->GetInfoHeader()) return 0;
    m_pSrcDib = pSrcDib;
    m_pDesDib = pDesDib;
    m_dAngleState = 0;
    m_nLinesDone = 0;
    m_nSrcLinesDone = 0;
    m_nWindowTop = 0;
    const double r = dAngle * kDegToRad;
    m_dCos = std::cos(r);
    m_dSin = std::sin(r);

    const long width = pSrcDib->GetWidth();
    const long height = pSrcDib->GetHeight();
    const double absCos = std::fabs(m_dCos), absSin = std::fabs(m_dSin);
    const long h = long(absSin * width);
    long desWidth = width, desHeight = height;
    if (h != 0) {
        desWidth = long(absCos * width + absSin * height + 2);
        desHeight = long(absCos * height + h);
    }
    unsigned short xDpi = 0, yDpi = 0;
    pSrcDib->GetDPI(&xDpi, &yDpi);
    // The destination gets the source's depth with a grey-ramp table of the depth's size.
    if (!pDesDib->NewPixelBmp(pSrcDib->GetNBit(), desHeight, desWidth, xDpi, yDpi, nullptr)) return 0;
    if (h == 0) return 1;
    return AllocBuffer(h);
}

long CRotate::Rotate(unsigned char* pLines, long nLine) {
    if (m_dAngleState == 0) return nLine;  // angle 0: the destination equals the source
    return RotateAny(pLines, nLine);
}

long CRotate::CalcSrcBNLine(long nSrcLine) const {
    if (m_nCarryLines == 0 || !m_pSrcDib) return 0;
    const long lines = std::min(nSrcLine, m_pSrcDib->GetHeight());
    return long(std::fabs(m_dCos) * lines + m_nCarryLines);
}

long CRotate::RotateAny(unsigned char* pLines, long nLine) {
    if (m_pSrcDib && m_pSrcDib->GetNBit() == 24) return RotateAny24(pLines, nLine);
    return nLine;  // only true-colour lines are turned; others pass unchanged
}

namespace {

long Nearest(double v) { return long(std::floor(v + 0.5)); }

// The turn of one block: its source lines [first, end) and the angle's sine and cosine.
struct TurnBlock {
    const unsigned char* lines;
    long lineByte, width, first, end;
    double sn, cs;
};

// The lowest and highest source row destination line y of width w crosses; the line
// starts at row r0 + y cos.
void RowSpan(const TurnBlock& b, double r0, long w, long y, long& lo, long& hi) {
    const double a = r0 + y * b.cs, e = a + (w - 1) * b.sn;
    lo = Nearest(std::min(a, e));
    hi = Nearest(std::max(a, e));
}

// The end of the destination lines from `from` on that this block completes: those whose
// last source row it holds (all of them in the last block).
long CompletedLines(const TurnBlock& b, double r0, long w, long from, long height, bool lastBlock) {
    long done = from;
    for (long lo, hi; done < height; ++done) {
        RowSpan(b, r0, w, done, lo, hi);
        if (!lastBlock && hi >= b.end) break;
    }
    return done;
}

// The pixels of a destination line (starting at source row `row`, column `col`) whose
// source rows this block holds.
void TurnLinePart(unsigned char* line, const TurnBlock& b, double row, double col, long w) {
    // Columns whose source row lies in this block, with a pixel of margin for rounding.
    const double t0 = (b.first - 0.5 - row) / b.sn, t1 = (b.end - 0.5 - row) / b.sn;
    const long xFrom = std::max(0L, long(std::floor(std::min(t0, t1))) - 1);
    const long xTo = std::min(w, long(std::ceil(std::max(t0, t1))) + 2);
    for (long x = xFrom; x < xTo; ++x) {
        const long r = Nearest(row + x * b.sn);
        if (r < b.first || r >= b.end) continue;
        const long c = Nearest(col + x * b.cs);
        if (c < 0 || c >= b.width) continue;
        memcpy(line + 3 * x, b.lines + (r - b.first) * b.lineByte + 3 * c, 3);
    }
}

}  // namespace

// Turns a block of source lines into destination lines. Destination pixel X of line Y
// takes the source pixel nearest to column c0 + X cos - Y sin, row r0 + X sin + Y cos;
// the first line starts at column 0, row -h for a positive angle and at column H sin, row 0
// otherwise. Positions outside the source give white. A destination line needs source
// rows across its whole slant, so lines wait in a ring until their last row has passed and
// are then handed out, in order, to the destination image's line buffer.
long CRotate::RotateAny24(unsigned char* pLines, long nLine) {
    if (!m_pSrcDib || !m_pDesDib || !pLines || nLine <= 0) return 0;
    if (m_nCarryLines == 0) return nLine;  // no turn: the destination equals the source
    const long srcWidth = m_pSrcDib->GetWidth(), srcHeight = m_pSrcDib->GetHeight();
    const long srcLineByte = m_pSrcDib->GetLineByte();
    const long desWidth = m_pDesDib->GetWidth(), desHeight = m_pDesDib->GetHeight();
    const long desLineByte = m_pDesDib->GetLineByte();
    if (m_pDesDib->GetNBit() != 24 || desWidth <= 0 || m_nLinesDone >= desHeight) return 0;
    const long first = m_nSrcLinesDone;
    if (first >= srcHeight) return 0;
    const long end = std::min(first + nLine, srcHeight);
    const bool lastBlock = end >= srcHeight;

    const double sn = m_dSin, cs = m_dCos;
    const double c0 = sn > 0 ? 0.0 : srcHeight * sn;
    const double r0 = sn > 0 ? -double(m_nCarryLines) : 0.0;
    const TurnBlock block{pLines, srcLineByte, srcWidth, first, end, sn, cs};

    if (!m_pWindow) {
        const double slant = std::fabs(sn) * (desWidth - 1) + 4;
        const long lines = long(slant / cs) + 4;
        m_pWindow = static_cast<unsigned char*>(malloc(size_t(lines) * size_t(desLineByte)));
        if (!m_pWindow) return 0;
        m_nWindowLines = lines;
    }

    // Lines this block completes; they must all fit in the destination buffer.
    const long doneEnd = CompletedLines(block, r0, desWidth, m_nLinesDone, desHeight, lastBlock);
    const long produced = doneEnd - m_nLinesDone;
    unsigned char* out = m_pDesDib->GetImgBuf();
    if (produced > 0 && (!out || produced > m_pDesDib->GetBufNLine())) return 0;

    for (long y = m_nLinesDone, lo, hi; y < desHeight; ++y) {
        RowSpan(block, r0, desWidth, y, lo, hi);
        if (lo >= end && y >= doneEnd) break;      // no row of this block reaches the line
        if (y - m_nWindowLines >= doneEnd) break;  // never overwrite a waiting line
        unsigned char* line = m_pWindow + (y % m_nWindowLines) * desLineByte;
        if (y >= m_nWindowTop) {
            memset(line, 255, size_t(desLineByte));
            m_nWindowTop = y + 1;
        }
        TurnLinePart(line, block, r0 + y * cs, c0 - y * sn, desWidth);
        if (y < doneEnd) memcpy(out + (y - m_nLinesDone) * desLineByte, line, size_t(desLineByte));
    }
    m_nLinesDone = static_cast<int>(doneEnd);
    m_nSrcLinesDone = end;
    return produced;
}

// ---------------------------------------------------------------- mirrors

int CRotate::HFlip(unsigned char* pLines, short nBit, long nLine, long nStride, long nByte) {
    switch (nBit) {
        case 1: return HFlip1(pLines, nLine, nStride, nByte);
        case 4: return HFlip4(pLines, nLine, nStride, nByte);
        case 8: return HFlip8(pLines, nLine, nStride, nByte);
        case 16: return HFlip16(pLines, nLine, nStride, nByte);
        case 24: return HFlip24(pLines, nLine, nStride, nByte);
        case 32: return HFlip32(pLines, nLine, nStride, nByte);
        default: return 1;
    }
}

int CRotate::HFlip1(unsigned char* pLines, long nLine, long nStride, long nByte) {
    for (long i = 0; i < nLine; ++i) ReverseBytes(pLines + i * nStride, nByte, ReverseBits);
    return 1;
}

int CRotate::HFlip4(unsigned char* pLines, long nLine, long nStride, long nByte) {
    for (long i = 0; i < nLine; ++i) ReverseBytes(pLines + i * nStride, nByte, SwapNibbles);
    return 1;
}

int CRotate::HFlip8(unsigned char* pLines, long nLine, long nStride, long nByte) {
    for (long i = 0; i < nLine; ++i) ReversePixels<1>(pLines + i * nStride, nByte);
    return 1;
}

int CRotate::HFlip16(unsigned char* pLines, long nLine, long nStride, long nByte) {
    for (long i = 0; i < nLine; ++i) ReversePixels<2>(pLines + i * nStride, nByte);
    return 1;
}

int CRotate::HFlip24(unsigned char* pLines, long nLine, long nStride, long nByte) {
    for (long i = 0; i < nLine; ++i) ReversePixels<3>(pLines + i * nStride, nByte);
    return 1;
}

int CRotate::HFlip32(unsigned char* pLines, long nLine, long nStride, long nByte) {
    for (long i = 0; i < nLine; ++i) ReversePixels<4>(pLines + i * nStride, nByte);
    return 1;
}

int CRotate::VFlip(unsigned char* pLines, long nLine, long nLineLen) {
    if (nLine < 2 || nLineLen <= 0) return 1;
    // Swapped through a small buffer on the stack, a piece at a time: a flip needs no
    // memory of its own and so cannot fail.
    unsigned char temp[1024];
    for (long i = 0, j = nLine - 1; i < j; ++i, --j) {
        unsigned char* a = pLines + i * nLineLen;
        unsigned char* b = pLines + j * nLineLen;
        for (long done = 0; done < nLineLen;) {
            const size_t n = static_cast<size_t>(std::min<long>(nLineLen - done, sizeof temp));
            memcpy(temp, a + done, n);
            memcpy(a + done, b + done, n);
            memcpy(b + done, temp, n);
            done += static_cast<long>(n);
        }
    }
    return 1;
}

int CRotate::RBFlip(unsigned char* pLines, long nLine, long nStride, long nPixel) {
    for (long i = 0; i < nLine; ++i) {
        unsigned char* p = pLines + i * nStride;
        for (long j = 0; j < nPixel; ++j, p += 3) std::swap(p[0], p[2]);
    }
    return 1;
}

// ---------------------------------------------------------------- CImgFunc

int CImgFunc::Invert(unsigned char* pData, long nByte) {
    for (long i = 0; i < nByte; ++i) pData[i] = static_cast<unsigned char>(~pData[i]);
    return 1;
}

int CImgFunc::WordAlign(unsigned char* pLines, long nLine, long nAlignedLen, long nPackedLen) {
    if (nPackedLen < 0 || nPackedLen >= nAlignedLen) return 1;
    auto* temp = static_cast<unsigned char*>(malloc(size_t(nAlignedLen)));
    if (!temp) return 0;
    memset(temp, 255, size_t(nAlignedLen));
    // From the last line back, so no packed line is overwritten before it is moved.
    for (long i = nLine - 1; i >= 0; --i) {
        memcpy(temp, pLines + i * nPackedLen, size_t(nPackedLen));
        memcpy(pLines + i * nAlignedLen, temp, size_t(nAlignedLen));
    }
    free(temp);
    return 1;
}

int CImgFunc::RGBByte2BRGByte(unsigned char* pLines, long nLine, long nStride, long nPixel) {
    return CRotate::RBFlip(pLines, nLine, nStride, nPixel);
}

int CImgFunc::RGBLine2BRGByte(unsigned char* pLines, long nLine, long nLineLen, long nPixel) {
    if (nLine <= 0 || nPixel <= 0) return 1;
    // Three planes must fit in a line, or the pixels would spill into the next one.
    if (nPixel > nLineLen / 3) return 0;
    const long planes = 3 * nPixel;
    auto* copy = static_cast<unsigned char*>(malloc(size_t(planes)));
    if (!copy) return 0;
    for (long i = 0; i < nLine; ++i) {
        unsigned char* line = pLines + i * nLineLen;
        memcpy(copy, line, size_t(planes));
        const unsigned char* p0 = copy;
        const unsigned char* p1 = copy + nPixel;
        const unsigned char* p2 = copy + 2 * nPixel;
        for (long j = 0; j < nPixel; ++j) {
            line[3 * j + 0] = p2[j];
            line[3 * j + 1] = p1[j];
            line[3 * j + 2] = p0[j];
        }
    }
    free(copy);
    return 1;
}
