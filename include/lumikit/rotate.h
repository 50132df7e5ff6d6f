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
    // Passes one block of lines through the stage; returns the lines produced.
    long Rotate(unsigned char* pLines, long nLine);
    // Destination lines the given source lines make, or 0 when the angle adds no lines.
    long CalcSrcBNLine(long nSrcLine) const;

    // Mirrors each line left to right: nByte bytes of every line, lines nStride apart.
    // Depths other than 1, 4, 8, 16, 24 and 32 are left alone.
    static int HFlip(unsigned char* pLines, short nBit, long nLine, long nStride, long nByte);
    // Mirrors the block top to bottom. 0 when no temporary line can be had.
    static int VFlip(unsigned char* pLines, long nLine, long nLineLen);
    // Swaps bytes 0 and 2 of the first nPixel 3-byte pixels of every line.
    static int RBFlip(unsigned char* pLines, long nLine, long nStride, long nPixel);

protected:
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
