// Rotation stage, mirrors and small whole-line helpers used around the scan pipeline.
//
// CRotate prepares a rotated destination image for a block-wise rotation stage and offers
// static mirror and channel-swap operations on blocks of lines. CImgFunc holds static
// helpers: byte inversion (line art), widening packed lines to 4-byte aligned lines in
// place, and reordering colour bytes. Everything works in place on the caller's block.
#pragma once

#include "lumikit/dib.h"
#include "lumikit/export.h"

class LUMIKIT_API CRotate {
public:
    CRotate();
    ~CRotate();
    // The carry buffer belongs to one stage only.
    CRotate(const CRotate&) = delete;
    CRotate& operator=(const CRotate&) = delete;

    // Prepares the stage for an angle in degrees (-60 ... 60) and creates pDesDib with the
    // rotated geometry. 0 for other angles, unsupported depths or failed allocations.
    int Reset(CDib* pSrcDib, CDib* pDesDib, double dAngle);
    // Passes one block of source lines (top line first) through the stage and returns the
    // destination lines it completes. The stage is the identity (the block is left as it is
    // and its line count returned) unless it has been switched to turning the image; then
    // completed destination lines go to the destination image's line buffer.
    long Rotate(unsigned char* pLines, long nLine);
    // Destination lines the given source lines make, or 0 when the angle adds no lines.
    long CalcSrcBNLine(long nSrcLine) const;

    // Mirrors each line left to right: nByte bytes of every line, lines nStride apart.
    // Depths other than 1, 4, 8, 16, 24 and 32 are left alone.
    static int HFlip(unsigned char* pLines, short nBit, long nLine, long nStride, long nByte);
    // Mirrors the block top to bottom, in place; needs no memory and cannot fail (1).
    static int VFlip(unsigned char* pLines, long nLine, long nLineLen);
    // Swaps bytes 0 and 2 of the first nPixel 3-byte pixels of every line.
    static int RBFlip(unsigned char* pLines, long nLine, long nStride, long nPixel);

protected:
    // Turning workers: nearest source pixel, white outside the source; only 24-bit lines
    // are turned, other depths pass unchanged.
    long RotateAny(unsigned char* pLines, long nLine);
    long RotateAny24(unsigned char* pLines, long nLine);
    int AllocBuffer(long nLine);
    void FreeBuffer();

    static int HFlip1(unsigned char* pLines, long nLine, long nStride, long nByte);
    static int HFlip4(unsigned char* pLines, long nLine, long nStride, long nByte);
    static int HFlip8(unsigned char* pLines, long nLine, long nStride, long nByte);
    static int HFlip16(unsigned char* pLines, long nLine, long nStride, long nByte);
    static int HFlip24(unsigned char* pLines, long nLine, long nStride, long nByte);
    static int HFlip32(unsigned char* pLines, long nLine, long nStride, long nByte);

    CDib* m_pSrcDib;
    CDib* m_pDesDib;
    double m_dAngleState;
    double m_dCos;
    double m_dSin;
    int m_nLinesDone;
    int m_nCarryLines;
    unsigned char* m_pLineBuf;
    long m_nLineBufSize;  // bytes of m_pLineBuf
    // Turning state: source lines consumed, and the ring of destination lines that still
    // wait for source lines (m_nWindowTop = lines ever opened).
    long m_nSrcLinesDone;
    unsigned char* m_pWindow;
    long m_nWindowLines;
    long m_nWindowTop;
};

class LUMIKIT_API CImgFunc {
public:
    // Every byte becomes its bitwise complement.
    static int Invert(unsigned char* pData, long nByte);
    // Widens nLine packed lines of nPackedLen bytes to lines of nAlignedLen bytes in place
    // (the buffer must hold nLine * nAlignedLen bytes); padding bytes become 255.
    static int WordAlign(unsigned char* pLines, long nLine, long nAlignedLen, long nPackedLen);
    // Swaps bytes 0 and 2 of the first nPixel 3-byte pixels of every line.
    static int RGBByte2BRGByte(unsigned char* pLines, long nLine, long nStride, long nPixel);
    // Turns lines of three colour planes (nPixel bytes each, planes stored red, green, blue)
    // into blue-green-red pixels; lines lie nLineLen bytes apart.
    static int RGBLine2BRGByte(unsigned char* pLines, long nLine, long nLineLen, long nPixel);
};
