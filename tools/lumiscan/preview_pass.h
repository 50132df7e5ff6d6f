// A preview of the whole glass held in memory, for the work a scan does before it
// starts: finding the document (auto area) and learning the histograms that histogram
// equalisation spreads, as the scan service's own preview workflow does.
#pragma once

#include <vector>

#include "lumikit/lumikit.h"

namespace lumiscan {

struct GlassPreview {
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    std::vector<unsigned char> image;  // a BMP body: bottom line first, blue-green-red
    float left = 0, top = 0;           // the glass corner it starts at, inches
};

// Previews the whole glass with the scanning options of `settings`. Throws a ToolError
// when the preview fails.
GlassPreview PreviewGlass(const ScanStruct& settings);

// Runs the preview of the area `settings` describes through the preview effect of those
// settings, so that the service's histograms hold that area: a scan with histogram
// equalisation then spreads the levels of the page itself. Throws a ToolError on failure.
void LearnHistograms(const ScanStruct& settings, const GlassPreview& preview);

}  // namespace lumiscan
