// Palettes of 16 or 256 colours for a colour image, computed in CIE 1976 L*u*v* so that
// the colours are spread evenly to the eye.
//
// Two independent builders share one object, each run in three steps over the image's
// line blocks (lines DWORD-aligned, GetLineByte apart):
//  - popularity: process_init, process_count for every block, process_conclude — counts
//    the pixels in 10,000 L*u*v* bins and takes the most populated ones;
//  - gamut: process_init1, process_count1, process_conclude1 — records the extent of the
//    image's colours in every lightness slice and samples colours evenly over it.
// The size argument is 4 (16 colours) or 8 (256 colours). A step given an image or size
// it does not support shows "Wrong application of CIELUVPalette!" and returns 0.
// Palettes are written as RGBQUAD entries (blue, green, red; the fourth byte is left
// alone), ready for CColorReduce::Reset4RGB4 / Reset4RGB8.
//
// Colours are CIE RGB values 0 ... 255 with the equal-energy white as reference white.
#pragma once

#include "lumikit/dib.h"
#include "lumikit/export.h"

// Single-colour conversions (double precision); both always return 1.
LUMIKIT_API int RGBtoLUV(double R, double G, double B, double& L, double& u, double& v);
LUMIKIT_API int LUVtoRGB(double L, double u, double v, double& R, double& G, double& B);

class LUMIKIT_API CCIELUVPalette {
public:
    // A new object is all zeros; the init steps set what their builder uses.
    CCIELUVPalette();

    int process_init(CDib* pDib, short nSize);
    int process_count(unsigned char* pLines, long nLine, CDib* pDib, short nSize);
    int process_conclude(unsigned char* pPalette, CDib* pDib, short nSize);

    int process_init1(CDib* pDib, short nSize);
    int process_count1(unsigned char* pLines, long nLine, CDib* pDib, short nSize);
    int process_conclude1(unsigned char* pPalette, CDib* pDib, short nSize);

    struct Point {
        double L, u, v;
    };
    struct Bin {
        double sumL, sumU, sumV;
        int count;
    };
    static constexpr int kBins = 10000;

protected:
    // LUVtoRGB; stores the rounded bytes and returns 1 when the colour is in range
    // (0 < R <= 255.5, 0 < G <= 255.5, 0 <= B <= 255.5), else 0 and stores nothing.
    int LUVtorgb(double L, double u, double v, unsigned char& R, unsigned char& G, unsigned char& B) const;
    // Sorts bins first ... last by count, largest first.
    void QuickSort(int first, int last);

    Point m_MinL, m_MaxL;
    Point m_MinU, m_MaxU;
    Point m_MinV, m_MaxV;
    double m_SliceMinU[256], m_SliceMaxU[256];
    double m_SliceMinV[256], m_SliceMaxV[256];
    Bin m_Bins[kBins];
    double m_DarkSum[3];
    int m_nDarkCount;

private:
    int CountGamut(int k, unsigned char* pPalette) const;
    void FoldSurplus(int n, int kept);
};
