// CRGBCorrect: the colour correction of true-colour scans. Each channel passes an input
// table, a 3 x 3 matrix mixes the three, and every result passes one output curve built
// from a gamma and a highlight value. Tables and matrix come from a text file shipped
// per scanner model; gamma and highlight from the settings.
#pragma once

#include <cstdint>

#include "lumikit/dib.h"

namespace lumikit::service {

class CRGBCorrect {
public:
    static constexpr int kOutEntries = 8192;  // output curve, indexed by a 13-bit value
    static constexpr int kPairs = 3 * 256 + 9;

    CRGBCorrect() = default;
    ~CRGBCorrect();
    CRGBCorrect(const CRGBCorrect&) = delete;
    CRGBCorrect& operator=(const CRGBCorrect&) = delete;

    // Neutral input tables, identity matrix, output curve of SetOutput(1.0, 1.0).
    void Init();
    int SetOutput(double dGamma, double dHighlight);
    // Tables and matrix from a correction file; 0 (and nothing changed) when it does not
    // open or does not hold 1,033 label-number pairs.
    int ReadFile(const char* pszPath);
    void CheckIdentity();
    // The working image whose lines Convert corrects (width and line length); not owned.
    void SetDib(CDib* pDib) { m_pDib = pDib; }
    int Convert(unsigned char* pBuf, long nLine) const;

    int IsIdentity() const { return m_bIdentity; }
    double Gamma() const { return m_dGamma; }
    double Highlight() const { return m_dHighlight; }
    const int32_t* Matrix() const { return m_nMatrix; }
    const unsigned char* OutTable() const { return m_pOutTable; }
    const int32_t* InTable(int channel) const;  // 0 red, 1 green, 2 blue

private:
    bool Allocate();
    // The per-sample tables Convert reads, remade whenever a table, the matrix or the
    // output curve changes.
    void RebuildLookup();

    CDib* m_pDib = nullptr;
    double m_dGamma = 1.0;
    double m_dHighlight = 1.0;
    int32_t m_bIdentity = 1;
    unsigned char* m_pOutTable = nullptr;  // 8,192 entries
    int32_t* m_pRedIn = nullptr;           // 256 entries each, 4 x sample is neutral
    int32_t* m_pGreenIn = nullptr;
    int32_t* m_pBlueIn = nullptr;
    int32_t m_nMatrix[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    unsigned char* m_pBlock = nullptr;  // owns the curve and the three tables

    // Convert's tables: with the identity matrix each channel is one byte-to-byte table;
    // otherwise coefficient k times its column's input table (m_nProduct[k][sample]), so
    // a pixel costs nine lookups and six additions.
    unsigned char m_direct[3][256] = {};  // red, green, blue
    int32_t m_nProduct[9][256] = {};
};

}  // namespace lumikit::service
