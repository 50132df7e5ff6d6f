// Edge operations for documents scanned against a dark background.
//
// CFillArea whitens the dark margin at both ends of every line, so that a dark lid or
// backing around a smaller document does not show in the scan. CSkewWand finds the bright
// document inside a dark surround on a 24-bit image: its bounding rectangle and the angle
// by which it is skewed.
//
// Both look at a line from its two ends at once, one pixel per step from each side; a
// side stops after a number of bright pixels (the run limit), so a line costs in
// proportion to its dark margin, not to its width.
#pragma once

#include "lumikit/dib.h"
#include "lumikit/export.h"

class LUMIKIT_API CFillArea {
public:
    CFillArea();

    // A pixel below nThreshold (every channel, for colour) is dark; a side stops after
    // nRunLimit bright pixels; a dark pixel is painted white in its line and the
    // preceding lines of the block, nDepth lines in all. Always 1.
    int Reset(CDib* pDib, short nRunLimit, short nDepth, unsigned char nThreshold);
    // Grey 8-bit, 1-bit and 24-bit images; 0 (nothing changed) for any other.
    int FillDarkEdge(unsigned char* pLines, long nLine);

protected:
    // 24-bit: a dark pixel starts the side's count of bright pixels again.
    int FillDarkEdge24(unsigned char* pLines, long nLine);
    // Grey: a side stops after the run limit of bright pixels in total.
    int FillDarkEdgeGray8(unsigned char* pLines, long nLine);
    // 1-bit: 0 is dark; dark bits become 1 in the current line only.
    int FillDarkEdge1(unsigned char* pLines, long nLine);

    CDib* m_pDib;
    unsigned char m_nThreshold;
    short m_nRunLimit;
    short m_nDepth;
};

class LUMIKIT_API CSkewWand {
public:
    CSkewWand();

    // Starts a new search from line nStartLine: a pixel whose three channels are all
    // below nThreshold is dark; a side stops after nRunLimit bright pixels, and a line
    // holds content when it is brighter over more than nRunLimit pixels. Always 1.
    int Reset(CDib* pDib, short nStartLine, short nRunLimit, unsigned char nThreshold);
    // Examines lines start ... nEndLine - 1 of the image (line y at y * GetLineByte in the
    // buffer; lines past the image height are not read). 24-bit images only, else 0.
    int FindEdge(unsigned char* pLines, long nEndLine);
    // The content rectangle, widened by nMargin lines at a top or bottom edge that is
    // not a single point, and kept inside the image.
    void GetRect(long* pLeft, long* pTop, long* pRight, long* pBottom, short nMargin) const;
    // Skew in degrees: the smallest slope of the document's four edges, negative when the
    // upper edge rises towards the right, positive when it falls.
    double CalcSkewAngle() const;

protected:
    int FindEdge24(unsigned char* pLines, long nEndLine);

    CDib* m_pDib;
    int m_bFound;
    unsigned char m_nThreshold;
    short m_nRunLimit;
    int m_nLeftX, m_nLeftY1, m_nLeftY2;
    int m_nTop;
    int m_nTopLeftX, m_nTopRightX;
    int m_nRightX, m_nRightY1, m_nRightY2;
    int m_nBottom;
    int m_nBottomLeftX, m_nBottomRightX;

private:
    void NoteContentLine(int ie, int jf, int iy);
    int m_nStartLine = 0;
};
