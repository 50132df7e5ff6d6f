// Colour reduction: lowers the colour depth of an image block by block, in place.
//
// Colour or palette images become 1-bit black and white by a threshold on one grey value,
// 8-bit grey, or 4-bit / 8-bit images on a palette the caller gives (each pixel takes the
// nearest palette colour). The grey value of a pixel is chosen by a channel selector:
// 0 luminance, 1 red, 2 green, 3 blue, -2 the mean of the three; any other value gives 0.
//
// Life cycle: one of the Reset4... operations (which re-creates the destination image),
// then Convert on every block of source lines in order. The output of a block replaces
// its source lines at the start of the same buffer, destination line i at i times the
// destination line length.
#pragma once

#include "lumikit/dib.h"
#include "lumikit/export.h"
#include "lumikit/wintypes.h"

class LUMIKIT_API CColorReduce {
public:
    CColorReduce();
    ~CColorReduce();
    // A copy owns copies of the buffers; it converts with the same images and settings.
    CColorReduce(const CColorReduce& other);
    CColorReduce& operator=(const CColorReduce& other);

    // Splits one pixel into red, green and blue. For 4, 8, 24 and 32 bits the pointer
    // addresses a blue, green, red triple (a pixel or a palette entry); 16-bit pixels are
    // little-endian words, blue in bits 0-4, green in bits 5-9, red from bit 10, unscaled.
    // Other depths store nothing.
    static void GetRGB(const unsigned char* pPixel, short nBits, unsigned char* pRed, unsigned char* pGreen,
                       unsigned char* pBlue);
    // The grey value of one pixel by the channel rule; 0 for other depths.
    static unsigned char GetGray(const unsigned char* pPixel, short nBits, short nChannel);

    // 1-bit destination; a pixel is white (1) when its grey value is above nThreshold.
    // The destination width is the source width rounded down to a multiple of 8.
    // Sources: 4-bit, 8-bit, 16, 24 and 32-bit images.
    int Reset4Gray1(CDib* pSrc, CDib* pDes, short nChannel, short nThreshold);
    // 8-bit grey destination of the same width. Sources: 8, 16, 24 and 32-bit images; an
    // 8-bit source with an all-grey palette is left as it is.
    int Reset4Gray8(CDib* pSrc, CDib* pDes, short nChannel);
    // 4-bit destination on the 16 given colours; width rounded down to an even number.
    int Reset4RGB4(CDib* pSrc, CDib* pDes, RGBQUAD* pPalette);
    // 8-bit destination on the 256 given colours; without a palette, as Reset4Gray8 with
    // the channel and grey flag of the previous reset (luminance on a new object).
    int Reset4RGB8(CDib* pSrc, CDib* pDes, RGBQUAD* pPalette);
    // All resets: 1 when the destination was created; 0 (nothing changed) for a missing
    // image or palette, a source depth the mode cannot read, or no memory.

    // Converts nLine source lines in place; 0 before a successful reset.
    int Convert(unsigned char* pLines, long nLine);

    // Builds an inverse colour table for the 256 colours: for every colour of the grid
    // red 8i+4, green 4j+2, blue 8k+4 the index of the nearest palette colour, stored at
    // (i << 11) | (j << 5) | k (GetIndexTable). 0 when memory runs out.
    int BuildIndexTable(RGBQUAD* pPalette);
    // The table of the last BuildIndexTable (65,536 bytes), or null.
    const unsigned char* GetIndexTable() const { return m_IndexTable; }
    static constexpr long kIndexTableSize = 32 * 64 * 32;

protected:
    int RGB4toGray1(unsigned char* pLines, long nLine) const;
    int RGBtoGray1(unsigned char* pLines, long nLine) const;
    int RGBtoGray8(unsigned char* pLines, long nLine) const;
    int RGBtoRGB4(unsigned char* pLines, long nLine) const;
    int RGBtoRGB8(unsigned char* pLines, long nLine) const;
    int AllocBuffer(int bSingle);
    void FreeBuffer();

    unsigned char* m_pTableBuf;
    unsigned char* m_pTable0;
    unsigned char* m_pTable1;
    unsigned char* m_pTable2;
    unsigned char* m_pSingleTable;
    short m_nMode;
    CDib* m_pSrcDib;
    CDib* m_pDesDib;
    short m_nThreshold;
    short m_nChannel;
    int m_bSrcGray;
    unsigned char* m_IndexTable;  // kIndexTableSize bytes once built

private:
    // Geometry and colours fixed at reset, so that a caller changing an image description
    // between blocks cannot make a conversion run past the lines it was sized for.
    long m_nWidth = 0;  // source pixels read per line
    long m_nSrcLineByte = 0;
    long m_nDesLineByte = 0;
    unsigned short m_nSrcBit = 0;
    RGBQUAD m_SrcPal[256] = {};  // source colour table (4 and 8-bit sources)
    RGBQUAD m_DesPal[256] = {};  // destination colours (modes 3 and 4)
    void CopyFrom(const CColorReduce& other);
    int Store(CDib* pSrc, CDib* pDes, short nMode, RGBQUAD* pPalette);
};
