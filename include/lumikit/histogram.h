// Histograms of one channel of an image, target distributions, and tone filters built
// from a histogram (contrast stretch, equalisation, matching to a target, threshold).
#pragma once

#include "lumikit/dib.h"
#include "lumikit/export.h"
#include "lumikit/tone.h"

class LUMIKIT_API CHistogram {
public:
    CHistogram();

    // 0: grey (luminance of colour pixels); 1 red; 2 green; 3 blue.
    void SetChannel(short nChannel) { m_nChannel = nChannel; }
    short GetChannel() const { return m_nChannel; }

    void SetTable(const double* pBins);
    void GetTable(double* pBins) const;
    double* GetTable() { return m_Histo; }
    void ResetTable();

    // Binds the image (8-bit only with an all-grey palette; 16, 24, 32-bit) and clears
    // the bins. 0 when refused: bins and binding stay as they were.
    int Reset(CDib* pDib);
    // Adds the samples of nLine lines to the bins; 0 for an unsupported depth.
    int Count(unsigned char* pLines, long nLine);
    // Half-way between the largest bin below the mean and the largest at or above it.
    unsigned char CalcAutoThreshold() const;

    // Target distributions over the 256 levels.
    static void CalcLinear(double* pOut, double a, double b);
    static void CalcGaussian(double* pOut, double a, double b);
    static void CalcExponential(double* pOut, double a, double b);
    static void CalsRayleight(double* pOut, double a, double b);
    static void CalsHyperbolicCubicRoot(double* pOut, double a, double b);
    static void CalcHyperbolicLog(double* pOut, double a, double b);

protected:
    int CountGray8(unsigned char* pLines, long nLine);
    int Count24(unsigned char* pLines, long nLine);
    int Count32(unsigned char* pLines, long nLine);

    CDib* m_pDib;
    short m_nChannel;
    double m_Histo[256];

private:
    int CountColor(unsigned char* pLines, long nLine, int nStep);
    bool m_bWide = false;  // the AVX2 luminance count, chosen at Reset
};

// A tone filter whose table is computed from the histogram it holds.
class LUMIKIT_API CHistoFilter : public CToneFilter {
public:
    CHistoFilter();

    // Sets the channel the histogram counts (the tone channel is CToneFilter::SetChannel).
    void SetChannel(short nChannel) { m_Histogram.SetChannel(nChannel); }
    void SetHistoTable(const double* pBins) { m_Histogram.SetTable(pBins); }
    void GetHistoTable(double* pBins) const { m_Histogram.GetTable(pBins); }
    double* GetHistoTable() { return m_Histogram.GetTable(); }
    int HistoReset(CDib* pDib) { return m_Histogram.Reset(pDib); }
    int HistoCount(unsigned char* pLines, long nLine) { return m_Histogram.Count(pLines, nLine); }
    unsigned char CalcAutoThreshold() const { return m_Histogram.CalcAutoThreshold(); }

    // Tone table = threshold at the automatic threshold, which is stored at pOut.
    void HistoAutoThreshold(unsigned char* pOut);
    // Tone table = contrast stretch of the occupied levels to 0 ... 255.
    void HistoScaling();
    // Tone table = histogram equalisation (level 0's count is left out).
    void HistoEqualization();
    // Tone table = histogram matching to a linear density from a to b.
    void HistoLinearize(unsigned char a, unsigned char b);
    // Tone table = histogram matching to the 256 target values; a target without a
    // positive total leaves the table unchanged.
    void HistoPreScribe(const double* pTarget);

protected:
    CHistogram m_Histogram;
};
