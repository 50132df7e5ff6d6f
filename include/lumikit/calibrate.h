// Software correction of scanned lines.
//
// CPixelCalibrate corrects every pixel column with a black and a white reference measured
// by the scanner: a two-line 24-bit reference image (line 0 the black level of every
// sensor pixel and channel, at most 99; line 1 the white level) at the reference
// resolution. A position table maps the columns of the converted image onto the
// reference, so one reference serves every resolution up to its own and every horizontal
// scan area. A sample v of a column with black reference B and white reference W becomes
//     R + (T - R) * (v - B) / (W - B)      (integer division, limited to 0 ... 255)
// with the white target T of its channel and the black output R; equal references give R.
// The black-only correction uses W = T = 255 through precomputed tables.
//
// CColorCalibrate corrects true-colour lines with one tone table per channel followed by
// an optional 3 x 3 colour matrix, and keeps them in a small binary file:
//     offset 0    red table, 256 bytes
//     offset 256  green table, 256 bytes
//     offset 512  blue table, 256 bytes
//     offset 768  1 when a matrix follows, else 0
//     offset 769  the matrix (only with the flag): 9 IEEE-754 doubles, little-endian,
//                 row-major, rows and columns red, green, blue
// It can also build its tables from a text file of control points (ReadData).
#pragma once

#include <stdint.h>

#include "lumikit/dib.h"
#include "lumikit/export.h"
#include "lumikit/file.h"
#include "lumikit/scaling.h"
#include "lumikit/tone.h"

class LUMIKIT_API CPixelCalibrate {
public:
    CPixelCalibrate();
    ~CPixelCalibrate();
    // Copies settings, reference and tables; each object owns its own blocks. The copy is
    // bound to the same image and converts like the original.
    CPixelCalibrate(const CPixelCalibrate& other);
    CPixelCalibrate& operator=(const CPixelCalibrate& other);

    // Black output level and the white targets of grey, red, green and blue (the low byte
    // of each is used).
    void SetRefBW(short nBlack, const short* pWhite);
    // Loads a reference from memory: two lines of 3 * nWidth bytes padded to a multiple of
    // 4 (black line, then white line). Black levels above 99 are lowered to 99, also in
    // pData. Ignored for a missing buffer or a width below 1.
    void SetBlackWhite(unsigned char* pData, long nWidth, unsigned short nDpi);
    // Loads the reference from a BMP file: a 24-bit image of at least two lines (the first
    // two lines stored in the file are used). 0, with the previous reference kept, for
    // anything else.
    int Read(CFile& file);
    // Writes the reference as a BMP file; 0 without a reference or when writing fails.
    int Write(CFile& file);

    // Prepares the conversion of an 8-bit (grey, channel nChannel 0 ... 3) or 24-bit image
    // whose first pixel is position nLeft of the image's resolution across the reference.
    // 0, with the previous binding kept, without a reference, for another depth or
    // channel, or when the image's resolution is above the reference's; 0 with nothing
    // bound when there is no memory for the correction tables, which are built here.
    int Reset(CDib* pDib, short nLeft, short nChannel, int bBlackOnly);
    // Corrects nLine lines in place by the tables Reset built; cannot fail (1), and
    // changes nothing without a reference or a bound image. A change of reference or
    // levels after Reset rebuilds the tables at once; if that finds no memory the image
    // is unbound until the next Reset.
    int Convert(unsigned char* pData, long nLine);
    // Fills the black-only tables; 0 when they are not allocated.
    int CalcTable();
    int Append(unsigned char*, short) { return 1; }

    // The reference image (empty until one is loaded) and whether one is loaded.
    CDib& GetRefDib() { return m_dibRef; }
    int HasRef() const { return m_bNoRef ? 0 : 1; }

    static constexpr long kLutBytes = 100 * 768;

protected:
    int AllocBuffer();
    void FreeBuffer();
    int ConvertGray8(unsigned char* pData, long nLine);
    int Convert24(unsigned char* pData, long nLine);

    CDib* m_pDib;
    int16_t m_nLeft;
    int16_t m_nChannel;
    int32_t m_bNoRef;
    int32_t m_bBlackOnly;
    int16_t m_nRefWhite[4];
    int16_t m_nRefBlack;
    CDib m_dibRef;
    CScalingTable m_PosTable;
    unsigned char* m_hLut;
    unsigned char* m_pLutR[100];
    unsigned char* m_pLutG[100];
    unsigned char* m_pLutB[100];

private:
    // What Reset fixed: the geometry of the bound image and of the position table.
    long m_nWidth = 0, m_nLineByte = 0;
    unsigned short m_nBit = 0;
    unsigned short m_nRefDpi = 0, m_nTgtDpi = 0;
    long m_nPosCount = 0;  // entries of m_PosTable
    // Per-column tables, built at Reset and again at once whenever the reference, the levels
    // or the black-only tables change: for every converted column and
    // channel the offset in m_pColLut of the 256 results of its correction (a black-only
    // level table or a stretch of a rule table; the identity for a column without a
    // reference pixel). Columns from m_nColumns on are past the reference and left alone.
    unsigned char* m_pColLut = nullptr;
    int32_t* m_pColOff = nullptr;
    long m_nColumns = 0;
    int CopyRef(const CDib& from);
    bool BuildColumnTables();
    void RebuildColumnTables();
    void FreeColumnTables();
    void CapBlack();
    void Levels(long p, int c, int& black, int& white, int& target) const;
};

class LUMIKIT_API CColorCalibrate {
public:
    CColorCalibrate();
    ~CColorCalibrate();
    CColorCalibrate(const CColorCalibrate& other);
    CColorCalibrate& operator=(const CColorCalibrate& other);

    // nIndex 0 grey, 1 red, 2 green, 3 blue; other indexes are ignored (GetGamma: null).
    void SetGammaTable(const unsigned char* pTable, short nIndex);
    void GetTable(unsigned char* pOut, short nIndex) const;
    unsigned char* GetGamma(short nIndex);
    // pOut[i] = entry (nPos & 0xFF) of table i, for i = 0 ... 3.
    void GetValue(unsigned char* pOut, short nPos) const;

    // Creates the matrix (identity) if there is none, then copies 9 doubles from p.
    void SetMatrix(const double* p);
    // The matrix, or null.
    double* GetMatrix() const { return m_pMatrix; }

    // The binary file (see above), from / at the current position. Read returns 0 and
    // changes nothing for a file shorter than its flag says; Write returns 0 when
    // writing fails.
    int Read(CFile& file);
    int Write(CFile& file);
    // Builds the red, green and blue tables (green also for grey) from a control-point
    // text file, read from the current position:
    //     N                      the number of points, 1 ... 25
    //     x r g b                N lines of four numbers separated by blanks
    // x (column 0) is the input level shared by the three channels and must rise from
    // point to point; r, g, b are the output levels. Each table passes through its points
    // and is linear between them; before the first point it runs from (0, 0), after the
    // last it continues the last segment; values are rounded and limited to 0 ... 255.
    // Lines end with CR LF (a lone LF is accepted too); text after the fourth number of a
    // line, or after N, is ignored when a blank separates it. 0, with the tables kept, for
    // a file of more than 4,096 bytes, more than 25 points, missing or malformed numbers.
    int ReadData(CFile& file);

    // Binds the image; 1.
    int Reset(CDib* pDib);
    // Corrects nLine lines of a 24-bit image in place: tone tables, then the matrix (each
    // product truncated toward zero and kept as its low 8 bits). 0 for other images.
    int Convert(unsigned char* pData, long nLine) const;

    static constexpr long kFileSizeNoMatrix = 769;
    static constexpr long kFileSizeMatrix = 841;
    static constexpr int kMaxPoints = 25;
    static constexpr long kMaxDataBytes = 4096;

protected:
    int AllocBuffer();
    void FreeBuffer();

    CDib* m_pDib;
    double* m_hMatrix;  // 72 bytes when present
    CToneFilter m_Tone[4];
    double* m_pMatrix;
};
