#include "lumikit/luvpalette.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/message_sink.h"
#include "imaging/rounding.h"

namespace {

constexpr double kUnWhite = 4.0 / 19.0;  // u' of the equal-energy white
constexpr double kVnWhite = 9.0 / 19.0;  // v' of the equal-energy white
constexpr double kHuge = 1e100;
constexpr const char* kWrongUse = "Wrong application of CIELUVPalette!";

void WrongUse() { lumikit::platform::ShowMessage(kWrongUse); }

bool DirectDepth(unsigned short bits) { return bits == 16 || bits == 24 || bits == 32; }

// Init and conclude of both builders, and the gamut count: an 8-bit palette image with
// 16 colours, or a direct-colour image with 16 or 256.
bool Accepted(const CDib* pDib, short nSize) {
    if (!pDib || !pDib->GetInfoHeader()) return false;
    const unsigned short bits = pDib->GetNBit();
    if (bits == 8) return nSize == 4 && pDib->GetRgbQuad() != nullptr;
    return DirectDepth(bits) && (nSize == 4 || nSize == 8);
}

// The popularity count reads pixels, which an 8-bit palette image does not offer.
bool AcceptedPixels(const CDib* pDib, short nSize) {
    return pDib && pDib->GetInfoHeader() && DirectDepth(pDib->GetNBit()) && (nSize == 4 || nSize == 8);
}

// Calls fn(L, u, v) for every pixel of the block; a run of equal pixels is converted once.
template <class Fn>
void ForEachPixel(const unsigned char* pLines, long nLine, const CDib& dib, Fn&& fn) {
    const unsigned short bits = dib.GetNBit();
    const long width = dib.GetWidth(), stride = dib.GetLineByte(), step = bits / 8;
    unsigned lastKey = 0xFFFFFFFFu;
    double L = 0, u = 0, v = 0;
    for (long y = 0; y < nLine; ++y) {
        const unsigned char* p = pLines + y * stride;
        for (long x = 0; x < width; ++x, p += step) {
            unsigned r, g, b;
            if (bits == 16) {
                const unsigned w = p[0] | (unsigned(p[1]) << 8);
                b = w & 0x1F;
                g = (w >> 5) & 0x1F;
                r = w >> 10;
            } else {
                b = p[0];
                g = p[1];
                r = p[2];
            }
            const unsigned key = (r << 16) | (g << 8) | b;
            if (key != lastKey) {
                RGBtoLUV(r, g, b, L, u, v);
                lastKey = key;
            }
            fn(L, u, v);
        }
    }
}

void PutEntry(unsigned char* pPalette, int index, unsigned char r, unsigned char g, unsigned char b) {
    pPalette[4 * index] = b;
    pPalette[4 * index + 1] = g;
    pPalette[4 * index + 2] = r;
}

void FillWhite(unsigned char* pPalette, int from, int count) {
    for (int i = from; i < count; ++i) PutEntry(pPalette, i, 255, 255, 255);
}

// Nearest displayable colour of a conversion that fell out of range: each channel
// limited to 0 ... 255 (a channel that is not a number counts as 0).
unsigned char Limited(double x) {
    if (!(x > 0)) return 0;
    if (x >= 255) return 255;
    return static_cast<unsigned char>(lumikit::imaging::AddHalfTruncate(x));
}

}  // namespace

int RGBtoLUV(double R, double G, double B, double& L, double& u, double& v) {
    const double X = 0.49 * R + 0.31 * G + 0.2 * B;
    const double Y = 0.17697 * R + 0.8124 * G + 0.01063 * B;
    const double Z = 0.01 * G + 0.99 * B;
    const double D = std::max(X + 15 * Y + 3 * Z, 0.001);
    const double y = Y / 255;
    L = y > 0.008856 ? 116 * std::cbrt(y) - 16 : 903.3 * y;
    u = 13 * L * (4 * X / D - kUnWhite);
    v = 13 * L * (9 * Y / D - kVnWhite);
    return 1;
}

int LUVtoRGB(double L, double u, double v, double& R, double& G, double& B) {
    double Y;
    if (L / 903.3 > 0.008856) {
        const double f = (L + 16) / 116;
        Y = 255 * f * f * f;
    } else {
        Y = L * 255 / 903.3;
    }
    const double Lp = std::max(L, 0.001);
    const double up = u / (13 * Lp) + kUnWhite;
    const double vp = v / (13 * Lp) + kVnWhite;
    const double X = 9 * Y * up / (4 * std::max(vp, 0.001));
    const double Z = (4 * X / std::max(up, 0.001) - X - 15 * Y) / 3;
    R = 2.36462 * X - 0.89654 * Y - 0.46807 * Z;
    G = -0.51516 * X + 1.4264 * Y + 0.088757 * Z;
    B = 0.0052037 * X - 0.014408 * Y + 1.0092 * Z;
    return 1;
}

CCIELUVPalette::CCIELUVPalette() { memset(static_cast<void*>(this), 0, sizeof *this); }

int CCIELUVPalette::LUVtorgb(double L, double u, double v, unsigned char& R, unsigned char& G,
                             unsigned char& B) const {
    double r, g, b;
    LUVtoRGB(L, u, v, r, g, b);
    // Written so that a value that is not a number is out of range.
    if (!(r > 0 && r <= 255.5 && g > 0 && g <= 255.5 && b >= 0 && b <= 255.5)) return 0;
    // 255.5 itself would round to 256, which a byte cannot hold.
    R = static_cast<unsigned char>(std::min(lumikit::imaging::AddHalfTruncate(r), 255L));
    G = static_cast<unsigned char>(std::min(lumikit::imaging::AddHalfTruncate(g), 255L));
    B = static_cast<unsigned char>(std::min(lumikit::imaging::AddHalfTruncate(b), 255L));
    return 1;
}

// ------------------------------------------------------------------------ popularity

int CCIELUVPalette::process_init(CDib* pDib, short nSize) {
    if (!Accepted(pDib, nSize)) {
        WrongUse();
        return 0;
    }
    memset(static_cast<void*>(m_Bins), 0, sizeof m_Bins);
    m_DarkSum[0] = m_DarkSum[1] = m_DarkSum[2] = 0;
    m_nDarkCount = 0;
    return 1;
}

int CCIELUVPalette::process_count(unsigned char* pLines, long nLine, CDib* pDib, short nSize) {
    if (!AcceptedPixels(pDib, nSize) || (!pLines && nLine > 0)) {
        WrongUse();
        return 0;
    }
    ForEachPixel(pLines, nLine, *pDib, [this](double L, double u, double v) {
        if (L < 40) {
            m_DarkSum[0] += L;
            m_DarkSum[1] += u;
            m_DarkSum[2] += v;
            ++m_nDarkCount;
            return;
        }
        // 50 lightness bins from L 40 to 100 (the top one also takes the rounding above
        // 100), 20 u bins and 10 v bins.
        const int bl = std::min(static_cast<int>((L - 40) * 0.831946755407654), 49);
        const int bu = u < -150 ? 0 : u >= 250 ? 19 : static_cast<int>((u + 150) * 0.045);
        const int bv = v < -150 ? 0 : v >= 100 ? 9 : static_cast<int>((v + 150) * 0.032);
        Bin& bin = m_Bins[200 * bl + 10 * bu + bv];
        bin.sumL += L;
        bin.sumU += u;
        bin.sumV += v;
        ++bin.count;
    });
    return 1;
}

void CCIELUVPalette::QuickSort(int first, int last) {
    // Hoare partition around the count of the first bin of the range. The smaller part is
    // sorted by recursion and the larger one in the loop, which keeps the stack shallow
    // whatever the counts; the two parts are independent, so the order is the same as
    // with any other order of sorting them.
    while (first < last) {
        const int pivot = m_Bins[first].count;
        int i = first, j = last;
        while (i <= j) {
            while (m_Bins[i].count > pivot) ++i;
            while (m_Bins[j].count < pivot) --j;
            if (i <= j) {
                std::swap(m_Bins[i], m_Bins[j]);
                ++i;
                --j;
            }
        }
        if (j - first < last - i) {
            if (first < j) QuickSort(first, j);
            first = i;
        } else {
            if (i < last) QuickSort(i, last);
            last = j;
        }
    }
}

// Folds the bins kept ... n into the first `kept` bins. Each surplus bin, from the last
// towards `kept`, joins the kept bin whose mean lightness is nearest to its own (squared
// difference; the first of equally near bins wins). The kept bin then holds the sums and
// count of all its pixels, so its mean lightness moves with what it absorbed.
void CCIELUVPalette::FoldSurplus(int n, int kept) {
    double meanL[256];
    for (int i = 0; i < kept; ++i) meanL[i] = m_Bins[i].sumL / m_Bins[i].count;  // all counted
    for (int j = n; j >= kept; --j) {
        Bin& surplus = m_Bins[j];
        if (surplus.count <= 0) continue;
        const double L = surplus.sumL / surplus.count;
        int best = 0;
        double bestDist = (meanL[0] - L) * (meanL[0] - L);
        for (int i = 1; i < kept; ++i) {
            const double d = (meanL[i] - L) * (meanL[i] - L);
            if (d < bestDist) {
                bestDist = d;
                best = i;
            }
        }
        Bin& target = m_Bins[best];
        target.sumL += surplus.sumL;
        target.sumU += surplus.sumU;
        target.sumV += surplus.sumV;
        target.count += surplus.count;
        meanL[best] = target.sumL / target.count;
        surplus = Bin{};
    }
}

int CCIELUVPalette::process_conclude(unsigned char* pPalette, CDib* pDib, short nSize) {
    if (!Accepted(pDib, nSize) || !pPalette) {
        WrongUse();
        return 0;
    }
    // Compaction: empty bins at the front take the last non-empty bins from the back.
    int front = 0, back = kBins - 1;
    for (;;) {
        while (front < back && m_Bins[front].count > 0) ++front;
        while (back > front && m_Bins[back].count == 0) --back;
        if (front >= back) break;
        m_Bins[front] = m_Bins[back];
        m_Bins[back] = Bin{};
    }
    const int n = front;
    QuickSort(0, n);

    const int kept = nSize == 4 ? 15 : 255;
    if (n > kept - 1) FoldSurplus(n, kept);

    const int entries = nSize == 4 ? 16 : 256;
    int out = 0;
    unsigned char r, g, b;
    if (m_nDarkCount > 0 && LUVtorgb(m_DarkSum[0] / m_nDarkCount, m_DarkSum[1] / m_nDarkCount,
                                     m_DarkSum[2] / m_nDarkCount, r, g, b))
        PutEntry(pPalette, out++, r, g, b);
    const int last = std::min(n, kept - 1);
    for (int i = 0; i <= last && out < entries; ++i) {
        const Bin& bin = m_Bins[i];
        if (bin.count <= 0) continue;
        if (LUVtorgb(bin.sumL / bin.count, bin.sumU / bin.count, bin.sumV / bin.count, r, g, b))
            PutEntry(pPalette, out++, r, g, b);
    }
    FillWhite(pPalette, out, entries);
    return 1;
}

// ---------------------------------------------------------------------------- gamut

int CCIELUVPalette::process_init1(CDib* pDib, short nSize) {
    if (!Accepted(pDib, nSize)) {
        WrongUse();
        return 0;
    }
    m_MinL = {kHuge, 0, 0};
    m_MaxL = {-kHuge, 0, 0};
    m_MinU = {0, kHuge, 0};
    m_MaxU = {0, -kHuge, 0};
    m_MinV = {0, 0, kHuge};
    m_MaxV = {0, 0, -kHuge};
    for (int s = 0; s < 256; ++s) {
        m_SliceMinU[s] = m_SliceMinV[s] = kHuge;
        m_SliceMaxU[s] = m_SliceMaxV[s] = -kHuge;
    }
    return 1;
}

int CCIELUVPalette::process_count1(unsigned char* pLines, long nLine, CDib* pDib, short nSize) {
    if (!Accepted(pDib, nSize) || (pDib->GetNBit() != 8 && !pLines && nLine > 0)) {
        WrongUse();
        return 0;
    }
    auto add = [this](double L, double u, double v) {
        const Point p{L, u, v};
        if (L < m_MinL.L) m_MinL = p;
        if (L > m_MaxL.L) m_MaxL = p;
        if (u < m_MinU.u) m_MinU = p;
        if (u > m_MaxU.u) m_MaxU = p;
        if (v < m_MinV.v) m_MinV = p;
        if (v > m_MaxV.v) m_MaxV = p;
        const int s = L > 99.9 ? 255 : static_cast<int>(L * 2.56);  // L >= 0
        m_SliceMinU[s] = std::min(m_SliceMinU[s], u);
        m_SliceMaxU[s] = std::max(m_SliceMaxU[s], u);
        m_SliceMinV[s] = std::min(m_SliceMinV[s], v);
        m_SliceMaxV[s] = std::max(m_SliceMaxV[s], v);
    };
    if (pDib->GetNBit() == 8) {
        // A palette image is described by its colours, whatever its pixels are.
        const RGBQUAD* pal = pDib->GetRgbQuad();
        for (int i = 0; i < 256; ++i) {
            double L, u, v;
            RGBtoLUV(pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue, L, u, v);
            add(L, u, v);
        }
        return 1;
    }
    ForEachPixel(pLines, nLine, *pDib, add);
    return 1;
}

namespace {

struct Range {
    double lo = kHuge, hi = -kHuge;
    void Widen(double a, double b) {
        lo = std::min(lo, a);
        hi = std::max(hi, b);
    }
};

// The u and v ranges of slices from ... to.
void SliceRanges(const double* minU, const double* maxU, const double* minV, const double* maxV, int from,
                 int to, Range& ur, Range& vr) {
    for (int s = from; s <= to; ++s) {
        ur.Widen(minU[s], maxU[s]);
        vr.Widen(minV[s], maxV[s]);
    }
}

// The colours of a gamut palette as they are produced: the displayable ones counted, the
// first 256 written when there is a palette. `toRgb` converts L, u, v to bytes (false:
// not displayable).
template <typename ToRgb>
struct GamutWriter {
    ToRgb toRgb;
    unsigned char* palette;
    int produced = 0;

    void Emit(double L, double u, double v) {
        unsigned char r, g, b;
        if (!toRgb(L, u, v, r, g, b)) return;
        if (palette && produced < 256) PutEntry(palette, produced, r, g, b);
        ++produced;
    }
    // An n x m grid of colours at the middles of the cells of the u and v ranges.
    void Grid(int n, int m, double L, const Range& ur, const Range& vr) {
        for (int i = 0; i < n; ++i) {
            const double u = ur.lo + (2.0 * i + 1) / (2.0 * n) * (ur.hi - ur.lo);
            for (int j = 0; j < m; ++j) Emit(L, u, vr.lo + (2.0 * j + 1) / (2.0 * m) * (vr.hi - vr.lo));
        }
    }
};

}  // namespace

// Produces the colours of the 256-colour gamut palette with runs of k slices in the
// groups of middle lightness; writes the first 256 of them when pPalette is given.
// Result: the number of colours the rule produces.
int CCIELUVPalette::CountGamut(int k, unsigned char* pPalette) const {
    const double du = m_MaxU.u - m_MinU.u, dv = m_MaxV.v - m_MinV.v;
    const int nu = du <= 31 ? 1 : 2;
    const int nv = dv <= 23 ? 1 : dv <= 69 ? 3 : 4;
    const int P = nu * nv;
    const int nu2 = std::min(nu, 2), nv2 = std::min(nv, 2);
    const int G = 256 / P, O = 256 - G * P;
    const double Lmin = m_MinL.L, Lmax = m_MaxL.L;
    auto toRgb = [this](double L, double u, double v, unsigned char& r, unsigned char& g, unsigned char& b) {
        return LUVtorgb(L, u, v, r, g, b) != 0;
    };
    GamutWriter<decltype(toRgb)> out{toRgb, pPalette};
    auto ranges = [&](int from, int to, Range& ur, Range& vr) {
        SliceRanges(m_SliceMinU, m_SliceMaxU, m_SliceMinV, m_SliceMaxV, from, to, ur, vr);
    };

    for (int g = 0; g < G; ++g) {
        const int first = g * P + O, last = (g + 1) * P + O - 1;
        const double Lc = ((g + 0.5) * P + O) * 0.390625;
        if (!(Lmin < Lc && Lc < Lmax)) continue;
        Range ur, vr;
        ranges(g == 0 ? 0 : first, last, ur, vr);
        if (Lc > 85) {
            out.Grid(nu, nv, Lc, ur, vr);
        } else if (Lc < 30) {
            out.Emit(Lc, (ur.lo + ur.hi) / 2, (vr.lo + vr.hi) / 2);
        } else if (Lc < 70) {
            out.Grid(nu2, nv2, Lc, ur, vr);
        } else {
            for (int s = first; s <= last; s += k) {
                const int len = std::min(k, last - s + 1);
                Range rur, rvr;
                ranges(s, s + len - 1, rur, rvr);
                out.Grid(nu, nv, (s + len / 2.0) * 0.390625, rur, rvr);
            }
        }
    }
    return out.produced;
}

int CCIELUVPalette::process_conclude1(unsigned char* pPalette, CDib* pDib, short nSize) {
    if (!Accepted(pDib, nSize) || !pPalette) {
        WrongUse();
        return 0;
    }
    if (nSize == 4) {
        static const unsigned char kBlend[16][3] = {
            {11, 1, 1}, {11, 3, 3}, {9, 1, 3}, {9, 3, 1}, {7, 1, 1}, {7, 1, 3}, {7, 3, 1}, {7, 3, 3},
            {5, 1, 1},  {5, 1, 3},  {5, 3, 1}, {5, 3, 3}, {3, 1, 3}, {3, 3, 1}, {1, 1, 1}, {1, 3, 3}};
        for (int i = 0; i < 16; ++i) {
            const int a = kBlend[i][0], b = kBlend[i][1], c = kBlend[i][2];
            const double L = (a * m_MinL.L + (12 - a) * m_MaxL.L) / 12;
            const double u = (b * m_MinU.u + (4 - b) * m_MaxU.u) / 4;
            const double v = (c * m_MinV.v + (4 - c) * m_MaxV.v) / 4;
            unsigned char R, G, B;
            if (LUVtorgb(L, u, v, R, G, B)) {
                PutEntry(pPalette, i, R, G, B);
            } else if (i > 0) {
                memcpy(pPalette + 4 * i, pPalette + 4 * (i - 1), 3);
            } else {
                // No earlier entry to repeat: the blend itself, each channel limited to
                // 0 ... 255, which is the displayable colour nearest to it.
                double r, g, bl;
                LUVtoRGB(L, u, v, r, g, bl);
                PutEntry(pPalette, 0, Limited(r), Limited(g), Limited(bl));
            }
        }
        return 1;
    }
    const double du = m_MaxU.u - m_MinU.u, dv = m_MaxV.v - m_MinV.v;
    const int P = (du <= 31 ? 1 : 2) * (dv <= 23 ? 1 : dv <= 69 ? 3 : 4);
    int k = 1;
    for (int t = P - 1; t >= 1; --t) {
        if (CountGamut(t, nullptr) >= 256) {
            k = t + 1;
            break;
        }
    }
    const int produced = std::min(CountGamut(k, pPalette), 256);
    FillWhite(pPalette, produced, 256);
    return 1;
}
