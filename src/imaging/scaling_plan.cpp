// What a resolution change works out once, at Reset: the interpolation offsets of every
// gap length the position tables contain, their integer forms where those are exact, the
// multipliers of an averaging reduction, and the chunk plan of a vector enlargement.
#include "imaging/scaling_plan.h"

#include <cassert>
#include <new>

namespace lumikit::imaging::scaling {

// Returns the first rounding constant that reproduces GapOffset for all 511 differences. If none
// does, ok stays false and m and c stay 0, so a caller must test ok before using them. t has to
// lie in 1 ... g - 1.
GapWeights FitWeights(long g, long t) {
    GapWeights w;
    // This is t / g in units of 1/32768, rounded to nearest: 8192 for 1/4, 10923 for 1/3.
    const long m = (t * 32768 + g / 2) / g;
    // The one half of the rounding; a neighbour of it settles the exact halves on the
    // side the single-precision step rounds to, when all of them fall on one side.
    for (long c : {16384L, 16383L, 16385L, 16382L, 16386L}) {
        bool ok = true;
        for (int d = -255; d <= 255 && ok; ++d) ok = ((d * m + c) >> 15) == GapOffset(g, t, d);
        if (ok) {
            // Since t < g, the largest m for gaps up to kMaxTableGap is 32256 (63/64), which fits
            // 16 bits.
            w.m = static_cast<int16_t>(m);
            w.c = static_cast<int16_t>(c);
            w.ok = true;
            break;
        }
    }
    return w;
}

}  // namespace lumikit::imaging::scaling

using namespace lumikit::imaging::scaling;

namespace {

// The source element at or left of every destination element of an enlargement.
std::vector<int32_t> LeftSources(const int32_t* h, long srcW, long desW) {
    std::vector<int32_t> left(static_cast<size_t>(desW));
    for (long p = 0, k = 0; p < desW; ++p) {
        while (k + 1 < srcW && h[k + 1] <= p) ++k;
        left[p] = static_cast<int32_t>(k);
    }
    return left;
}

// The two source bytes output byte q of an enlargement takes, and where it lies in its gap.
struct LaneOf {
    const int32_t* h;
    const std::vector<int32_t>& left;
    long bpp;
    HLane operator()(long q) const {
        const long p = q / bpp, c = q % bpp, k = left[p];
        const int32_t a = static_cast<int32_t>(k * bpp + c);
        if (h[k] == p) return {a, a, 0, 0};
        return {a, static_cast<int32_t>(a + bpp), h[k + 1] - h[k], static_cast<int32_t>(h[k + 1] - p)};
    }
};

// As many output bytes from q0 on as draw on one 16-byte window of the source, into ln;
// the lanes left over repeat the last one. Result: the bytes taken (at least one); `lo`
// is the window's first source byte.
long GatherLanes(const LaneOf& lane, long q0, long desBytes, HLane (&ln)[16], int32_t& lo) {
    int32_t hi = 0;
    long n = 0;
    for (; n < 16 && q0 + n < desBytes; ++n) {
        const HLane next = lane(q0 + n);
        const int32_t nlo = n == 0 ? next.a : std::min(lo, next.a);
        const int32_t nhi = n == 0 ? next.b : std::max(hi, next.b);
        if (nhi - nlo > 15) break;
        ln[n] = next;
        lo = nlo;
        hi = nhi;
    }
    // A single lane spans at most one pixel (bpp <= 3 bytes), so the first always fits.
    assert(n >= 1);
    for (long l = n; l < 16; ++l) ln[l] = ln[n - 1];
    return n;
}

}  // namespace

void CScaling::Impl::ClearPlan() {
    for (auto& w : m_gapWeights) w.clear();
    m_chunks.clear();
    m_weights.clear();
    m_lanes.clear();
    m_average.clear();
    m_bVectorAcross = false;
}

void CScaling::Impl::BuildPlan(const CScaling& s, bool vector) {
    ClearPlan();
    try {
        FitGapWeights();
        const bool bytes = m_nBit == 8 || m_nBit == 24;
        if (s.m_bHReduce && s.m_bAverage && bytes && m_nDesW > 0) BuildAverage(&s.m_HTable[0]);
        // The one place the enlargement across picks its path: the chunks need byte
        // shuffles, and a source line to take windows of.
        if (s.m_bHInterpolate && bytes && vector && m_nSrcW > 0) {
            BuildChunks(&s.m_HTable[0]);
            m_bVectorAcross = true;
        }
    } catch (const std::bad_alloc&) {
        ClearPlan();  // the scalar paths need no plan
    }
}

void CScaling::Impl::FitGapWeights() {
    for (long g = 2; g <= kMaxTableGap; ++g) {
        if (m_gapPtr[g] == nullptr) continue;
        m_gapWeights[g].resize(static_cast<size_t>(g - 1));
        for (long t = 1; t < g; ++t) m_gapWeights[g][t - 1] = FitWeights(g, t);
    }
}

void CScaling::Impl::BuildAverage(const int32_t* h) {
    m_average.assign(static_cast<size_t>(m_nDesW), 0);
    for (long j = 0; j + 1 < m_nDesW; ++j) {
        // With a sum of at most 255 n the product stays exact while 255 n^2 < 2^40.
        const uint64_t n = static_cast<uint64_t>(h[j + 1] - h[j]);
        if (n > 1) m_average[j] = n < 65536 ? (uint64_t{1} << 40) / n + 1 : ~uint64_t{0};
    }
}

void CScaling::Impl::BuildChunks(const int32_t* h) {
    const std::vector<int32_t> left = LeftSources(h, m_nSrcW, m_nDesW);
    const LaneOf lane{h, left, m_nBit / 8};
    for (long q0 = 0, n = 0; q0 < m_nDesWByte; q0 += n) {
        HLane ln[16];
        int32_t lo = 0;
        n = GatherLanes(lane, q0, m_nDesWByte, ln, lo);
        AddChunk(ln, static_cast<int32_t>(q0), lo);
    }
}

// One chunk of sixteen lanes: half-way points and placed elements by the mean, lanes
// whose every step has exact integer weights by those, the rest lane by lane.
void CScaling::Impl::AddChunk(const HLane (&ln)[16], int32_t q0, int32_t lo) {
    HChunk ch{};
    ch.q0 = q0;
    ch.src = lo;
    bool half = true, fits = true;
    GapWeights w[16];
    for (long l = 0; l < 16; ++l) {
        if (ln[l].g == 0) {
            w[l].ok = true;
            continue;
        }
        if (ln[l].g <= kMaxTableGap && !m_gapWeights[ln[l].g].empty())
            w[l] = m_gapWeights[ln[l].g][ln[l].t - 1];
        fits = fits && w[l].ok;
        half = half && IsHalf(w[l]);
    }
    if (!fits) {
        ch.kind = ChunkKind::kLanes;
        ch.aux = static_cast<int32_t>(m_lanes.size() / 16);
        m_lanes.insert(m_lanes.end(), ln, ln + 16);
        m_chunks.push_back(ch);
        return;
    }
    for (long l = 0; l < 16; ++l) {
        ch.a[l] = static_cast<uint8_t>(ln[l].a - ch.src);
        ch.b[l] = static_cast<uint8_t>(ln[l].b - ch.src);
    }
    ch.kind = half ? ChunkKind::kMean : ChunkKind::kWeights;
    if (!half) {
        ch.aux = static_cast<int32_t>(m_weights.size() / 32);
        for (long l = 0; l < 16; ++l) {
            m_weights.push_back(w[l].m);
            m_weights.push_back(w[l].c);
        }
    }
    m_chunks.push_back(ch);
}

void CScaling::Impl::BuildGapTables(const CScaling& s) {
    try {
        BuildGapTablesUnchecked(s);
    } catch (const std::bad_alloc&) {
        m_gapTables.clear();  // without tables every gap is computed directly
    }
    for (long g = 0; g <= kMaxTableGap; ++g) {
        m_gapPtr[g] = (g < static_cast<long>(m_gapTables.size()) && !m_gapTables[g].empty())
                          ? m_gapTables[g].data()
                          : nullptr;
    }
}

void CScaling::Impl::BuildGapTablesUnchecked(const CScaling& s) {
    static_assert(sizeof(m_gapPtr) / sizeof(m_gapPtr[0]) == kMaxTableGap + 1,
                  "one table pointer per gap length");
    std::vector<bool> wanted(kMaxTableGap + 1, false);
    auto collect = [&](const CScalingTable& table, long count) {
        for (long i = 0; i + 1 < count; ++i) {
            const long g = static_cast<long>(table[i + 1]) - table[i];
            if (g >= 2 && g <= kMaxTableGap) wanted[g] = true;
        }
    };
    if (s.m_bHInterpolate && (m_nBit == 8 || m_nBit == 24)) collect(s.m_HTable, m_nSrcW);
    if (s.m_bVInterpolate) collect(s.m_VTable, m_nSrcH);
    for (long g = 0; g <= kMaxTableGap; ++g) {
        if (!wanted[g]) {
            if (g < static_cast<long>(m_gapTables.size())) m_gapTables[g].clear();
            continue;
        }
        if (g >= static_cast<long>(m_gapTables.size())) m_gapTables.resize(g + 1);
        std::vector<int16_t>& tab = m_gapTables[g];
        if (tab.size() == static_cast<size_t>((g - 1) * kDiffs)) continue;  // still there from before
        tab.resize(static_cast<size_t>((g - 1) * kDiffs));
        for (long t = 1; t < g; ++t)
            for (int d = -255; d <= 255; ++d)
                tab[(t - 1) * kDiffs + d + 255] = static_cast<int16_t>(GapOffset(g, t, d));
    }
}
