// Tone tables: 256-entry byte look-up tables applied in place to lines of 8, 24 and
// 32-bit images. Tables combine by composition (Append), so a chain of tone corrections
// collapses into one table per channel before the data runs through it.
#pragma once

#include "lumikit/dib.h"
#include "lumikit/export.h"
#include "lumikit/file.h"

class LUMIKIT_API CToneFilter {
public:
    CToneFilter();
    virtual ~CToneFilter();
    CToneFilter(const CToneFilter&) = default;
    CToneFilter& operator=(const CToneFilter&) = default;

    // -1: off; 0: every byte of a pixel; 1: red; 2: green; 3: blue.
    void SetChannel(short nChannel) { m_nChannel = nChannel; }
    short GetChannel() const { return m_nChannel; }

    void SetTable(const unsigned char* pTable);
    void GetTable(unsigned char* pTable) const;
    unsigned char* GetTable() { return m_Table; }
    unsigned char& operator[](unsigned char nLevel) { return m_Table[nLevel]; }

    void ResetTable() { CalcDefault(m_Table); }
    void InvertTable() { CalcInvert(m_Table); }
    void ThresholdTable(unsigned char nThreshold) { CalcThreshold(m_Table, nThreshold); }
    // Composition: this table first, then the other one.
    void Append(const CToneFilter& other) { Append(other.m_Table); }
    void Append(const unsigned char* pTable);

    // A tone file is the 256 table bytes, entry 0 first, without a header. Read returns
    // the bytes read; after a short file the table holds them followed by its previous
    // entries. Write returns 1 when all 256 bytes were written, else 0.
    unsigned int Read(CFile& file);
    int Write(CFile& file) const;

    // Binds the image the table will be applied to: 8-bit images only with an all-grey
    // palette, 16, 24 and 32-bit images always; 1 and 4-bit images are refused (0).
    int Reset(CDib* pDib);
    // Applies the table in place to nLine lines. After a Reset that returned 1 it fails
    // only for a channel outside -1 ... 3 (0); without a Reset it does nothing (0).
    int Convert(unsigned char* pLines, long nLine) const;
    // 1 when applying the filter would change nothing.
    virtual int IsDefault() const;

    static void CalcDefault(unsigned char* pTable);
    static void CalcInvert(unsigned char* pTable);
    static void CalcThreshold(unsigned char* pTable, unsigned char nThreshold);

protected:
    int ConvertGray8(unsigned char* pLines, long nLine) const;
    int Convert24(unsigned char* pLines, long nLine) const;
    int Convert32(unsigned char* pLines, long nLine) const;

    CDib* m_pDib;
    short m_nChannel;
    unsigned char m_Table[256];

private:
    // The loop that maps a run of bytes, chosen at construction and at Reset for the
    // processor level then in force.
    void (*m_pMapRun)(unsigned char* p, long n, const unsigned char* table);
};

// A tone filter whose table follows five user adjustments, each in -100 ... 100
// (gamma in -10 ... 10 is the useful range).
class LUMIKIT_API CGammaFilter : public CToneFilter {
public:
    CGammaFilter(short nBrightness = 0, short nContrast = 0, short nHighlight = 0, short nGamma = 0,
                 short nShadow = 0);
    CGammaFilter(const CGammaFilter&) = default;
    CGammaFilter& operator=(const CGammaFilter&) = default;

    void SetToneAdjust(short nBrightness, short nContrast, short nHighlight, short nGamma, short nShadow);
    void GetToneAdjust(short& nBrightness, short& nContrast, short& nHighlight, short& nGamma,
                       short& nShadow) const;
    // 1 when all five adjustments are 0.
    int IsDefault() const override;

    // Fills 2^nBits entries (nBits 0 ... 16; the table must hold them) with output levels
    // 0 ... 255 for the five adjustments.
    static void CalcTable(unsigned char* pTable, short nBits, short nBrightness, short nContrast,
                          short nHighlight, short nGamma, short nShadow);

protected:
    short m_nBrightness;
    short m_nContrast;
    short m_nHighlight;
    short m_nGamma;
    short m_nShadow;
};
