// Position tables of a resolution change: which source element each destination element
// takes (reduction) or where each source element lands (enlargement), built once per axis.
#include "lumikit/scaling.h"

#include <cstring>
#include <new>

#include "imaging/rounding.h"

using lumikit::imaging::AddHalfTruncate;

// ---------------------------------------------------------------------------------------
// CScalingTable

CScalingTable::CScalingTable() : m_pItems(nullptr), m_nCount(0), m_nDesCount(0) {}

CScalingTable::~CScalingTable() { FreeBuffer(); }

// Leaves a zeroed buffer with one spare element, so a count of 0 still yields a non-null table.
// The counts stay 0 until Reset fills them in.
int CScalingTable::AllocBuffer(long nCount) {
    FreeBuffer();
    if (nCount < 0) nCount = 0;
    m_pItems = new (std::nothrow) int32_t[static_cast<size_t>(nCount) + 1]();
    return m_pItems != nullptr ? 1 : 0;
}

void CScalingTable::FreeBuffer() {
    delete[] m_pItems;
    m_pItems = nullptr;
    m_nCount = 0;
    m_nDesCount = 0;
}

// Returns the number of destination elements, or -1; on every failure the table is freed and both
// counts are 0 again.
long CScalingTable::Reset(unsigned short nSrcDpi, unsigned short nTgtDpi, long nCount) {
    if (nCount < 0) nCount = 0;
    if (!AllocBuffer(nCount)) return -1;
    m_nCount = nCount;
    // A resolution of 0 on one side has no finite ratio.
    if ((nSrcDpi == 0) != (nTgtDpi == 0)) {
        FreeBuffer();
        return -1;
    }
    // Equal resolutions, 0 with 0 included, go to ResetInterpolate, which makes the table the
    // identity.
    long nDes = nTgtDpi < nSrcDpi ? ResetReduce(nSrcDpi, nTgtDpi, nCount)
                                  : ResetInterpolate(nSrcDpi, nTgtDpi, nCount);
    if (nDes < 0) {
        FreeBuffer();
        return -1;
    }
    m_nDesCount = nDes;
    return nDes;
}

// Picks the source element at the end of each step. From 300 to 200, r is 1.5 and acc runs 0.5,
// 2.0, 3.5, 5.0, so six source elements give the picks 1, 2, 4, 5. As r is above 1 the picks rise
// strictly, which keeps n within nCount.
long CScalingTable::ResetReduce(unsigned short nSrcDpi, unsigned short nTgtDpi, long nCount) {
    if (m_pItems == nullptr || nTgtDpi == 0) return -1;
    const double r = static_cast<double>(nSrcDpi) / static_cast<double>(nTgtDpi);
    const float step = static_cast<float>(r);
    double acc = r - 1.0;
    long n = 0;
    for (long idx = AddHalfTruncate(acc); idx <= nCount - 1; idx = AddHalfTruncate(acc)) {
        m_pItems[n++] = static_cast<int32_t>(idx);
        acc += step;
    }
    return n;
}

long CScalingTable::ResetInterpolate(unsigned short nSrcDpi, unsigned short nTgtDpi, long nCount) {
    if (m_pItems == nullptr) return -1;
    if (nSrcDpi == nTgtDpi) {
        for (long i = 0; i < nCount; ++i) m_pItems[i] = static_cast<int32_t>(i);
        return nCount;
    }
    // The element counter of this table has always been 16-bit: a longer axis would wrap
    // it, so such an enlargement is refused instead.
    if (nCount > kMaxInterpolateCount || nSrcDpi == 0) return -1;
    // From 200 to 300 the step is 1.5, so four elements land at 0, 2, 3, 5 and the destination has
    // 6.
    const float step = static_cast<float>(static_cast<double>(nTgtDpi) / static_cast<double>(nSrcDpi));
    double acc = 0.0;
    for (long i = 0; i < nCount; ++i) {
        m_pItems[i] = static_cast<int32_t>(AddHalfTruncate(acc));
        acc += step;
    }
    return nCount > 0 ? static_cast<long>(m_pItems[nCount - 1]) + 1 : 0;
}

// Marks the elements a reduction keeps, with the same arithmetic as ResetReduce so that mask and
// table agree. The result also counts picks that fall outside the mask.
long CScalingTable::GetScalingBit(unsigned char* pMask, short nSrcDpi, short nTgtDpi, short nLength,
                                  short nOffset, short nCount, int bFromEnd) {
    if (pMask == nullptr || nLength <= 0) return 0;
    std::memset(pMask, 0, static_cast<size_t>(nLength));
    auto mark = [&](long at) {
        if (at >= 0 && at < nLength) pMask[at] = 1;
    };
    if (nTgtDpi >= nSrcDpi) {
        const long start = bFromEnd ? static_cast<long>(nLength) - nOffset - nCount : nOffset;
        for (long i = 0; i < nCount; ++i) mark(start + i);
        return nCount > 0 ? nCount : 0;
    }
    if (nTgtDpi <= 0) return 0;
    const double r = static_cast<double>(nSrcDpi) / static_cast<double>(nTgtDpi);
    const float step = static_cast<float>(r);
    double acc = r - 1.0;
    long n = 0;
    for (long x = AddHalfTruncate(acc); x <= nCount - 1; x = AddHalfTruncate(acc)) {
        // From the end the picks are mirrored: with length 10 and offset 0, x = 1 marks element 8.
        mark(bFromEnd ? static_cast<long>(nLength) - nOffset - x - 1 : nOffset + x);
        ++n;
        acc += step;
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// CVScaling

CVScaling::CVScaling() : m_pBuf(nullptr), m_nCount(0) {}

CVScaling::~CVScaling() { FreeBuffer(); }

// m_nCount must be set beforehand; a count of 0 succeeds with a null buffer.
int CVScaling::AllocBuf() {
    FreeBuffer();
    if (m_nCount <= 0) return 1;
    m_pBuf = new (std::nothrow) int32_t[static_cast<size_t>(m_nCount)]();
    return m_pBuf != nullptr ? 1 : 0;
}

// m_nCount is kept, because AllocBuf calls this before reading it.
void CVScaling::FreeBuffer() {
    delete[] m_pBuf;
    m_pBuf = nullptr;
}
