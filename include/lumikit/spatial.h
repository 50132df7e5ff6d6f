// 3 x 3 convolution of 8-bit grey and 24-bit colour images, in place, block by block.
// Six masks are built in; a caller may set its own 3 x 3 mask (the user-defined id 6).
#pragma once

#include <stdint.h>

#include "lumikit/dib.h"
#include "lumikit/export.h"

class LUMIKIT_API CSpatialFilter {
public:
    CSpatialFilter();
    ~CSpatialFilter();
    // A filter owns its work area alone.
    CSpatialFilter(const CSpatialFilter&) = delete;
    CSpatialFilter& operator=(const CSpatialFilter&) = delete;

    // Copies the name list (NUL-terminated names, then an empty one; 48 bytes) when a
    // buffer is given; returns the number of built-in masks.
    static short EnumMasks(char* pBuf);
    static short GetMaskID(const char* pszName);
    // Ids 0 ... 5 give the name, id 6 an empty string (both 1); others 0, pszName untouched.
    static int GetMaskName(short nID, char* pszName);
    // Built-in ids 0 ... 5 only: size, divisor and size x size coefficients (1); else 0.
    static int LoadMask(short nID, long* pMask, short* pSize, long* pDivisor);
    static int LoadMask(const char* pszName, long* pMask, short* pSize, long* pDivisor);
    static short GetUserdefID() { return 6; }

    int SetMask(short nID);
    int SetMask(const char* pszName);
    // A user-defined 3 x 3 mask with its divisor; any other size (or no mask) is refused
    // with 0 and the current mask stays.
    int SetMask(const long* pMask, short nSize, long nDivisor);
    short GetMask(long* pMask, long* pDivisor) const;
    short GetMaskID() const { return m_nMaskID; }
    int GetMaskName(char* pszName) const { return GetMaskName(m_nMaskID, pszName); }

    // Binds the image (8-bit grey or any 16, 24, 32-bit image; 1, 4-bit and non-grey
    // 8-bit images are refused) and makes the work area. 1 = ready.
    int Reset(CDib* pDib);
    // Filters a block in place as if it were a whole image; returns the line length (1
    // for the "None" mask; 0 for a depth other than 8 or 24, data unchanged). After a
    // Reset that returned 1 for an 8 or 24-bit image it cannot fail.
    long Convert(unsigned char* pLines, long nLine);

protected:
    long ConvertGray8(unsigned char* pLines, long nLine);
    long Convert24(unsigned char* pLines, long nLine);
    long ProcessScanFilter(unsigned char* pLines, long nLine);
    int AllocBuffer(long nBytes);
    void FreeBuffer();

    static const short MaskCount;
    static const char MaskNames[48];
    static const int32_t MaskData[];

    short m_nMaskID;
    short m_nMaskSize;
    long m_nDivisor;
    long m_Mask[64];
    int m_nLinesDone;
    unsigned char* m_pLineBuf;
    CDib* m_pDib;

private:
    void BuildResultTable();
    void BuildFastFinish(long long lo, long long hi);
    unsigned char* m_pResult = nullptr;  // weighted sum -> output level, when the range is small
    long m_nResultMin = 0;
    long m_nResultSize = 0;
    long m_nLineBufBytes = 0;
    int16_t* m_pSums = nullptr;  // one line of weighted sums
    // Rounding division of 16-bit sums by a multiply-high and a shift, when that is exact
    // over the mask's whole range of sums (m_bFastFinish).
    bool m_bFastFinish = false;
    bool m_bDivide = false;
    int16_t m_nHalf = 0;
    uint16_t m_nMagic = 0;
    int m_nShift = 0;
    // The vector forms of that finish the processor has, found at Reset: eight bytes at
    // a time (SSE2), sixteen (AVX2).
    bool m_bVector8 = false;
    bool m_bVector16 = false;
};
