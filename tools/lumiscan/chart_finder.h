// A profiling chart: its reference file (CGATS text, read with Little CMS's IT8 parser)
// and its patches found on a scan of the glass.
//
// The reference gives each patch's measured colour (LAB_L/LAB_A/LAB_B, or XYZ_X/XYZ_Y/
// XYZ_Z on the 0-100 scale, under D50). Two layouts are understood:
//  - lumikit's own (scripts/make-profile-chart): each patch's centre (X_MM, Y_MM) from the
//    outer top-left corner of a black frame round the patches, the patches' size
//    (LUMIKIT_PATCH_MM), and the frame's outer size (LUMIKIT_FRAME_MM "W H");
//  - an IT8.7/2 reflective target's, taken from the SAMPLE_IDs when those keywords are
//    absent: 12 rows A-L of 22 square patches (A01 top left), and half a patch's pitch
//    below row L the grey ramp GS00-GS23, 24 patches as tall as the others sharing the
//    grid's width. The patch area is thus 22 x 13.5 pitches; its size on the scan gives
//    the pitch.
// Either way the chart is found as the rectangle the patches (or the frame) fill on the
// lid's white, at whatever small angle it lies, and each patch's middle is sampled in the
// chart's own, rotated coordinates.
#pragma once

#include <string>
#include <vector>

namespace lumiscan {

struct ChartPatch {
    std::string id;
    double u = 0, v = 0;    // centre, as fractions of the chart rectangle's width and height
    double xyz[3] = {};     // reference, D50, Y of a perfect white = 1
    double lab[3] = {};     // reference, D50
    double device[3] = {};  // the scan's mean levels (0-255) over the patch's middle
};

enum class ChartLayout { Framed, It872 };

struct ChartReference {
    std::string description;
    ChartLayout layout = ChartLayout::Framed;
    // The rectangle found on the scan: the frame's outer edge, or the IT8.7/2 patch area.
    // Framed charts give its size; for IT8.7/2 only the proportion is known.
    double widthMm = 0, heightMm = 0;
    double aspect = 0;         // height / width
    double patchFraction = 0;  // the smallest patch side, as a fraction of the width
    std::vector<ChartPatch> patches;
    double angleDegrees = 0;  // how far from square the chart lay (found by MeasureChart)
};

// Reads the reference at `path`; false with `error` naming the file and what is missing.
bool LoadChartReference(const std::string& path, ChartReference& chart, std::string& error);

// A colour scan in memory: top line first, red-green-blue bytes, no padding.
struct RgbImage {
    int width = 0, height = 0;
    double xDpi = 0, yDpi = 0;
    std::vector<unsigned char> rgb;
};

// The largest angle from square a chart may lie at.
constexpr double kMaxChartAngleDegrees = 10;

// Finds the chart on `image` and fills each patch's device levels. False with `error`
// when no chart of the reference's size or proportion is on the image, or it lies
// further askew than kMaxChartAngleDegrees.
bool MeasureChart(const RgbImage& image, ChartReference& chart, std::string& error);

}  // namespace lumiscan
