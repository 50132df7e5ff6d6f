// Resolution change of an image that arrives as a stream of line blocks.
//
// CScalingTable holds the element positions of one axis; CScaling reduces or enlarges
// each axis of a source image independently and creates the destination image itself;
// CVScaling is a plain owned table of 32-bit entries.
//
// Reduction picks source elements (horizontally it may average the run between picks);
// enlargement spreads the source elements apart and fills the gaps by linear
// interpolation (by repetition for 1-bit lines). All positions are computed once in
// Reset, so Convert only indexes tables. Conversions run in place in the caller's block
// unless a separate destination buffer is given.
#pragma once

#include <stdint.h>

#include <memory>

#include "lumikit/dib.h"
#include "lumikit/export.h"

class LUMIKIT_API CScalingTable {
public:
    CScalingTable();
    ~CScalingTable();
    // The table owns its entries alone.
    CScalingTable(const CScalingTable&) = delete;
    CScalingTable& operator=(const CScalingTable&) = delete;

    // Rebuilds the table for `count` source elements. Reduction (target < source): entry j
    // is the source element destination element j takes. Enlargement or equal
    // resolutions: entry i is the destination position of source element i. Result: the
    // number of destination elements, or -1 when the table cannot be built (no memory,
    // or an enlargement of more than 32767 source elements, whose positions the 16-bit
    // element counter cannot reach).
    long Reset(unsigned short nSrcDpi, unsigned short nTgtDpi, long nCount);

    // Entry i; valid for 0 <= i <= count.
    int32_t& operator[](long i) { return m_pItems[i]; }
    const int32_t& operator[](long i) const { return m_pItems[i]; }
    // Source elements the table was built for, and the destination elements it yields.
    long GetCount() const { return m_nCount; }
    long GetDesCount() const { return m_nDesCount; }

    // Builds a keep-mask of `nLength` bytes for a reduction from nSrcDpi to nTgtDpi of
    // `nCount` elements starting `nOffset` bytes from the start (or from the end when
    // bFromEnd is set): each kept element's byte becomes 1. Result: elements kept.
    static long GetScalingBit(unsigned char* pMask, short nSrcDpi, short nTgtDpi, short nLength,
                              short nOffset, short nCount, int bFromEnd);

    // The largest number of source elements an enlargement table accepts.
    static constexpr long kMaxInterpolateCount = 32767;

protected:
    long ResetReduce(unsigned short nSrcDpi, unsigned short nTgtDpi, long nCount);
    long ResetInterpolate(unsigned short nSrcDpi, unsigned short nTgtDpi, long nCount);
    int AllocBuffer(long nCount);
    void FreeBuffer();

    int32_t* m_pItems;

private:
    long m_nCount;
    long m_nDesCount;
};

class LUMIKIT_API CScaling {
public:
    CScaling();
    ~CScaling();
    // A scaler owns its line buffer and tables alone.
    CScaling(const CScaling&) = delete;
    CScaling& operator=(const CScaling&) = delete;

    // Prepares a conversion of pSrc (width, height, depth and resolution set) to the
    // horizontal resolution nXDpi. nYDpi: -1 reduce only (both axes towards nXDpi, never
    // up), 0 both axes to nXDpi, 1 enlarge only, any other value the vertical resolution.
    // pDes is re-created with the destination size and resolution. bAverage: horizontal
    // 8/24-bit reductions average the skipped elements. 1 = ready, 0 = refused (no
    // memory, a resolution of 0, or an enlargement the tables cannot hold).
    int Reset(CDib* pSrc, CDib* pDes, short nXDpi, short nYDpi, int bAverage = 0);

    // Converts the next block of source lines (top of the image first, every source line
    // once). With pDes null the result replaces the block in pSrc, which must hold the
    // output; otherwise it goes to pDes. bAligned: lines are DWORD-aligned (required when
    // the vertical resolution changes); 0 for packed lines. Result: lines produced. It
    // cannot fail after a Reset that returned 1: 0 then only means the block made no line
    // (a reduction's skipped lines, or lines past the image's end).
    long Convert(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned = 1);

    long CalcSrcBNLine(long nDesLine);
    long CalcMaxDesBNLine(long nSrcLine);
    long CalcMaxSrcBNLine(long nDesLine);
    int IsReduce(int* pbH, int* pbV);
    int IsInterpolate(int* pbH, int* pbV);
    // Destination elements covering the first n source elements of a line.
    long GetDesNPoint(short n);

protected:
    int HReduce(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned);
    int HInterpolate(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned);
    int HReduce1(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned);
    int HReduce8(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned);
    int HReduce24(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned);
    int HInterpolate1(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned);
    int HInterpolateGray8(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned);
    int HInterpolate24(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned);
    long VReduce(unsigned char* pDes, unsigned char* pSrc, long nLine);
    long VInterpolate(unsigned char* pDes, unsigned char* pSrc, long nLine);
    int AllocBuffer(long nBytes);
    void FreeBuffer();

    unsigned char* m_pLineBuf;
    CDib* m_pSrcDib;
    CDib* m_pDesDib;
    CScalingTable m_HTable;
    CScalingTable m_VTable;
    int m_bAverage;
    int m_bHReduce;
    int m_bHInterpolate;
    int m_bVReduce;
    int m_bVInterpolate;
    long m_nVIndex;
    long m_nVLine;

private:
    // The geometry fixed at Reset, the tables and plans worked out from it and the kernels
    // chosen for the processor: private to the library, so that tuning them changes
    // neither the size nor the layout of this class.
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

class LUMIKIT_API CVScaling {
public:
    CVScaling();
    ~CVScaling();
    CVScaling(const CVScaling&) = delete;
    CVScaling& operator=(const CVScaling&) = delete;

    void SetCount(long nCount) { m_nCount = nCount < 0 ? 0 : nCount; }
    long GetCount() const { return m_nCount; }
    int32_t* GetBuf() const { return m_pBuf; }
    // (Re)allocates m_nCount zeroed entries; 1 on success (also for a count of 0).
    int AllocBuf();
    void FreeBuffer();

protected:
    int32_t* m_pBuf;
    long m_nCount;
};
