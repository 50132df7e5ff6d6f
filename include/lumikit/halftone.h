// Ordered dithering: a grey image becomes a 1-bit image, a colour image a 4-bit image of
// eight colours (4 x red + 2 x green + blue), by comparing each pixel with one entry of
// a small threshold matrix tiled over the image. Twelve matrices are built in; a caller
// may set its own (the user-defined id 12) of up to 8 x 8.
#pragma once

#include "lumikit/dib.h"
#include "lumikit/export.h"

class LUMIKIT_API CHalftone {
public:
    CHalftone();
    CHalftone(const CHalftone& other);
    CHalftone& operator=(const CHalftone& other);

    // Copies the name list (NUL-terminated names, then an empty one; 120 bytes) when a
    // buffer is given; returns the number of built-in matrices.
    static short EnumPattern(char* pBuf);
    // Index of the name (letter case ignored), -1 when it is not in the list.
    static short GetPatternID(const char* pszName);
    // The name of a built-in id (1); an empty string and 0 for any other id.
    static int GetPatternName(short nID, char* pszName);
    // Copies a built-in matrix and its side (1); id 12 touches nothing and gives 1; 0 for
    // an unknown id.
    static int LoadPattern(short nID, unsigned char* pPattern, short& nSize);
    static int LoadPattern(const char* pszName, unsigned char* pPattern, short& nSize);
    static short GetUserdefID() { return 12; }

    // Makes a built-in matrix current (id 12 keeps the matrix held); 0 when unknown.
    int SetPattern(short nID);
    int SetPattern(const char* pszName);
    // A user-defined matrix of nSize x nSize thresholds, row by row. A side outside
    // 1 ... 8 (or no matrix) is refused with 0 and nothing changes.
    int SetPattern(const unsigned char* pPattern, short nSize);
    short GetPattern(unsigned char* pOut) const;
    short GetPatternID() const { return m_nPatternID; }
    int GetPatternName(char* pszName) const { return GetPatternName(m_nPatternID, pszName); }

    // Prepares a conversion and creates the destination: 1 bit per pixel (width rounded
    // down to a multiple of 8) for a grey 8-bit source, else 4 bits (width rounded down to
    // an even number). Restarts the matrix tiling.
    int Reset(CDib* pSrc, CDib* pDes);
    // Converts a block in place and returns the destination line length; 0 (nothing
    // changed) for a 1, 16 or 32-bit source or without a matrix. After a Reset that
    // returned 1 for a 4, 8 or 24-bit source with a matrix set it cannot fail.
    long Convert(unsigned char* pLines, long nLine);

protected:
    long ConvertGray8(unsigned char* pLines, long nLine);
    long Convert4(unsigned char* pLines, long nLine);
    long Convert8(unsigned char* pLines, long nLine);
    long Convert24(unsigned char* pLines, long nLine);

    static const short Count;
    static const char PatternNames[120];
    static const unsigned char Patterns[341];

    short m_nPatternID;
    short m_nPatternSize;
    unsigned char m_Pattern[64];
    int m_nRow;
    unsigned char* m_pRow;
    CDib* m_pSrcDib;
    CDib* m_pDesDib;

private:
    void NextRow();
    long ConvertColor(unsigned char* pLines, long nLine, int nKind);
    bool m_bGraySrc = false;
    long m_nSrcLineByte = 0;
    long m_nDesLineByte = 0;
    long m_nDesWidth = 0;
};
