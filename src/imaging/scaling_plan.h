// The arithmetic of a resolution change and what is worked out from it once per Reset.
//
// Interpolated values keep the historic arithmetic exactly: a single-precision step
// accumulated in double precision, rounded by adding 0.5 and truncating; scanned images
// must come out byte for byte as before. Everything faster (offset tables, integer
// weights, the vector plan of a horizontal enlargement) is checked against it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "lumikit/scaling.h"
#include "imaging/rounding.h"

namespace lumikit::imaging::scaling {

// Gaps up to this length are interpolated through precomputed tables.
constexpr long kMaxTableGap = 64;
constexpr int kDiffs = 511;  // end-value differences -255 ... 255

inline unsigned char RoundByte(double v) {
    return static_cast<unsigned char>(lumikit::imaging::AddHalfTruncate(v));
}

// The interpolated value at t positions below the upper end B of a gap of g positions
// whose lower end is A = B + d. The single-precision step accumulated in double precision
// is exact here (B, the step and every partial sum fit a double's mantissa), so the value
// equals B - t * step, and the rounded byte is B + floor(0.5 - t * step).
inline int GapOffset(long g, long t, int d) {
    const double step = static_cast<float>(static_cast<double>(d) / static_cast<double>(-g));
    return static_cast<int>(std::floor(0.5 - static_cast<double>(t) * step));
}

inline unsigned char AddOffset(int b, int offset) {
    return static_cast<unsigned char>(std::max(0, b + offset));
}

// Fills positions pr-1 down to pl+1 between a placed left value vl (at pl) and right
// value vr (at pr); `stride` is the byte distance between consecutive positions.
inline void FillGap(unsigned char* pBase, long stride, long pl, long pr, int vl, int vr) {
    if (pr - pl < 2) return;
    const double step = static_cast<float>(static_cast<double>(vl - vr) / static_cast<double>(pl - pr));
    double v = vr;
    for (long p = pr - 1; p > pl; --p) {
        v -= step;
        pBase[p * stride] = RoundByte(v);
    }
}

// An interpolation step in integers: the offset from the upper end value b is
// (d * m + c) >> 15 for the difference d = a - b of the two end values. ok only when that
// equals the defined arithmetic for every possible difference.
struct GapWeights {
    int16_t m = 0, c = 0;
    bool ok = false;
};

GapWeights FitWeights(long g, long t);

inline bool IsHalf(const GapWeights& w) { return w.m == 16384 && w.c == 16384; }

// How a chunk's sixteen lanes are computed.
enum class ChunkKind : int32_t {
    kMean = 0,     // the rounded-up mean of the two ends (placed elements, half-way points)
    kWeights = 1,  // integer weights, `aux` in the weight list
    kLanes = 2,    // lane by lane, descriptions `aux` in the lane list
};

// Sixteen output bytes of a horizontal enlargement, made from a 16-byte window of the
// source line: lane l takes window bytes a[l] (left end) and b[l] (right end, the lane's
// own byte when it is a placed element).
struct HChunk {
    int32_t src;
    int32_t q0;
    ChunkKind kind;
    int32_t aux;
    uint8_t a[16];
    uint8_t b[16];
};

// One output byte computed directly: source bytes a and b, gap length g (0: b is placed
// as it is) and distance t from the right end.
struct HLane {
    int32_t a, b, g, t;
};

inline unsigned char DirectByte(const unsigned char* s, const HLane& ln) {
    if (ln.g == 0) return s[ln.b];
    const int a = s[ln.a], b = s[ln.b];
    // The accumulated single-precision steps are exact in double precision, so t steps
    // at once give the same value as t steps one by one.
    const double step = static_cast<float>(static_cast<double>(a - b) / static_cast<double>(-ln.g));
    return RoundByte(static_cast<double>(b) - static_cast<double>(ln.t) * step);
}

// One interpolated row between rows a (lower end) and b (upper end) by integer weights
// that are exact for the step.
using BlendRowFn = void (*)(unsigned char* row, const unsigned char* a, const unsigned char* b, GapWeights w,
                            long nBytes);

}  // namespace lumikit::imaging::scaling

// Everything a scaler works out at Reset. Kept out of the exported class so that none of
// it is part of the library's interface.
struct CScaling::Impl {
    using GapWeights = lumikit::imaging::scaling::GapWeights;
    using HChunk = lumikit::imaging::scaling::HChunk;
    using HLane = lumikit::imaging::scaling::HLane;
    static constexpr long kMaxTableGap = lumikit::imaging::scaling::kMaxTableGap;

    // Geometry fixed at Reset, so that a caller changing an image description between
    // blocks cannot make the tables be read past their ends.
    long m_nSrcW = 0, m_nSrcH = 0, m_nDesW = 0, m_nDesH = 0;
    long m_nSrcWByte = 0, m_nSrcLineByte = 0, m_nDesWByte = 0, m_nDesLineByte = 0;
    unsigned short m_nBit = 0;
    unsigned char* m_pScratch = nullptr;  // one source line, in the owner's line buffer

    // Interpolation results by gap length: for a gap of g positions, row t-1 holds the
    // offset of position t (counted back from the upper end) for every difference of the
    // two end values. Built at Reset for the gap lengths the tables contain.
    std::vector<std::vector<int16_t>> m_gapTables;
    const int16_t* m_gapPtr[kMaxTableGap + 1] = {};  // m_gapTables[g].data(), or null

    // The plan: integer forms of the interpolation steps, checked against the defined
    // arithmetic for every pair of end values (by gap length, t = 1 ... g-1), and the
    // chunks of a vector enlargement across. Empty when memory ran out: the scalar paths
    // need none of it.
    std::vector<GapWeights> m_gapWeights[kMaxTableGap + 1];
    std::vector<HChunk> m_chunks;
    std::vector<int16_t> m_weights;  // 32 per chunk of kind kWeights
    std::vector<HLane> m_lanes;      // 16 per chunk of kind kLanes
    // Averaging reduction: per destination element, the multiplier whose product with a
    // run's sum, shifted right by 40, is the sum divided by the run's length (0: the
    // element takes its source element as it is).
    std::vector<uint64_t> m_average;

    // The kernels, chosen once at Reset for the processor level then in force.
    bool m_bVectorAcross = false;  // horizontal enlargement by the chunks (SSSE3)
    lumikit::imaging::scaling::BlendRowFn m_blendRow = nullptr;

    const int16_t* GapTable(long g) const { return (g >= 0 && g <= kMaxTableGap) ? m_gapPtr[g] : nullptr; }
    void BuildGapTables(const CScaling& s);
    // `vector`: the processor has the byte shuffles of the chunks.
    void BuildPlan(const CScaling& s, bool vector);
    void ClearPlan();

    bool FillGapLine(unsigned char* pRow, const unsigned char* pA, const unsigned char* pB, long g, long t,
                     long nBytes) const;
    void InterpolateRow(unsigned char* pRow, const unsigned char* pA, const unsigned char* pB, long g, long t,
                        long nBytes) const;
    // The vector paths of an enlargement (m_bVectorAcross): both axes into a separate
    // destination, and across alone.
    long EnlargeBoth(CScaling& s, unsigned char* pDes, unsigned char* pSrc, long nLine) const;
    int HInterpolateVector(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) const;

private:
    void BuildGapTablesUnchecked(const CScaling& s);
    void FitGapWeights();
    void BuildAverage(const int32_t* h);
    void BuildChunks(const int32_t* h);
    void AddChunk(const HLane (&ln)[16], int32_t q0, int32_t lo);
};
