// What a resolution change works out once, at Reset: the interpolation offsets of every
// gap length the position tables contain, their integer forms where those are exact, the
// multipliers of an averaging reduction, and the chunk plan of a vector enlargement.
#include "imaging/scaling_plan.h"

#include "platform/cpu_features.h"

#include <memory>
#include <new>

namespace lumikit::imaging::scaling {

GapWeights FitWeights(long g, long t) {
    GapWeights w;
    const long m = (t * 32768 + g / 2) / g;
    // The one half of the rounding; a neighbour of it settles the exact halves on the
    // side the single-precision step rounds to, when all of them fall on one side.
    for (long c : {16384L, 16383L, 16385L, 16382L, 16386L}) {
        bool ok = true;
        for (int d = -255; d <= 255 && ok; ++d) ok = ((d * m + c) >> 15) == GapOffset(g, t, d);
        if (ok) {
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

void CScaling::BuildPlan() {
    m_pPlan.reset();
    try {
        auto plan = std::make_unique<Plan>();
        for (long g = 2; g <= kMaxTableGap; ++g) {
            if (m_gapPtr[g] == nullptr) continue;
            plan->gapWeights[g].resize(static_cast<size_t>(g - 1));
            for (long t = 1; t < g; ++t) plan->gapWeights[g][t - 1] = FitWeights(g, t);
        }
        const long bpp = m_nBit / 8;
        if (m_bHReduce && m_bAverage && (m_nBit == 8 || m_nBit == 24) && m_nDesW > 0) {
            const int32_t* h = &m_HTable[0];
            plan->average.assign(static_cast<size_t>(m_nDesW), 0);
            for (long j = 0; j + 1 < m_nDesW; ++j) {
                // With a sum of at most 255 n the product stays exact while 255 n^2 < 2^40.
                const uint64_t n = static_cast<uint64_t>(h[j + 1] - h[j]);
                if (n > 1) plan->average[j] = n < 65536 ? (uint64_t{1} << 40) / n + 1 : ~uint64_t{0};
            }
        }
        if (m_bHInterpolate && (m_nBit == 8 || m_nBit == 24) &&
            lumikit::platform::SimdAtLeast(lumikit::platform::SimdLevel::kSsse3) && m_nSrcW > 0) {
            const int32_t* h = &m_HTable[0];
            std::vector<int32_t> left(static_cast<size_t>(m_nDesW));
            for (long p = 0, k = 0; p < m_nDesW; ++p) {
                while (k + 1 < m_nSrcW && h[k + 1] <= p) ++k;
                left[p] = static_cast<int32_t>(k);
            }
            auto lane = [&](long q) -> HLane {
                const long p = q / bpp, c = q % bpp, k = left[p];
                const int32_t a = static_cast<int32_t>(k * bpp + c);
                if (h[k] == p) return {a, a, 0, 0};
                return {a, static_cast<int32_t>(a + bpp), h[k + 1] - h[k],
                        static_cast<int32_t>(h[k + 1] - p)};
            };
            for (long q0 = 0, n = 0; q0 < m_nDesWByte; q0 += n) {
                // As many output bytes as draw on one 16-byte window of the source; the
                // lanes left over repeat the last one.
                HLane ln[16];
                int32_t lo = 0, hi = 0;
                for (n = 0; n < 16 && q0 + n < m_nDesWByte; ++n) {
                    const HLane next = lane(q0 + n);
                    const int32_t nlo = n == 0 ? next.a : std::min(lo, next.a);
                    const int32_t nhi = n == 0 ? next.b : std::max(hi, next.b);
                    if (nhi - nlo > 15) break;
                    ln[n] = next;
                    lo = nlo;
                    hi = nhi;
                }
                for (long l = n; l < 16; ++l) ln[l] = ln[n - 1];
                HChunk ch{};
                ch.q0 = static_cast<int32_t>(q0);
                ch.src = lo;
                bool half = true, fits = true;
                GapWeights w[16];
                for (long l = 0; l < 16; ++l) {
                    if (ln[l].g == 0) {
                        w[l].ok = true;
                        continue;
                    }
                    if (ln[l].g <= kMaxTableGap && !plan->gapWeights[ln[l].g].empty())
                        w[l] = plan->gapWeights[ln[l].g][ln[l].t - 1];
                    fits = fits && w[l].ok;
                    half = half && IsHalf(w[l]);
                }
                if (!fits) {
                    ch.kind = 2;
                    ch.aux = static_cast<int32_t>(plan->lanes.size() / 16);
                    plan->lanes.insert(plan->lanes.end(), ln, ln + 16);
                } else {
                    for (long l = 0; l < 16; ++l) {
                        ch.a[l] = static_cast<uint8_t>(ln[l].a - ch.src);
                        ch.b[l] = static_cast<uint8_t>(ln[l].b - ch.src);
                    }
                    ch.kind = half ? 0 : 1;
                    if (!half) {
                        ch.aux = static_cast<int32_t>(plan->weights.size() / 32);
                        for (long l = 0; l < 16; ++l) {
                            plan->weights.push_back(w[l].m);
                            plan->weights.push_back(w[l].c);
                        }
                    }
                }
                plan->chunks.push_back(ch);
            }
            plan->horizontal = true;
        }
        m_pPlan = std::move(plan);
    } catch (const std::bad_alloc&) {
        m_pPlan.reset();  // the scalar paths need no plan
    }
}

void CScaling::BuildGapTables() {
    try {
        BuildGapTablesUnchecked();
    } catch (const std::bad_alloc&) {
        m_gapTables.clear();  // without tables every gap is computed directly
    }
    for (long g = 0; g <= kMaxTableGap; ++g) {
        m_gapPtr[g] = (g < static_cast<long>(m_gapTables.size()) && !m_gapTables[g].empty())
                          ? m_gapTables[g].data()
                          : nullptr;
    }
}

void CScaling::BuildGapTablesUnchecked() {
    static_assert(sizeof(m_gapPtr) / sizeof(m_gapPtr[0]) == kMaxTableGap + 1,
                  "one table pointer per gap length");
    std::vector<bool> wanted(kMaxTableGap + 1, false);
    auto collect = [&](CScalingTable& table, long count) {
        for (long i = 0; i + 1 < count; ++i) {
            const long g = static_cast<long>(table[i + 1]) - table[i];
            if (g >= 2 && g <= kMaxTableGap) wanted[g] = true;
        }
    };
    if (m_bHInterpolate && (m_nBit == 8 || m_nBit == 24)) collect(m_HTable, m_nSrcW);
    if (m_bVInterpolate) collect(m_VTable, m_nSrcH);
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

const int16_t* CScaling::GapTable(long g) const {
    return (g >= 0 && g <= kMaxTableGap) ? m_gapPtr[g] : nullptr;
}
