// Resolution change of an image that arrives as a stream of line blocks: the set-up at
// Reset and the order of the steps per block. The position tables, the arithmetic worked
// out at Reset and the line kernels each have their own file (scaling_table, scaling_plan,
// scaling_kernels).
#include "lumikit/scaling.h"

#include "imaging/line_bytes.h"
#include "imaging/scaling_kernels.h"
#include "imaging/scaling_plan.h"
#include "platform/cpu_features.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

using lumikit::imaging::PixelBytes;
using lumikit::platform::SimdAtLeast;
using lumikit::platform::SimdLevel;
namespace scaling = lumikit::imaging::scaling;

// ---------------------------------------------------------------------------------------
// CScaling

CScaling::CScaling()
    : m_pLineBuf(nullptr),
      m_pSrcDib(nullptr),
      m_pDesDib(nullptr),
      m_bAverage(0),
      m_bHReduce(0),
      m_bHInterpolate(0),
      m_bVReduce(0),
      m_bVInterpolate(0),
      m_nVIndex(0),
      m_nVLine(0),
      m_pImpl(std::make_unique<Impl>()) {}

// FreeBuffer also clears a pointer inside m_pImpl, which still exists here because members are
// destroyed only after the destructor body.
CScaling::~CScaling() { FreeBuffer(); }

// Returns 1 on success and 0 on failure; the old buffer is gone in both cases. The new block is
// zero-filled, so the line carried into the first block of an enlargement counts as all zero
// bytes.
int CScaling::AllocBuffer(long nBytes) {
    FreeBuffer();
    Impl& I = *m_pImpl;
    // Zero bytes is accepted: the padding alone still gives a non-null m_pLineBuf, which Convert
    // takes as the sign of a finished set-up.
    if (nBytes < 0) return 0;
    // One block: the carried-over line, then a scratch line of the same size.
    const size_t size = static_cast<size_t>(nBytes);
    // The scratch line is padded so that 16-byte windows near its end stay inside.
    m_pLineBuf = new (std::nothrow) unsigned char[2 * size + 32]();
    if (m_pLineBuf == nullptr) return 0;
    // The scratch line lies inside the m_pLineBuf block and must never be deleted on its own.
    I.m_pScratch = m_pLineBuf + size;
    return 1;
}

// May be called repeatedly: both pointers are cleared, and the null m_pLineBuf makes Convert
// return 0 until AllocBuffer succeeds again.
void CScaling::FreeBuffer() {
    delete[] m_pLineBuf;
    m_pLineBuf = nullptr;
    m_pImpl->m_pScratch = nullptr;
}

// Must succeed before Convert, and again before each new image, because it sets the running
// positions m_nVIndex and m_nVLine back to the top. pDes may be null: Convert still works, but the
// three Calc functions then hand back their argument.
int CScaling::Reset(CDib* pSrc, CDib* pDes, short nXDpi, short nYDpi, int bAverage) {
    Impl& I = *m_pImpl;
    I.ClearPlan();
    m_pSrcDib = pSrc;
    m_pDesDib = pDes;
    m_bAverage = bAverage;
    m_nVIndex = m_nVLine = 0;
    m_bHReduce = m_bHInterpolate = m_bVReduce = m_bVInterpolate = 0;
    if (pSrc == nullptr || pSrc->GetInfoHeader() == nullptr) {
        FreeBuffer();
        m_pSrcDib = m_pDesDib = nullptr;
        return 0;
    }

    unsigned short srcX = 0, srcY = 0;
    pSrc->GetDPI(&srcX, &srcY);
    const unsigned short x = static_cast<unsigned short>(nXDpi);
    unsigned short tgtX, tgtY;
    // nYDpi is a mode when it is -1, 0 or 1, and otherwise the vertical resolution itself. For a
    // 600 by 300 source and nXDpi 400, -1 gives 400 by 300 (no axis grows), 0 gives 400 by 400,
    // and 1 gives 600 by 400 (no axis shrinks).
    switch (nYDpi) {
        case -1:
            tgtX = std::min(srcX, x);
            tgtY = std::min(srcY, x);
            break;
        case 0: tgtX = tgtY = x; break;
        case 1:
            tgtX = std::max(srcX, x);
            tgtY = std::max(srcY, x);
            break;
        default:
            tgtX = x;
            tgtY = static_cast<unsigned short>(nYDpi);
            break;
    }
    // At most one of the two flags of an axis is set; at equal resolutions neither is, and Convert
    // leaves that axis alone. The axes are independent, so one may shrink while the other grows.
    m_bHReduce = tgtX < srcX;
    m_bHInterpolate = tgtX > srcX;
    m_bVReduce = tgtY < srcY;
    m_bVInterpolate = tgtY > srcY;

    I.m_nBit = pSrc->GetNBit();
    I.m_nSrcW = std::max(0L, pSrc->GetWidth());
    I.m_nSrcH = std::max(0L, pSrc->GetHeight());
    I.m_nSrcWByte = PixelBytes(I.m_nBit, I.m_nSrcW);
    I.m_nSrcLineByte = lumikit::imaging::PadLine(I.m_nSrcWByte);
    // The buffer is sized by the padded source line because the vertical step runs before the
    // horizontal one and so carries lines of source width.
    if (!AllocBuffer(I.m_nSrcLineByte)) {
        m_pSrcDib = m_pDesDib = nullptr;
        return 0;
    }

    const long desW = m_HTable.Reset(srcX, tgtX, I.m_nSrcW);
    const long desH = m_VTable.Reset(srcY, tgtY, I.m_nSrcH);
    // A negative count from either table is a failure. The buffer already exists by now, so it is
    // released here, unlike in the failure branch above, where AllocBuffer has left none.
    if (desW < 0 || desH < 0) {
        FreeBuffer();
        m_pSrcDib = m_pDesDib = nullptr;
        return 0;
    }
    I.m_nDesW = desW;
    I.m_nDesH = desH;
    I.m_nDesWByte = PixelBytes(I.m_nBit, I.m_nDesW);
    I.m_nDesLineByte = lumikit::imaging::PadLine(I.m_nDesWByte);

    // Depths the toolkit does not know leave the destination as it is.
    if (pDes != nullptr && PixelBytes(I.m_nBit, 1) > 0)
        pDes->NewPixelBmp(I.m_nBit, desH, desW, tgtX, tgtY, nullptr);
    I.BuildGapTables(*this);
    // The kernels are chosen here, once, for the processor level now in force.
    I.m_blendRow = scaling::ChooseBlendRow(SimdAtLeast(SimdLevel::kSse2));
    // SSSE3 is asked for here, while the row blend needs only SSE2, because RunChunks shuffles
    // bytes with an SSSE3 instruction.
    I.BuildPlan(*this, SimdAtLeast(SimdLevel::kSsse3));
    return 1;
}

// Makes one line of a gap of g lines by the fixed-point weights. t counts back from pB, so t = 1
// is the line next to pB and t = g - 1 the one next to pA. On false nothing has been written to
// pRow, and the caller must use another way.
bool CScaling::Impl::FillGapLine(unsigned char* pRow, const unsigned char* pA, const unsigned char* pB,
                                 long g, long t, long nBytes) const {
    assert(t >= 1 && t < g);  // a position strictly inside the gap
    // The size test has to come first, since g indexes m_gapWeights in the second test.
    if (g > kMaxTableGap || m_gapWeights[g].empty()) return false;
    const GapWeights w = m_gapWeights[g][t - 1];
    if (!w.ok) return false;
    m_blendRow(pRow, pA, pB, w, nBytes);
    return true;
}

// Tries three ways in turn: the weights of FillGapLine, the offset table for this gap, and the
// direct calculation byte by byte, which needs no prepared data and so covers the remaining gaps.
void CScaling::Impl::InterpolateRow(unsigned char* pRow, const unsigned char* pA, const unsigned char* pB,
                                    long g, long t, long nBytes) const {
    if (FillGapLine(pRow, pA, pB, g, t, nBytes)) return;
    if (const int16_t* tab = GapTable(g)) {
        // Each t has a row of kDiffs offsets, indexed by the difference pA - pB. Adding 255 moves
        // the range -255 to 255 to 0 to 510: bytes 10 and 30 differ by -20 and use entry 235 of
        // row t - 1.
        const int16_t* offsets = tab + (t - 1) * scaling::kDiffs + 255;
        for (long c = 0; c < nBytes; ++c) pRow[c] = scaling::AddOffset(pB[c], offsets[pA[c] - pB[c]]);
        return;
    }
    for (long c = 0; c < nBytes; ++c) {
        const scaling::HLane ln{0, 1, static_cast<int32_t>(g), static_cast<int32_t>(t)};
        // The lane's first two fields, 0 and 1, pick the bytes of this small array, so the formula
        // used for pixels across a line serves here for two lines.
        const unsigned char ends[2] = {pA[c], pB[c]};
        pRow[c] = scaling::DirectByte(ends, ln);
    }
}

// Both axes enlarged into a separate destination: each output line is made across from
// its source line, or from a line interpolated between two source lines, without the
// intermediate copies of doing one axis after the other; the bytes are the same.
long CScaling::Impl::EnlargeBoth(CScaling& s, unsigned char* pDes, unsigned char* pSrc, long nLine) const {
#ifdef LK_SCALING_X86
    // While enlarging, m_nVIndex counts the source lines consumed and m_nVLine the output lines
    // produced. Lines beyond the image height have no table entry, so they are dropped.
    const long n = std::min(nLine, m_nSrcH - s.m_nVIndex);
    if (n <= 0) return 0;
    const long stride = m_nSrcLineByte, ds = m_nDesLineByte;
    const long base = s.m_nVLine;
    auto across = [&](const unsigned char* from, long row) {
        scaling::RunChunks(m_chunks.data(), m_chunks.size(), m_weights.data(), m_lanes.data(), from,
                           pDes + row * ds, m_nDesWByte);
    };
    const unsigned char* prev = s.m_pLineBuf;
    // Position -1 stands for the last line of the previous block, held in m_pLineBuf. With entries
    // 2 and 5 and base 0, the first line fills rows 1 and 0 and then row 2, the second rows 4 and
    // 3 and then row 5, and 6 is returned.
    long pprev = -1;
    for (long k = 0; k < n; ++k) {
        const unsigned char* line = pSrc + k * stride;
        const long pk = static_cast<long>(s.m_VTable[s.m_nVIndex + k]) - base;
        const long g = pk - pprev;
        for (long t = 1; t < g; ++t) {
            // The scratch line holds one blended line at a time, so it has to be scaled across
            // before the next t overwrites it.
            InterpolateRow(m_pScratch, prev, line, g, t, stride);
            across(m_pScratch, pk - t);
        }
        if (k + 1 < n) {
            across(line, pk);  // the 16-byte windows may reach into the next line
        } else {
            // Nothing readable need follow the block's last line, so it is read from the scratch
            // line, whose padding takes the windows that reach past its end.
            std::memcpy(m_pScratch, line, static_cast<size_t>(stride));
            across(m_pScratch, pk);
        }
        // Keeping a pointer instead of a copy works because the source block is not written here;
        // Convert takes this path only when pDes differs from pSrc.
        prev = line;
        pprev = pk;
    }
    s.m_nVIndex += n;
    s.m_nVLine = static_cast<long>(s.m_VTable[s.m_nVIndex - 1]) + 1;
    // The line is carried at source width, before scaling across, because the next block blends it
    // with its own unscaled first line. It can be replaced only now, as the loop used the old one
    // for its first gap.
    std::memcpy(s.m_pLineBuf, pSrc + (n - 1) * stride, static_cast<size_t>(stride));
    return pprev + 1;
#else
    (void)s, (void)pDes, (void)pSrc, (void)nLine;
    return 0;
#endif
}

// Works in place when pDes is null. A result of 0 tells Convert that the lines have not been
// scaled across.
int CScaling::Impl::HInterpolateVector(unsigned char* pDes, unsigned char* pSrc, long nLine,
                                       int bAligned) const {
#ifdef LK_SCALING_X86
    const long ss = bAligned ? m_nSrcLineByte : m_nSrcWByte;
    const long ds = bAligned ? m_nDesLineByte : m_nDesWByte;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    // Each line is read from a copy, so the chunks may be written in any order; the lines
    // go from the last to the first because an output line covers later source lines.
    for (long i = nLine - 1; i >= 0; --i) {
        std::memcpy(m_pScratch, pSrc + i * ss, static_cast<size_t>(m_nSrcWByte));
        scaling::RunChunks(m_chunks.data(), m_chunks.size(), m_weights.data(), m_lanes.data(), m_pScratch,
                           out + i * ds, m_nDesWByte);
    }
    return 1;
#else
    (void)pDes, (void)pSrc, (void)nLine, (void)bAligned;
    return 0;
#endif
}

// Takes consecutive blocks from the top of the image, since the positions and the carried line
// continue from call to call. The vertical step comes first, on lines of source width, then the
// horizontal one. Returns the number of output lines, which may be 0 for a valid block.
long CScaling::Convert(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    if (m_pSrcDib == nullptr || m_pLineBuf == nullptr || pSrc == nullptr || nLine <= 0) return 0;
    const Impl& I = *m_pImpl;
    if (m_bVInterpolate && I.m_bVectorAcross && pDes != nullptr && pDes != pSrc)
        return I.EnlargeBoth(*this, pDes, pSrc, nLine);
    long m = nLine;
    bool vertical = false;
    if (m_bVReduce) {
        m = VReduce(pDes, pSrc, nLine);
        vertical = true;
    } else if (m_bVInterpolate) {
        m = VInterpolate(pDes, pSrc, nLine);
        vertical = true;
    }
    // A reduction can pass over a whole block. The vertical step has advanced its positions all
    // the same, so the next call continues correctly.
    if (m == 0) return 0;

    // After a vertical step with a destination buffer the lines are already there and the
    // horizontal step works in place on them.
    unsigned char* hSrc = (vertical && pDes != nullptr) ? pDes : pSrc;
    // Null means in place. This also covers a caller that passes the same buffer twice, for whom
    // the copy at the end would have nothing to do.
    unsigned char* hDes = (vertical || pDes == hSrc) ? nullptr : pDes;
    // Stays -1 when the width is unchanged and becomes 0 for a depth the horizontal step does not
    // handle; either way the lines may still need copying.
    int done = -1;
    if (m_bHReduce) {
        done = HReduce(hDes, hSrc, m, bAligned);
    } else if (m_bHInterpolate) {
        done = HInterpolate(hDes, hSrc, m, bAligned);
    }
    if (done != 1 && hDes != nullptr) {
        // Nothing scaled the lines across: they still have to reach the destination.
        const long srcStride = bAligned ? I.m_nSrcLineByte : I.m_nSrcWByte;
        const long desStride = bAligned ? I.m_nDesLineByte : I.m_nDesWByte;
        // The shorter stride keeps the copy within one line on both sides.
        const long bytes = std::min(srcStride, desStride);
        for (long i = 0; i < m; ++i) std::memmove(hDes + i * desStride, hSrc + i * srcStride, bytes);
    }
    return m;
}

// The horizontal step of a block, by the image's depth; pDes null: in place.
int CScaling::HReduce(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    const Impl& I = *m_pImpl;
    const scaling::LinePass pass{&m_HTable[0], I.m_nSrcW, I.m_nDesW,
                                 bAligned ? I.m_nSrcLineByte : I.m_nSrcWByte,
                                 bAligned ? I.m_nDesLineByte : I.m_nDesWByte};
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    // A null pointer makes ReduceLines divide by the run length instead of using the prepared
    // multipliers.
    const uint64_t* mul = I.m_average.empty() ? nullptr : I.m_average.data();
    switch (I.m_nBit) {
        // One-bit images ignore m_bAverage: each output bit is the source bit named by the table.
        case 1: scaling::ReduceBits(out, pSrc, nLine, pass); return 1;
        case 8: scaling::ReduceLines<1>(out, pSrc, nLine, pass, m_bAverage != 0, mul); return 1;
        case 24: scaling::ReduceLines<3>(out, pSrc, nLine, pass, m_bAverage != 0, mul); return 1;
        default: return 0;
    }
}

int CScaling::HInterpolate(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    const Impl& I = *m_pImpl;
    // The plan made at Reset decides this, and it comes before the choice by depth because the
    // chunks already describe bytes rather than pixels.
    if (I.m_bVectorAcross) return I.HInterpolateVector(pDes, pSrc, nLine, bAligned);
    const scaling::LinePass pass{&m_HTable[0], I.m_nSrcW, I.m_nDesW,
                                 bAligned ? I.m_nSrcLineByte : I.m_nSrcWByte,
                                 bAligned ? I.m_nDesLineByte : I.m_nDesWByte};
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    switch (I.m_nBit) {
        // Only this kernel needs the scratch line: an output bit may take a source pixel to its
        // right, which an in-place pass could already have overwritten.
        case 1: scaling::InterpolateBits(out, pSrc, nLine, pass, I.m_pScratch, I.m_nSrcWByte); return 1;
        case 8: scaling::InterpolateLines<1>(out, pSrc, nLine, pass, I.m_gapPtr); return 1;
        case 24: scaling::InterpolateLines<3>(out, pSrc, nLine, pass, I.m_gapPtr); return 1;
        default: return 0;
    }
}

// The per-depth steps, kept for derived scalers: the depth that counts is the image's.
int CScaling::HReduce1(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    return HReduce(pDes, pSrc, nLine, bAligned);
}
int CScaling::HReduce8(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    return HReduce(pDes, pSrc, nLine, bAligned);
}
int CScaling::HReduce24(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    return HReduce(pDes, pSrc, nLine, bAligned);
}
int CScaling::HInterpolate1(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    return HInterpolate(pDes, pSrc, nLine, bAligned);
}
int CScaling::HInterpolateGray8(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    return HInterpolate(pDes, pSrc, nLine, bAligned);
}
int CScaling::HInterpolate24(unsigned char* pDes, unsigned char* pSrc, long nLine, int bAligned) {
    return HInterpolate(pDes, pSrc, nLine, bAligned);
}

long CScaling::VReduce(unsigned char* pDes, unsigned char* pSrc, long nLine) {
    const Impl& I = *m_pImpl;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const long stride = I.m_nSrcLineByte;
    const long start = m_nVLine;
    const long end = start + nLine;
    long produced = 0;
    while (m_nVIndex < I.m_nDesH) {
        const long s = m_VTable[m_nVIndex];
        if (s >= end) break;
        if (s >= start) {
            unsigned char* to = out + produced * stride;
            const unsigned char* from = pSrc + (s - start) * stride;
            // In place, this relies on ascending table entries: a row then never moves below its
            // old position, so no line still to be picked is overwritten.
            if (to != from) std::memmove(to, from, static_cast<size_t>(stride));
            ++produced;
        }
        ++m_nVIndex;
    }
    // Moves on by the whole block, whether or not any of its lines was picked.
    m_nVLine = end;
    return produced;
}

// Here the table gives an output row for each source line. The output buffer, or pSrc when working
// in place, must hold every row up to that of the block's last line.
long CScaling::VInterpolate(unsigned char* pDes, unsigned char* pSrc, long nLine) {
    const Impl& I = *m_pImpl;
    // Lines past the bottom of the source image have no place in the table.
    const long n = std::min(nLine, I.m_nSrcH - m_nVIndex);
    if (n <= 0) return 0;
    unsigned char* out = pDes != nullptr ? pDes : pSrc;
    const long stride = I.m_nSrcLineByte;
    const long base = m_nVLine;
    auto pos = [&](long k) { return static_cast<long>(m_VTable[m_nVIndex + k]) - base; };
    auto fill = [&](const unsigned char* a, long pa, const unsigned char* b, long pb) {
        const long g = pb - pa;
        if (g < 2) return;
        // With a table the gap is filled row by row; otherwise FillGap works down each byte
        // column, with the stride as the step between its bytes.
        if (I.GapTable(g) != nullptr) {
            for (long t = 1; t < g; ++t) I.InterpolateRow(out + (pb - t) * stride, a, b, g, t, stride);
            return;
        }
        for (long c = 0; c < stride; ++c) scaling::FillGap(out + c, stride, pa, pb, a[c], b[c]);
    };

    const long produced = pos(n - 1) + 1;
    for (long k = n - 1; k >= 0; --k) {
        const long pk = pos(k);
        unsigned char* to = out + pk * stride;
        const unsigned char* from = pSrc + k * stride;
        if (to != from) std::memmove(to, from, static_cast<size_t>(stride));
        if (k < n - 1) fill(to, pk, out + pos(k + 1) * stride, pos(k + 1));
    }
    // The gap before the block's first line closes on the last line of the previous block.
    fill(m_pLineBuf, -1, out + pos(0) * stride, pos(0));

    // The lambda pos reads m_nVIndex at each call, so the index may advance only after the last
    // gap is filled.
    m_nVIndex += n;
    m_nVLine = static_cast<long>(m_VTable[m_nVIndex - 1]) + 1;
    // Taken from the output, since in place the source line has moved. It must also be saved
    // before Convert scales these rows across in place.
    std::memcpy(m_pLineBuf, out + (produced - 1) * stride, static_cast<size_t>(stride));
    return produced;
}

// Tells how many source lines to read next for a buffer of nDesLine output lines. It uses the
// running positions, so the answer can change after each Convert.
long CScaling::CalcSrcBNLine(long nDesLine) {
    const Impl& I = *m_pImpl;
    if (m_pSrcDib == nullptr || m_pDesDib == nullptr) return nDesLine;
    const long d = I.m_nDesLineByte;
    // A reduction across starts from longer lines, so fewer fit: a buffer of 10 output lines of
    // 100 bytes holds 5 source lines of 200 bytes.
    const long e = m_bHReduce ? I.m_nSrcLineByte : I.m_nDesLineByte;
    if (e <= 0) return nDesLine;
    if (m_bVInterpolate && I.m_nSrcH > 0 && m_VTable[I.m_nSrcH - 1] - m_nVLine + 1 > nDesLine) {
        for (long i = m_nVIndex + 1; i < I.m_nSrcH; ++i) {
            if (m_VTable[i] - m_nVLine + 1 > nDesLine) return (i - m_nVIndex) * d / e;
        }
    }
    return nDesLine * d / e;
}

long CScaling::CalcMaxDesBNLine(long nSrcLine) {
    const Impl& I = *m_pImpl;
    if (m_pSrcDib == nullptr || m_pDesDib == nullptr) return nSrcLine;
    if (I.m_nSrcH >= I.m_nDesH) return std::min(nSrcLine, I.m_nDesH);
    if (nSrcLine >= I.m_nSrcH) return I.m_nDesH;
    // Also keeps the loop below finite, since nSrcLine is its step.
    if (nSrcLine <= 0) return 0;
    long best = 0;
    // Each e is the last line of a full block, and the distance from the previous block's last row
    // is what that block produces. With entries 0, 3, 6, 9 and blocks of 2, these are 3 - (-1) = 4
    // and 9 - 3 = 6, so 6 is returned.
    for (long e = nSrcLine - 1; e < I.m_nSrcH; e += nSrcLine) {
        const long before = e - nSrcLine >= 0 ? static_cast<long>(m_VTable[e - nSrcLine]) : -1;
        best = std::max(best, static_cast<long>(m_VTable[e]) - before);
    }
    return best;
}

long CScaling::CalcMaxSrcBNLine(long nDesLine) {
    const Impl& I = *m_pImpl;
    if (m_pSrcDib == nullptr || m_pDesDib == nullptr) return nDesLine;
    if (I.m_nSrcH >= I.m_nDesH) return std::min(nDesLine, I.m_nDesH);
    if (nDesLine >= I.m_nDesH) return I.m_nDesH;
    long best = 0, s0 = 0, y0 = 0;
    for (long i = 1; i < I.m_nSrcH; ++i) {
        if (m_VTable[i] - y0 + 1 > nDesLine) {
            best = std::max(best, i - s0);
            s0 = i;
            y0 = m_VTable[i];
        }
    }
    return best;
}

// Either pointer may be null. This and IsInterpolate can both return 1, when one axis shrinks and
// the other grows.
int CScaling::IsReduce(int* pbH, int* pbV) {
    if (pbH != nullptr) *pbH = m_bHReduce;
    if (pbV != nullptr) *pbV = m_bVReduce;
    return (m_bHReduce || m_bVReduce) ? 1 : 0;
}

int CScaling::IsInterpolate(int* pbH, int* pbV) {
    if (pbH != nullptr) *pbH = m_bHInterpolate;
    if (pbV != nullptr) *pbV = m_bVInterpolate;
    return (m_bHInterpolate || m_bVInterpolate) ? 1 : 0;
}

// Both n and the result count from 1, so 0 is free to mean out of range: an entry of 7 for n = 3
// gives 8. When reducing, n is an output pixel and the result a source pixel; when enlarging it is
// the other way round.
long CScaling::GetDesNPoint(short n) {
    if (n < 1 || n > m_HTable.GetCount()) return 0;
    return static_cast<long>(m_HTable[n - 1]) + 1;
}
