// Correlated noise: the mean level of every row (or column) of a stored scan, and how far
// those means stray from a straight trend. Noise that is independent from pixel to pixel
// averages out in the means; what remains is level variation shared along a whole row
// or column (lamp flicker, banding, streaks).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "lumikit/diag.h"
#include "lumikit/dib.h"
#include "lumikit/file.h"

namespace {

struct Sums {
    uint64_t total = 0;
    uint32_t count = 0;
};

// Mean of the in-range samples of every series of one channel (byte offset in the
// pixel). Column series take their samples from `samples` lines, line series from
// `samples` pixels. The image is walked line by line in memory order either way.
void SeriesMeans(const CDib& image, bool columns, long series, long samples, int offset, int lo, int hi,
                 std::vector<double>& means) {
    std::vector<Sums> sums(static_cast<size_t>(series));
    const unsigned char* buffer = image.GetImgBuf();
    const long lineBytes = image.GetLineByte();
    const long lines = columns ? samples : series;
    for (long k = 0; k < lines; ++k) {
        // Series and samples count from the buffer's first line, the image's bottom line.
        const unsigned char* line = buffer + k * lineBytes + offset;
        const long pixels = columns ? series : samples;
        for (long x = 0; x < pixels; ++x) {
            const int v = line[3 * x];
            if (v < lo || v > hi) continue;
            Sums& s = sums[static_cast<size_t>(columns ? x : k)];
            s.total += static_cast<uint64_t>(v);
            ++s.count;
        }
    }
    means.resize(static_cast<size_t>(series));
    for (size_t i = 0; i < means.size(); ++i)
        means[i] = sums[i].count ? static_cast<double>(sums[i].total) / sums[i].count : 0.0;
}

// Least-squares line through (i, means[i]); the largest and smallest residual.
void Residuals(const std::vector<double>& means, double& largest, double& smallest) {
    const size_t n = means.size();
    if (n < 2) {
        largest = smallest = 0.0;
        return;
    }
    // About the centre of the indices, so that a straight line is fitted without the
    // cancellation of large sums.
    const double xm = static_cast<double>(n - 1) / 2.0;
    double ym = 0;
    for (double v : means) ym += v;
    ym /= static_cast<double>(n);
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i) - xm;
        sxy += dx * (means[i] - ym);
        sxx += dx * dx;
    }
    const double slope = sxy / sxx;
    largest = 0.0;
    smallest = 255.0;
    for (size_t i = 0; i < n; ++i) {
        const double r = means[i] - (ym + slope * (static_cast<double>(i) - xm));
        largest = std::max(largest, r);
        smallest = std::min(smallest, r);
    }
}

}  // namespace

LUMIKIT_API int IQ_CalcCorrNoise(int bColumns, const char* pszPath, const int* pLow, const int* pHigh,
                                 double* pMax, double* pMin) {
    if (pszPath == nullptr || pLow == nullptr || pHigh == nullptr || pMax == nullptr || pMin == nullptr)
        return 0;
    CFile file;
    if (!file.Open(pszPath, CFile::modeRead)) return 0;
    CDib image;
    if (!image.ReadBmp(file) || image.GetNBit() != 24 || image.GetImgBuf() == nullptr) return 0;
    file.Close();

    const bool columns = bColumns != 0;
    const long width = image.GetWidth(), height = image.GetHeight();
    const long series = columns ? width : height;
    // As many samples as series; an image shorter than that in the samples' direction
    // gives what it has rather than reading past its end.
    const long samples = std::min(series, columns ? height : width);
    std::vector<double> means;
    for (int j = 0; j < 3; ++j) {
        SeriesMeans(image, columns, series, samples, 2 - j, std::max(pLow[j], 0), std::min(pHigh[j], 255),
                    means);
        Residuals(means, pMax[j], pMin[j]);
    }
    return 1;
}
