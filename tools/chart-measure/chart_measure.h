// Colour measurement of the virtual scanner's built-in chart through the scan service:
// the mean colour of each grey step, of the paper and the black box, and of each colour
// patch, with the reflectances the chart is made of. The RGB correction of a model is
// fitted from these measurements, and its effect is judged by the CIE 1976 colour
// difference of the colour patches against their true colours.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace lumikit::chart {

using Rgb = std::array<double, 3>;  // red, green, blue

struct Patch {
    std::string kind;  // "grey", "white", "black" or "colour"
    Rgb reflectance;   // what the chart is made of (linear, 1.0 a perfect white)
    Rgb measured;      // mean of the scanned bytes over the patch's inner part
};

// Connects the service to the attached scanner, scans the chart area in true colour at
// `dpi` with the RGB correction on or off, and measures every patch. False with a
// message in `error` when the scanner cannot be reached or the scan fails.
bool MeasureChart(int dpi, bool rgbCorrect, std::vector<Patch>& patches, std::string& error);

// CIE L*a*b* (D65 white) of sRGB bytes, and of linear sRGB values (1.0 the white).
Rgb LabOfSrgbBytes(const Rgb& bytes);
Rgb LabOfLinear(const Rgb& linear);
double DeltaE(const Rgb& lab1, const Rgb& lab2);
// Mean colour difference of the colour patches' scans against their true colours.
double MeanColourError(const std::vector<Patch>& patches);

}  // namespace lumikit::chart
