// The measurement target for the virtual scanner's glass (LUMIKIT_VIRTUAL_GLASS), written
// by the diagnostics tests and by lumiscan diag --write-target: an 8-bit grey BMP at
// 300 dpi, 8.5 by 1.4 inches from the scan origin. Header-only, on the exported image
// classes, so that the tool can write it too.
//
//   0.00-0.60 inch down: slanted stripes, light (240) and dark (25), 0.2 inch apart
//             across, with soft edges (0.015 inch from light to dark). Going up the
//             page, every light-to-dark edge moves right by 3 times what it rises, so
//             each scan line finds it 3 pixels further right - the slanted dark edges
//             the start-stop measurement tracks through its two bands. The steep slope
//             turns a carriage misplaced by a restart into three times that shift
//             across. (The tracking looks for the edge from one pixel right of where it
//             was: an edge that moved exactly one pixel a line would be lost whenever
//             noise put it back by a hair.)
//   0.60-1.40 inch: a uniform light grey (200), which holds the strip at 0.72-1.28
//             inch that the streak measurement scans across the whole width.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

#include "lumikit/dib.h"
#include "lumikit/file.h"

namespace lumikit::diag {

struct DiagTarget {
    static constexpr int kDpi = 300;
    static constexpr double kWidthIn = 8.5, kHeightIn = 1.4;
    static constexpr double kStripesEndIn = 0.6;
    static constexpr double kPeriodIn = 0.2, kRampIn = 0.015, kSlope = 3.0;
    static constexpr int kLight = 240, kDark = 25, kStrip = 200;

    // Grey level at (x, y) inches from the target's top left corner.
    static int Level(double x, double y) {
        if (y >= kStripesEndIn) return kStrip;
        // Position across the stripes, centred on a light stripe's middle.
        double s = std::fmod(x + kSlope * y, kPeriodIn) - kPeriodIn / 4;
        if (s >= kPeriodIn / 2) s -= kPeriodIn;
        const double light = std::clamp((kPeriodIn / 4 - std::fabs(s)) / kRampIn + 0.5, 0.0, 1.0);
        return static_cast<int>(kDark + (kLight - kDark) * light + 0.5);
    }

    static bool Write(const std::string& path) {
        const long width = static_cast<long>(kWidthIn * kDpi), height = static_cast<long>(kHeightIn * kDpi);
        CDib dib;
        if (!dib.NewPixelBmp(8, height, width, kDpi, kDpi) || !dib.AllocBuffer(height)) return false;
        for (long y = 0; y < height; ++y) {
            // Buffer lines run from the bottom of the page.
            unsigned char* line = dib.GetImgBuf() + (height - 1 - y) * dib.GetLineByte();
            for (long x = 0; x < width; ++x)
                line[x] = static_cast<unsigned char>(Level((x + 0.5) / kDpi, (y + 0.5) / kDpi));
        }
        CFile file;
        return file.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite) && dib.WriteBmp(file) == 1 &&
               !file.HasError();
    }
};

}  // namespace lumikit::diag
