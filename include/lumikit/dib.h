// CDib: the one image type of the toolkit.
//
// A CDib describes an uncompressed device-independent bitmap (1, 4, 8, 16, 24 or 32 bits
// per pixel) by a BMP file header, an info block (BITMAPINFOHEADER followed directly by
// its colour table) and a separately sized buffer of whole lines. The buffer may hold only
// a block of the image; the file operations move blocks of lines between the buffer and
// any place of an open BMP file, so an image of any height can be written or read block
// by block.
//
// Lines in the buffer lie in file order: a BMP file stores the bottom line first, so a
// block read from or written to a file is bottom line first in the buffer. Line numbers
// given to the line operations count from the top of the image (line 0 is the top line).
//
// Every line is padded to a multiple of 4 bytes (GetLineByte). Resolutions are kept in the
// header as pixels per metre and exchanged as dots per inch.
#pragma once

#include <stdint.h>

#include "lumikit/export.h"
#include "lumikit/file.h"
#include "lumikit/wintypes.h"

class LUMIKIT_API CDib {
public:
    CDib();
    ~CDib();
    // Each CDib owns its blocks alone; copying would share them.
    CDib(const CDib&) = delete;
    CDib& operator=(const CDib&) = delete;

    // Creating an image (1 on success, 0 on failure). Each leaves the object described but
    // without a line buffer, both line counts 0. pPalette, when given, supplies the colour
    // table entries the depth calls for (2, 16 or 256); otherwise a grey ramp is written.
    // An unsupported bit count returns 0 and leaves the object unchanged.
    int NewPixelBmp(unsigned short nBit, long nHeight, long nWidth, unsigned short xDpi, unsigned short yDpi,
                    RGBQUAD* pPalette = nullptr);
    int NewByteBmp(unsigned short nBit, long nHeight, long nWidthBytes, unsigned short xDpi,
                   unsigned short yDpi, RGBQUAD* pPalette = nullptr);
    // Depth, width, height and resolution from the given header; always a grey-ramp palette.
    int NewBmp(BITMAPINFOHEADER* pHeader);

    // Line buffer. AllocBuffer(0) leaves no buffer and returns 1; otherwise the new buffer
    // is filled with 0xFF and both line counts become nLine. 0 when it cannot be allocated.
    int AllocBuffer(long nLine);
    unsigned char* GetImgBuf() const;
    long GetBufNLine() const;
    long GetImgBlockNline() const;
    long GetBufSize() const;
    long GetImgBlockSize() const;
    long GetImgsize() const;

    // Header queries: 0 or null when the object holds no image.
    long GetWidth() const;
    long GetHeight() const;
    unsigned short GetNBit() const;
    unsigned long GetClrUsed() const;
    long GetWByte() const;     // pixel bytes of a line
    long GetLineByte() const;  // pixel bytes padded to a multiple of 4
    short GetPalNColor() const;
    BITMAPINFOHEADER* GetInfoHeader() const;
    // Copies the 40 header bytes to pOut; 0 (pOut untouched) when there is no image.
    int GetInfoHeader(BITMAPINFOHEADER* pOut) const;
    RGBQUAD* GetRgbQuad() const;
    int IsGray8() const;

    // Header changes (need an image; ignored without one).
    void SetDPI(unsigned short dpi);
    void SetDPI(unsigned short xDpi, unsigned short yDpi);
    void GetDPI(unsigned short* pxDpi, unsigned short* pyDpi) const;
    void SetWidth(long nWidth);
    void SetHeight(long nHeight);
    void SetSize(long nWidth, long nHeight);
    void SetPalette(RGBQUAD* pPalette);

    // Palettes. The CDib owns the LOGPALETTE; the caller owns the HPALETTE and releases
    // it with LK_DeletePalette.
    LOGPALETTE* GetLogPalette(int bRenew = 0);
    HPALETTE CreatePalette();

    // Whole-file operations (1 on success, 0 on failure).
    int WriteBmpHead(CFile& file);
    int ReadBmpHead(CFile& file);
    int WriteBmp(CFile& file);
    int ReadBmp(CFile& file);

    // Line-positioned operations. "The position before line k" is the file offset
    // bfOffBits + (height - k) * line bytes; reading down the image moves back in the file.
    int LineMoveHome(CFile& file);
    int LineMoveEnd(CFile& file);
    int LineMoveTo(CFile& file, long nLine);
    int LineMove(CFile& file, long nLine);
    long GetLinePosition(CFile& file) const;
    long ReadImageBlock(CFile& file, long nStart, long nLine);
    long WriteImageBlock(CFile& file, long nStart, long nLine);
    long ReadLine(CFile& file, long nLine, short nStep);
    long WriteLine(CFile& file, long nLine);

protected:
    void FreeBuffer();
    void EraseLogPalette();
    int NewBmp(unsigned short nBit, long nHeight, long nWidth, unsigned short xDpi, unsigned short yDpi,
               long nLineByte, short nColor, RGBQUAD* pPalette);

    BITMAPFILEHEADER m_bmfHeader;
    BITMAPINFOHEADER* m_lpbi;  // info block: header, then colour table
    uint16_t m_nInfoSize;
    int32_t m_nBufNLine;
    unsigned char* m_lpImgBuf;
    int32_t m_nImgBlockNline;
    LOGPALETTE* m_lpLogPal;

private:
    long UsableBufNLine() const;
    bool HasLines() const;
    uint32_t m_nInfoAlloc;  // bytes allocated for m_lpbi (at least the full colour table)
};
