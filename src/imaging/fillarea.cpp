/*
 * Paints the dark margins of a bitmap white and measures the outline of the content between such
 * margins, working inward from both ends of a line. CFillArea takes its settings in Reset, and
 * FillDarkEdge then picks a routine by bit depth and edits the caller's lines in place. CSkewWand
 * works on 24-bit images: Reset clears the outline, FindEdge widens it line by line, and GetRect
 * and CalcSkewAngle derive the rectangle and the angle from it. Reset has to come first, and the
 * outline stays in the members until the next Reset.
 */
#include "lumikit/fillarea.h"

#include <algorithm>
#include <cmath>

namespace {

// All three channels must lie strictly below the threshold: with 60, a pixel of (59, 59, 60) is
// not dark, and a threshold of 0 makes no pixel dark.
inline bool Dark24(const unsigned char* p, unsigned char threshold) {
    return p[0] < threshold && p[1] < threshold && p[2] < threshold;
}

}  // namespace

// ------------------------------------------------------------------------ CFillArea

CFillArea::CFillArea() : m_pDib(nullptr), m_nThreshold(0), m_nRunLimit(0), m_nDepth(0) {}

int CFillArea::Reset(CDib* pDib, short nRunLimit, short nDepth, unsigned char nThreshold) {
    m_pDib = pDib;
    m_nRunLimit = nRunLimit;
    m_nDepth = nDepth;
    m_nThreshold = nThreshold;
    return 1;
}

// Returns 0 with the lines untouched when something needed is missing, for other bit depths, and
// for 8-bit images that fail IsGray8, where a byte need not be a brightness.
int CFillArea::FillDarkEdge(unsigned char* pLines, long nLine) {
    if (!m_pDib || !m_pDib->GetInfoHeader() || !pLines) return 0;
    switch (m_pDib->GetNBit()) {
        case 1: return FillDarkEdge1(pLines, nLine);
        case 8: return m_pDib->IsGray8() ? FillDarkEdgeGray8(pLines, nLine) : 0;
        case 24: return FillDarkEdge24(pLines, nLine);
        default: return 0;
    }
}

// The two sides step together; each stops once its count of bright pixels reaches the
// run limit, and both stop after the width of the line. `visit(x, count)` looks at pixel
// x and updates that side's count.
namespace {

template <class Visit>
void ScanFromBothEnds(long width, int runLimit, Visit&& visit) {
    int left = 0, right = 0;
    for (long step = 0; step < width && (left < runLimit || right < runLimit); ++step) {
        if (left < runLimit) visit(step, left);
        if (right < runLimit) visit(width - 1 - step, right);
    }
}

}  // namespace

int CFillArea::FillDarkEdge24(unsigned char* pLines, long nLine) {
    const long width = m_pDib->GetWidth(), stride = m_pDib->GetLineByte();
    const unsigned char threshold = m_nThreshold;
    for (long i = 0; i < nLine; ++i) {
        unsigned char* line = pLines + i * stride;
        const long paint = std::min<long>(m_nDepth, i + 1);  // this line and those before it
        ScanFromBothEnds(width, m_nRunLimit, [&](long x, int& count) {
            unsigned char* p = line + 3 * x;
            if (!Dark24(p, threshold)) {
                ++count;
                return;
            }
            for (long k = 0; k < paint; ++k) {
                // Going back k lines stays inside the block because paint is at most i + 1. White
                // can never test as dark, so the side coming from the other end counts these
                // pixels as bright.
                unsigned char* q = p - k * stride;
                q[0] = q[1] = q[2] = 255;
            }
            // A dark pixel starts the run again, so a bright gap shorter than the limit does not
            // end the scan.
            count = 0;
        });
    }
    return 1;
}

int CFillArea::FillDarkEdgeGray8(unsigned char* pLines, long nLine) {
    const long width = m_pDib->GetWidth(), stride = m_pDib->GetLineByte();
    const unsigned char threshold = m_nThreshold;
    for (long i = 0; i < nLine; ++i) {
        unsigned char* line = pLines + i * stride;
        const long paint = std::min<long>(m_nDepth, i + 1);
        ScanFromBothEnds(width, m_nRunLimit, [&](long x, int& count) {
            unsigned char* p = line + x;
            if (*p >= threshold) {
                ++count;
                return;
            }
            for (long k = 0; k < paint; ++k) p[-k * stride] = 255;
        });
    }
    return 1;
}

// A clear bit counts as dark here. Only the line being scanned is painted, so neither the
// threshold nor the depth plays a part.
int CFillArea::FillDarkEdge1(unsigned char* pLines, long nLine) {
    const long width = m_pDib->GetWidth(), stride = m_pDib->GetLineByte();
    const long bits = 8 * m_pDib->GetWByte();  // the right side starts at the last byte's last bit
    for (long i = 0; i < nLine; ++i) {
        unsigned char* line = pLines + i * stride;
        int left = 0, right = 0;
        for (long step = 0; step < width && (left < m_nRunLimit || right < m_nRunLimit); ++step) {
            auto visit = [&](long bit, int& count) {
                unsigned char& byte = line[bit >> 3];
                const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit & 7));
                if (byte & mask) {
                    ++count;
                } else {
                    byte = static_cast<unsigned char>(byte | mask);
                    count = 0;
                }
            };
            if (left < m_nRunLimit) visit(step, left);
            // For a width of 10 held in 2 bytes, bits is 16 and the right side visits bits 15 down
            // to 6, padding bits included.
            if (right < m_nRunLimit) visit(bits - 1 - step, right);
        }
    }
    return 1;
}

// ------------------------------------------------------------------------ CSkewWand

CSkewWand::CSkewWand()
    : m_pDib(nullptr),
      m_bFound(0),
      m_nThreshold(0),
      m_nRunLimit(0),
      m_nLeftX(0),
      m_nLeftY1(0),
      m_nLeftY2(0),
      m_nTop(0),
      m_nTopLeftX(0),
      m_nTopRightX(0),
      m_nRightX(0),
      m_nRightY1(0),
      m_nRightY2(0),
      m_nBottom(0),
      m_nBottomLeftX(0),
      m_nBottomRightX(0) {}

int CSkewWand::Reset(CDib* pDib, short nStartLine, short nRunLimit, unsigned char nThreshold) {
    m_pDib = pDib;
    m_nStartLine = nStartLine;
    m_nRunLimit = nRunLimit;
    m_nThreshold = nThreshold;
    m_bFound = 0;
    m_nLeftX = m_nLeftY1 = m_nLeftY2 = 0;
    m_nTopLeftX = m_nTopRightX = 0;
    m_nRightX = m_nRightY1 = m_nRightY2 = 0;
    m_nBottomLeftX = m_nBottomRightX = 0;
    m_nTop = m_nBottom = nStartLine;
    return 1;
}

int CSkewWand::FindEdge(unsigned char* pLines, long nEndLine) {
    if (!m_pDib || !m_pDib->GetInfoHeader() || !pLines || m_pDib->GetNBit() != 24) return 0;
    return FindEdge24(pLines, nEndLine);
}

namespace {

// The content of one line between the dark margins: e is one past the last dark pixel met
// from the left, f one before the last dark pixel met from the right, each side looking on
// until `runLimit` light pixels in a row.
void ContentSpan(const unsigned char* line, long width, unsigned char threshold, int runLimit, long& e,
                 long& f) {
    e = 0;
    f = width;
    int left = 0, right = 0;
    for (long step = 0; step < width && (left < runLimit || right < runLimit); ++step) {
        if (left < runLimit) {
            const bool dark = Dark24(line + 3 * step, threshold);
            left = dark ? 0 : left + 1;
            if (dark) e = step + 1;
        }
        if (right < runLimit) {
            const long x = width - 1 - step;
            const bool dark = Dark24(line + 3 * x, threshold);
            right = dark ? 0 : right + 1;
            if (dark) f = x - 1;
        }
    }
}

}  // namespace

int CSkewWand::FindEdge24(unsigned char* pLines, long nEndLine) {
    const long width = m_pDib->GetWidth(), stride = m_pDib->GetLineByte();
    const long end = std::min<long>(nEndLine, m_pDib->GetHeight());
    for (long y = std::max(m_nStartLine, 0); y < end; ++y) {
        long e = 0, f = 0;
        ContentSpan(pLines + y * stride, width, m_nThreshold, m_nRunLimit, e, f);
        if (f - e + 1 <= m_nRunLimit) continue;  // no content on this line
        NoteContentLine(static_cast<int>(e), static_cast<int>(f), static_cast<int>(y));
    }
    return 1;
}

// Widens the document's outline by a line whose content runs from ie to jf.
void CSkewWand::NoteContentLine(int ie, int jf, int iy) {
    if (!m_bFound) {
        m_nLeftX = m_nTopLeftX = m_nBottomLeftX = ie;
        m_nRightX = m_nTopRightX = m_nBottomRightX = jf;
        m_nTop = m_nLeftY1 = m_nLeftY2 = m_nRightY1 = m_nRightY2 = iy;
        m_nBottom = iy + 1;
        m_bFound = 1;
        return;
    }
    // Y1 keeps the first line that reached the extreme x and Y2 the last one, which is why lines
    // have to arrive from top to bottom.
    if (ie < m_nLeftX) {
        m_nLeftX = ie;
        m_nLeftY1 = m_nLeftY2 = iy;
    } else if (ie == m_nLeftX) {
        m_nLeftY2 = iy;
    }
    m_nBottomLeftX = ie;
    if (jf > m_nRightX) {
        m_nRightX = jf;
        m_nRightY1 = m_nRightY2 = iy;
    } else if (jf == m_nRightX) {
        m_nRightY2 = iy;
    }
    m_nBottomRightX = jf;
    m_nBottom = jf >= m_nRightX ? iy + 1 : iy;
}

void CSkewWand::GetRect(long* pLeft, long* pTop, long* pRight, long* pBottom, short nMargin) const {
    long left = m_nLeftX, top = m_nTop, right = m_nRightX, bottom = m_nBottom;
    // The margin moves only the top and bottom, each only if the line at that end spans at least 2
    // pixels; a corner point gets none.
    if (nMargin != 0 && m_nTopRightX - m_nTopLeftX > 1) top -= nMargin;
    if (nMargin != 0 && m_nBottomRightX - m_nBottomLeftX >= 2) bottom += nMargin;
    left = std::max(left, 0L);
    top = std::max(top, 0L);
    if (m_pDib && m_pDib->GetInfoHeader()) {
        right = std::min(right, m_pDib->GetWidth());
        bottom = std::min(bottom, m_pDib->GetHeight());
    }
    if (pLeft) *pLeft = left;
    if (pTop) *pTop = top;
    if (pRight) *pRight = right;
    if (pBottom) *pBottom = bottom;
}

double CSkewWand::CalcSkewAngle() const {
    // The x values subtracted are extremes, so no difference is negative and each angle lies
    // between 0 and 90 degrees from the horizontal. If the topmost line starts at x = 100 and the
    // leftmost point is at x = 0, 10 lines lower, a1 is atan2(10, 100), about 5.7 degrees; when
    // that is the smallest, the result is -5.7.
    const double a1 = std::atan2(double(m_nLeftY1 - m_nTop), double(m_nTopLeftX - m_nLeftX));
    const double a2 = std::atan2(double(m_nRightY1 - m_nTop), double(m_nRightX - m_nTopRightX));
    const double a3 = std::atan2(double(m_nBottom - m_nLeftY2), double(m_nBottomLeftX - m_nLeftX));
    const double a4 = std::atan2(double(m_nBottom - m_nRightY2), double(m_nRightX - m_nBottomRightX));
    const double smallest = std::min(std::min(a1, a2), std::min(a3, a4));
    const double degrees = smallest * 57.295780490442965;
    // The upper left and lower right edges are parallel, as are the other two; which pair
    // is the flatter one gives the direction of the skew.
    return (smallest == a1 || smallest == a4) ? -degrees : degrees;
}
