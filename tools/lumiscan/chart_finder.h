// A profiling chart: its reference file (CGATS text, read with Little CMS's IT8 parser)
// and its patches found on a scan of the glass.
//
// The reference gives each patch's measured colour (LAB_L/LAB_A/LAB_B, or XYZ_X/XYZ_Y/
// XYZ_Z on the 0-100 scale, under D50) and the layout: each patch's centre (X_MM, Y_MM)
// from the outer top-left corner of the black frame round the patches, the patches' size
// (LUMIKIT_PATCH_MM), and the frame's outer size and line width (LUMIKIT_FRAME_MM "W H",
// LUMIKIT_FRAME_LINE_MM). The frame lies on white, at least 1 mm of it all round.
#pragma once

#include <string>
#include <vector>

namespace lumiscan {

struct ChartPatch {
    std::string id;
    double xMm = 0, yMm = 0;
    double xyz[3] = {};     // reference, D50, Y of a perfect white = 1
    double lab[3] = {};     // reference, D50
    double device[3] = {};  // the scan's mean levels (0-255) over the patch's middle
};

struct ChartReference {
    std::string description;
    double frameWidthMm = 0, frameHeightMm = 0, frameLineMm = 2, patchMm = 0;
    std::vector<ChartPatch> patches;
};

// Reads the reference at `path`; false with `error` naming the file and what is missing.
bool LoadChartReference(const std::string& path, ChartReference& chart, std::string& error);

// A colour scan in memory: top line first, red-green-blue bytes, no padding.
struct RgbImage {
    int width = 0, height = 0;
    double xDpi = 0, yDpi = 0;
    std::vector<unsigned char> rgb;
};

// Finds the chart's frame on `image` and fills each patch's device levels. False with
// `error` when no frame of the chart's size is on the image.
bool MeasureChart(const RgbImage& image, ChartReference& chart, std::string& error);

}  // namespace lumiscan
