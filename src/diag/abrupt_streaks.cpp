// The streak measurement: a speck on the glass or on the calibration strip draws a
// vertical line through every scan, seen as an abrupt lightness step across a uniform
// strip.
#include <algorithm>

#include "diag/scan_capture.h"
#include "diag/streaks.h"
#include "lumikit/diag.h"
#include "lumikit/dib.h"
#include "lumikit/file.h"

namespace {

constexpr long kFirstBlock = 15;
constexpr long kBlockLines = 50;

}  // namespace

LUMIKIT_API int IQ_CalcAbruptStreaks(short nResolution, const char* pszPath, double* pResult, long* pPosition,
                                     short* pCount) {
    using namespace lumikit::diag;
    if (pszPath == nullptr || pResult == nullptr || pPosition == nullptr || pCount == nullptr) return 0;
    const int slots = *pCount;
    if (slots < 1) return 0;

    CDib image;
    CFile file;
    if (!CaptureScan({0.0f, 0.72f, 8.5f, 1.28f}, nResolution, 128, 0, pszPath, image, file)) return 0;
    const long height = image.GetHeight();
    const long second = static_cast<long>(0.43 * nResolution + 15);
    const bool twoBlocks = slots > 2;
    if (kFirstBlock + kBlockLines > height || (twoBlocks && second + kBlockLines > height)) return 0;

    const int filled = std::min(slots, 4);
    double result[4] = {};
    long position[4] = {};
    std::copy(pPosition, pPosition + filled, position);
    if (!MeasureStreakBlock(image, file, kFirstBlock, std::min(slots, 2), result, position)) return 0;
    if (twoBlocks && !MeasureStreakBlock(image, file, second, slots - 2, result + 2, position + 2)) return 0;
    std::copy(result, result + filled, pResult);
    std::copy(position, position + filled, pPosition);
    // The slots filled: a caller that offered three has three, not four.
    if (twoBlocks) *pCount = static_cast<short>(filled);
    return 1;
}
