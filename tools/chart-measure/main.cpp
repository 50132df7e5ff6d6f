// lumikit-chart-measure: scans the virtual scanner's built-in chart through the scan
// service and prints the mean colour of every patch with the reflectance it is made of,
// one patch a line: kind, reflectance red green blue, measured red green blue (bytes).
// The last line gives the mean colour difference of the colour patches.
//
//   lumikit-chart-measure [--dpi N] [--corrected]
//
// It scans the virtual scanner only, whatever LUMIKIT_DEVICE says, and writes its
// calibration results where the library's data folder is (LUMIKIT_DATA_DIR): point that
// at a copy of the data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chart_measure.h"

int main(int argc, char** argv) {
    int dpi = 75;
    bool corrected = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--corrected") == 0) {
            corrected = true;
        } else if (std::strcmp(argv[i], "--dpi") == 0 && i + 1 < argc) {
            dpi = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--dpi N] [--corrected]\n", argv[0]);
            return 2;
        }
    }
    if (dpi < 25 || dpi > 600) {
        std::fprintf(stderr, "%s: --dpi must be 25 to 600\n", argv[0]);
        return 2;
    }
    ::setenv("LUMIKIT_DEVICE", "virtual", 1);
    std::vector<lumikit::chart::Patch> patches;
    std::string error;
    if (!lumikit::chart::MeasureChart(dpi, corrected, patches, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    for (const auto& p : patches) {
        std::printf("%s %.6f %.6f %.6f %.4f %.4f %.4f\n", p.kind.c_str(), p.reflectance[0], p.reflectance[1],
                    p.reflectance[2], p.measured[0], p.measured[1], p.measured[2]);
    }
    std::printf("mean-delta-e %.4f\n", lumikit::chart::MeanColourError(patches));
    return 0;
}
