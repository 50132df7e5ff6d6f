// The two stages of the chain that look at neighbouring lines, made independent of where
// the caller's blocks begin and end.
//
// The spatial filter sees the line above and below; run on a block alone it treats the
// block's first and last lines as image edges. The dark-edge fill paints a dark pixel's
// column in the four lines above it, but only inside the block. Either would leave a
// seam wherever a block ends, so the scan's image would depend on the caller's buffer
// size. These stages hold back the lines the next block can still change (one line for
// the filter, four for the fill) and hand them on with the next block, or at the end of
// the image. Each block still gives at most as many lines as it brings, so the stages
// stay inside the caller's buffer.
#pragma once

#include <vector>

#include "lumikit/fillarea.h"
#include "lumikit/spatial.h"

namespace lumikit::service {

class SeamlessSpatial {
public:
    // Binds the filter (already reset on the image) and the image; off passes blocks
    // through the plain filter call-free.
    void Reset(CSpatialFilter* pFilter, const CDib* pDib, bool on);
    // Filters the block in place; returns the lines finished at the start of the buffer.
    long Convert(unsigned char* pBuf, long n);
    // The image's last line, finished into pBuf; 0 or 1 lines.
    long Flush(unsigned char* pBuf);
    bool Holding() const { return m_bPending; }

private:
    unsigned char* Line(int slot) { return m_buf.data() + static_cast<size_t>(slot) * m_nLen; }
    void FilterMiddle(const unsigned char* above, const unsigned char* line, const unsigned char* below,
                      unsigned char* out);

    CSpatialFilter* m_pFilter = nullptr;
    long m_nLen = 0;  // bytes between lines
    bool m_bOn = false;
    bool m_bPending = false, m_bAbove = false;
    std::vector<unsigned char> m_buf;  // pending, above, four block lines, three scratch lines
};

class SeamlessFill {
public:
    static constexpr int kDepth = 5;  // lines painted for one dark pixel

    // Binds the fill (already reset on the image) and the image; off does nothing. 1-bit
    // images are painted in the dark pixel's line only, so they are not held back.
    void Reset(CFillArea* pFill, const CDib* pDib, bool on);
    long Convert(unsigned char* pBuf, long n);
    // Every held line, into pBuf; returns their count.
    long Flush(unsigned char* pBuf);
    bool Holding() const { return m_nCarry > 0; }

private:
    unsigned char* Carry(int set, int i) {
        return m_buf.data() + static_cast<size_t>(set * (kDepth - 1) + i) * m_nLen;
    }
    unsigned char* Scratch() { return m_buf.data() + static_cast<size_t>(2 * (kDepth - 1)) * m_nLen; }
    void PaintHeldLines(const unsigned char* pBuf, long n);

    CFillArea* m_pFill = nullptr;
    long m_nLen = 0, m_nWidth = 0;
    int m_nPixelBytes = 0;
    bool m_bOn = false, m_bHold = false;
    int m_nCarry = 0, m_nSet = 0;      // held lines (oldest first) in carry set m_nSet
    std::vector<unsigned char> m_buf;  // two carry sets of four lines, one scratch line
};

}  // namespace lumikit::service
