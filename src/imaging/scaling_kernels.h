// The line kernels of a resolution change: horizontal reduction and enlargement of whole
// lines, written once over the bytes per pixel, and the vector forms of enlargement.
// They only index the tables CScaling builds at Reset; none allocates.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "imaging/scaling_plan.h"

#if defined(__x86_64__) || defined(__i386__)
#define LK_SCALING_X86 1
#endif

namespace lumikit::imaging::scaling {

// One horizontal pass over a block of lines.
struct LinePass {
    const int32_t* table;  // the horizontal position table
    long srcCount;         // source pixels of a line
    long desCount;         // destination pixels of a line
    long srcStride;        // bytes from one source line to the next
    long desStride;        // bytes from one destination line to the next
};

// Reduction walks forward (every picked pixel lies at or right of its destination) and
// enlargement walks backward (every destination position lies at or right of its source),
// so both work in place when `out` is `src`.

// Reduction of pixels of `Bytes` bytes: each destination pixel takes its table's source
// pixel or, with `average`, the mean of the run up to the next one. `multipliers` (may be
// null) are the averaging plan's per-pixel multipliers.
template <int Bytes>
void ReduceLines(unsigned char* out, const unsigned char* src, long nLine, const LinePass& pass, bool average,
                 const uint64_t* multipliers);

// Enlargement of pixels of `Bytes` bytes by the defined interpolation; `gapTables[g]` is
// the offset table of gap length g (null: computed directly).
template <int Bytes>
void InterpolateLines(unsigned char* out, const unsigned char* src, long nLine, const LinePass& pass,
                      const int16_t* const* gapTables);

// 1-bit lines.
void ReduceBits(unsigned char* out, const unsigned char* src, long nLine, const LinePass& pass);
// `scratch` holds one source line (`srcBytes` bytes).
void InterpolateBits(unsigned char* out, const unsigned char* src, long nLine, const LinePass& pass,
                     unsigned char* scratch, long srcBytes);

// The row blend (see BlendRowFn): `vector` picks the form that does sixteen bytes at a
// time with SSE2. Chosen once, at Reset.
BlendRowFn ChooseBlendRow(bool vector);

#ifdef LK_SCALING_X86
// One line of a horizontal enlargement by the chunk plan (SSSE3). Reads whole 16-byte
// windows of `s`; writes exactly `desBytes` bytes of `d`.
void RunChunks(const HChunk* chunks, size_t nChunks, const int16_t* weights, const HLane* lanes,
               const unsigned char* s, unsigned char* d, long desBytes);
#endif

}  // namespace lumikit::imaging::scaling
