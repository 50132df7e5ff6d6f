// Abrupt streaks: the lightness profile across a block of lines of a uniform strip and
// the largest step between nearby column groups.
#pragma once

#include <vector>

class CDib;
class CFile;

namespace lumikit::diag {

// CIE lightness L* of each pixel column of `nLines` 24-bit lines (lineBytes apart),
// from the column's mean red, green and blue (integer means).
void ColumnLightness(const unsigned char* lines, long lineBytes, long nLines, long width,
                     std::vector<double>& lightness);

// Largest absolute difference between the mean lightness of column group i and group
// i + 2 (groups of k columns; i = 0, 1, 4, 5, 8, 9, ...). `step` starts at 0.0 and only
// a strictly larger difference replaces it and sets `position` to the first column of
// group i; otherwise position is left as it was.
void FindStep(const std::vector<double>& lightness, int k, double& step, long& position);

// Reads the block of 50 lines from image line `start` of the open scan `file` (whose
// header `image` holds, with a buffer of at least 50 lines) and measures it into
// result/position: slot 0 with groups of 2 columns, then, with slots > 1, slot 1 with
// groups of 20. False, with nothing measured, when the block does not lie inside the
// image or cannot be read.
bool MeasureStreakBlock(CDib& image, CFile& file, long start, int slots, double* result, long* position);

}  // namespace lumikit::diag
