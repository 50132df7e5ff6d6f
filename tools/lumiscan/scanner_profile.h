// The scanner's own colour profile from the patches of a chart: a matrix/shaper fit (a
// tone curve per channel from the chart's greys, then a 3x3 matrix to XYZ under D50 by
// least squares over every patch, held to take the greys to grey), and how well a
// profile brings a chart's patches to their reference colours.
#pragma once

#include <string>
#include <vector>

#include "chart_finder.h"

namespace lumiscan {

enum class ProfileFit {
    MatrixShaper,  // tone curves and matrix
    MatrixOnly,    // the matrix alone on the levels as they are (for comparison)
};

// The profile's bytes; empty with `error` when the chart cannot give one (too few greys,
// greys that do not rise with the light, a matrix that cannot be solved).
std::vector<unsigned char> FitScannerProfile(const std::vector<ChartPatch>& patches, ProfileFit fit,
                                             const std::string& description, std::string& error);

struct ProfileAccuracy {
    int patches = 0;
    double mean = 0, max = 0;  // CIEDE2000
    std::string worst;         // the patch with the largest difference
};

// Each patch's levels (rounded to bytes) converted with `profile` to sRGB, as
// --convert-to srgb does, and compared with the reference in CIELAB. `error` is set
// when the profile cannot convert.
ProfileAccuracy CheckScannerProfile(const std::vector<unsigned char>& profile,
                                    const std::vector<ChartPatch>& patches, std::string& error);

}  // namespace lumiscan
