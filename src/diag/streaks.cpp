/*
 * Reduces a block of 50 scan lines to one lightness value per pixel column and looks for the
 * largest jump along that profile. The block is read into the image's own buffer, its lines are
 * averaged, and the one profile is then searched with narrow and, on request, wide column groups.
 */
#include "diag/streaks.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "lumikit/dib.h"

namespace lumikit::diag {

namespace {

constexpr long kBlockLines = 50;

double Lightness(int red, int green, int blue) {
    const double y = 100.0 / 255.0 * (0.2896 * red + 0.6058 * green + 0.1046 * blue);
    // The two branches meet at y = 0.8856, where both give about 8.0; white (255, 255, 255) gives
    // y = 100 and lightness 100.
    if (y > 0.8856) return 116.0 * std::pow(y / 100.0, 1.0 / 3.0) - 16.0;
    return 903.3 * (y / 100.0);
}

}  // namespace

void ColumnLightness(const unsigned char* lines, long lineBytes, long nLines, long width,
                     std::vector<double>& lightness) {
    lightness.assign(static_cast<size_t>(width), 0.0);
    // Leaving here also keeps the divisor n below from being zero.
    if (nLines <= 0 || width <= 0) return;
    // Sums line by line, in memory order; 50 lines of 255 fit any integer.
    std::vector<uint32_t> sums(static_cast<size_t>(width) * 3, 0);
    for (long y = 0; y < nLines; ++y) {
        const unsigned char* line = lines + y * lineBytes;
        for (long i = 0; i < width * 3; ++i) sums[static_cast<size_t>(i)] += line[i];
    }
    const uint32_t n = static_cast<uint32_t>(nLines);
    for (long x = 0; x < width; ++x) {
        const uint32_t* s = &sums[static_cast<size_t>(x) * 3];  // blue, green, red
        // The division drops fractions, so a column averaging 200.9 counts as 200.
        lightness[static_cast<size_t>(x)] =
            Lightness(static_cast<int>(s[2] / n), static_cast<int>(s[1] / n), static_cast<int>(s[0] / n));
    }
}

void FindStep(const std::vector<double>& lightness, int k, double& step, long& position) {
    step = 0.0;
    if (k <= 0) return;
    // Columns that do not fill a last group are ignored: 2550 columns in groups of 20 make 127
    // groups and leave out 10.
    const size_t groups = lightness.size() / static_cast<size_t>(k);
    std::vector<double> mean(groups, 0.0);
    for (size_t g = 0; g < groups; ++g) {
        double sum = 0;
        for (int j = 0; j < k; ++j) sum += lightness[g * static_cast<size_t>(k) + static_cast<size_t>(j)];
        mean[g] = sum / k;
    }
    // Pairs (0, 2), (1, 3), (4, 6), (5, 7), ...
    for (size_t i = 0; i + 2 < groups; i += (i % 2 == 0) ? 1 : 3) {
        const double d = std::fabs(mean[i] - mean[i + 2]);
        if (d > step) {
            step = d;
            // Group 5 of 20 columns gives position 100.
            position = static_cast<long>(i) * k;
        }
    }
}

bool MeasureStreakBlock(CDib& image, CFile& file, long start, int slots, double* result, long* position) {
    const long height = image.GetHeight();
    // An image of 200 lines allows starts 0 to 150; one shorter than 50 lines allows none.
    if (image.GetNBit() != 24 || start < 0 || start > height - kBlockLines ||
        image.GetBufNLine() < kBlockLines)
        return false;
    if (image.ReadImageBlock(file, start, kBlockLines) != kBlockLines) return false;
    std::vector<double> lightness;
    ColumnLightness(image.GetImgBuf(), image.GetLineByte(), kBlockLines, image.GetWidth(), lightness);
    FindStep(lightness, 2, result[0], position[0]);
    if (slots > 1) FindStep(lightness, 20, result[1], position[1]);
    return true;
}

}  // namespace lumikit::diag
