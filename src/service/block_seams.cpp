// Block-independent spatial filter and dark-edge fill for the scan pipeline.
#include "service/block_seams.h"

#include <algorithm>
#include <cstring>

namespace lumikit::service {

// ---- Spatial filter: one line held back ----
// Slots of the line store.
namespace {
constexpr int kPending = 0, kAbove = 1, kFirst = 2, kSecond = 3, kBeforeLast = 4, kLast = 5, kScratch = 6;
}

void SeamlessSpatial::Reset(CSpatialFilter* pFilter, const CDib* pDib, bool on) {
    m_pFilter = pFilter;
    m_bOn = on && pFilter != nullptr && pDib != nullptr;
    m_bPending = m_bAbove = false;
    m_nLen = m_bOn ? pDib->GetLineByte() : 0;
    if (m_bOn && m_buf.size() < static_cast<size_t>(9 * m_nLen))
        m_buf.resize(static_cast<size_t>(9 * m_nLen));
}

// Filters `line` with the given neighbours: the middle of a three-line block is exactly
// what the whole image would give it.
void SeamlessSpatial::FilterMiddle(const unsigned char* above, const unsigned char* line,
                                   const unsigned char* below, unsigned char* out) {
    unsigned char* s = Line(kScratch);
    std::memcpy(s, above, m_nLen);
    std::memcpy(s + m_nLen, line, m_nLen);
    std::memcpy(s + 2 * m_nLen, below, m_nLen);
    m_pFilter->Convert(s, 3);
    std::memcpy(out, s + m_nLen, m_nLen);
}

long SeamlessSpatial::Convert(unsigned char* pBuf, long n) {
    if (!m_bOn) {
        m_pFilter->Convert(pBuf, n);
        return n;
    }
    if (n <= 0) return 0;
    const size_t len = static_cast<size_t>(m_nLen);
    auto row = [&](long i) { return pBuf + i * m_nLen; };
    // The unfiltered lines the seams need.
    std::memcpy(Line(kFirst), row(0), len);
    if (n >= 2) std::memcpy(Line(kSecond), row(1), len);
    if (n >= 2) std::memcpy(Line(kBeforeLast), row(n - 2), len);
    std::memcpy(Line(kLast), row(n - 1), len);

    // Inside the block every line but the first and the last has both true neighbours.
    m_pFilter->Convert(pBuf, n);
    if (m_bPending && n >= 2) FilterMiddle(Line(kPending), Line(kFirst), Line(kSecond), row(0));

    long out = n - 1;  // the block's last line waits for its lower neighbour
    if (m_bPending) {
        // The held line goes first; the block's lines move down by one.
        if (n >= 2) std::memmove(row(1), row(0), static_cast<size_t>(n - 1) * len);
        FilterMiddle(m_bAbove ? Line(kAbove) : Line(kPending), Line(kPending), Line(kFirst), row(0));
        out = n;
    }
    // The new held line and its upper neighbour, both unfiltered.
    if (n >= 2) {
        std::memcpy(Line(kAbove), Line(kBeforeLast), len);
        m_bAbove = true;
    } else if (m_bPending) {
        std::memcpy(Line(kAbove), Line(kPending), len);
        m_bAbove = true;
    }
    std::memcpy(Line(kPending), Line(kLast), len);
    m_bPending = true;
    return out;
}

long SeamlessSpatial::Flush(unsigned char* pBuf) {
    if (!m_bOn || !m_bPending) return 0;
    // The image's last line is its own lower neighbour, as at any image edge.
    FilterMiddle(m_bAbove ? Line(kAbove) : Line(kPending), Line(kPending), Line(kPending), pBuf);
    m_bPending = m_bAbove = false;
    return 1;
}

// ---- Dark-edge fill: four lines held back ----

void SeamlessFill::Reset(CFillArea* pFill, const CDib* pDib, bool on) {
    m_pFill = pFill;
    m_bOn = on && pFill != nullptr && pDib != nullptr;
    m_nCarry = m_nSet = 0;
    m_bHold = m_bOn && (pDib->GetNBit() == 8 || pDib->GetNBit() == 24);
    m_nLen = m_bOn ? pDib->GetLineByte() : 0;
    m_nWidth = m_bOn ? pDib->GetWidth() : 0;
    m_nPixelBytes = m_bOn ? pDib->GetNBit() / 8 : 0;
    if (m_bHold && m_buf.size() < static_cast<size_t>((2 * (kDepth - 1) + 1) * m_nLen))
        m_buf.resize(static_cast<size_t>((2 * (kDepth - 1) + 1) * m_nLen));
}

// The first lines of a new block paint the columns of their dark pixels into the held
// lines above them, up to the fill depth: what one block of the whole image would do.
void SeamlessFill::PaintHeldLines(const unsigned char* pBuf, long n) {
    const long reach = std::min<long>(n, kDepth - 1);
    for (long k = 0; k < reach; ++k) {
        // The columns line k finds dark: fill it alone (it paints only itself then).
        unsigned char* s = Scratch();
        const unsigned char* line = pBuf + k * m_nLen;
        std::memcpy(s, line, static_cast<size_t>(m_nLen));
        m_pFill->FillDarkEdge(s, 1);
        // Held line at distance d above the block's first line is reached from line k
        // when k + d < depth.
        for (long x = 0; x < m_nWidth; ++x) {
            const long at = x * m_nPixelBytes;
            if (std::memcmp(s + at, line + at, static_cast<size_t>(m_nPixelBytes)) == 0) continue;
            for (int d = 1; d <= m_nCarry && k + d < kDepth; ++d)
                std::memset(Carry(m_nSet, m_nCarry - d) + at, 255, static_cast<size_t>(m_nPixelBytes));
        }
    }
}

long SeamlessFill::Convert(unsigned char* pBuf, long n) {
    if (!m_bOn) return n;
    if (!m_bHold) {
        m_pFill->FillDarkEdge(pBuf, n);
        return n;
    }
    if (n <= 0) return 0;
    if (m_nCarry > 0) PaintHeldLines(pBuf, n);
    m_pFill->FillDarkEdge(pBuf, n);

    // The queue is the held lines, then the block; its last (depth - 1) lines stay.
    const size_t len = static_cast<size_t>(m_nLen);
    const long total = m_nCarry + n;
    const long keep = std::min<long>(total, kDepth - 1);
    const long out = total - keep;
    const int next = 1 - m_nSet;
    for (long p = out; p < total; ++p) {
        const unsigned char* from =
            p < m_nCarry ? Carry(m_nSet, static_cast<int>(p)) : pBuf + (p - m_nCarry) * m_nLen;
        std::memcpy(Carry(next, static_cast<int>(p - out)), from, len);
    }
    if (out > m_nCarry)
        std::memmove(pBuf + m_nCarry * m_nLen, pBuf, static_cast<size_t>(out - m_nCarry) * len);
    for (long p = 0; p < std::min<long>(out, m_nCarry); ++p)
        std::memcpy(pBuf + p * m_nLen, Carry(m_nSet, static_cast<int>(p)), len);
    m_nSet = next;
    m_nCarry = static_cast<int>(keep);
    return out;
}

long SeamlessFill::Flush(unsigned char* pBuf) {
    if (!m_bHold) return 0;
    const long n = m_nCarry;
    for (long p = 0; p < n; ++p)
        std::memcpy(pBuf + p * m_nLen, Carry(m_nSet, static_cast<int>(p)), static_cast<size_t>(m_nLen));
    m_nCarry = 0;
    return n;
}

}  // namespace lumikit::service
