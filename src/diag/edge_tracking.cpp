#include "diag/edge_tracking.h"

#include <algorithm>
#include <cmath>

#include "lumikit/dib.h"

namespace lumikit::diag {

namespace {

// Smallest and largest sample of the channel over the tracked lines; the threshold is
// their integer midpoint.
int Threshold(const unsigned char* buffer, long lineBytes, long first, long last, ByteBand band) {
    int lo = 255, hi = 0;
    for (long y = first; y <= last; ++y) {
        const unsigned char* line = buffer + y * lineBytes;
        for (long x = band.s; x <= band.e; x += 3) {
            lo = std::min<int>(lo, line[x]);
            hi = std::max<int>(hi, line[x]);
        }
    }
    return (lo + hi) / 2;
}

// Statistics over the samples without the first and the last, whose lines may hold an
// edge only partly tracked.
EdgeStats Statistics(const std::vector<double>& samples) {
    const size_t n = samples.size() - 2;
    EdgeStats s;
    s.minimum = samples[1];
    s.maximum = samples[1];
    double sum = 0;
    for (size_t i = 1; i <= n; ++i) {
        s.minimum = std::min(s.minimum, samples[i]);
        s.maximum = std::max(s.maximum, samples[i]);
        sum += samples[i];
    }
    const double mean = sum / static_cast<double>(n);
    double squares = 0;
    for (size_t i = 1; i <= n; ++i) squares += (samples[i] - mean) * (samples[i] - mean);
    // One sample has no spread; dividing by n - 1 = 0 would report not-a-number.
    s.deviation = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
    return s;
}

}  // namespace

bool TrackEdge(unsigned char* buffer, long lineBytes, long height, ByteBand band,
               std::vector<double>& samples, EdgeStats& stats) {
    samples.clear();
    const long first = 2, last = height - 3;
    if (last < first) return false;
    const int g = Threshold(buffer, lineBytes, first, last, band);

    long x = band.s;
    double p = 0;
    for (long y = first; y <= last; ++y) {
        unsigned char* line = buffer + y * lineBytes;
        bool found = false;
        for (; x < band.e; x += 3) {
            const int v = line[x];
            if (v < g) continue;
            const int h = line[x + 3];
            if (h >= g) {
                line[x] = 255;
                continue;
            }
            // The edge lies between x and its right neighbour, where the level crosses g.
            const double f = static_cast<double>((x + 3) / 3) - static_cast<double>(g - h) / (v - h);
            if (p != 0) samples.push_back(f - p);
            p = f;
            found = true;
            break;
        }
        // The edge moves right as the lines go on: the next line looks from here on.
        if (found && x + 3 < band.e) {
            x += 3;
        } else {
            x = band.s;
            p = 0;
        }
    }
    if (samples.size() <= 2) return false;
    stats = Statistics(samples);
    return true;
}

ByteBand StartStopBand(int index, int resolution) {
    const long a0 = static_cast<long>(6.0 * resolution);
    const long width = -static_cast<long>(-4.05 * resolution);
    long a = a0;
    if (index == 1) {
        // 16.05 x resolution falls inside a pixel at some resolutions (150 dpi: byte
        // 2407, a green byte): start at that pixel's blue byte so that every slot
        // measures the channel it is named for.
        a = static_cast<long>(16.05 * resolution);
        a -= a % 3;
    }
    return {a, a + width};
}

bool BandInside(const CDib& image, ByteBand band) {
    // Red's walk may read the neighbour of a sample just below its end: byte e + 2 + 2.
    return image.GetImgBuf() != nullptr && image.GetNBit() == 24 && band.s >= 0 && band.e >= band.s &&
           band.e + 2 + 3 <= image.GetWByte();
}

bool MeasureStartStopBand(CDib& image, ByteBand band, double* results) {
    if (!BandInside(image, band)) return false;
    unsigned char* buffer = image.GetImgBuf();
    const long lineBytes = image.GetLineByte();
    const long height = image.GetBufNLine();
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(std::max(height, 0L)));
    for (int c = 0; c < 3; ++c) {
        const int offset = 2 - c;  // red, green, blue
        EdgeStats stats;
        double* slot = results + 3 * c;
        if (TrackEdge(buffer, lineBytes, height, {band.s + offset, band.e + offset}, samples, stats)) {
            slot[0] = stats.minimum;
            slot[1] = stats.maximum;
            slot[2] = stats.deviation;
        } else {
            slot[0] = slot[1] = slot[2] = 0.0;
        }
    }
    return true;
}

}  // namespace lumikit::diag
