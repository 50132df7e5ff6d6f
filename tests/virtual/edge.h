// Test helper: where an edge lies in a profile of lines (one value per line, e.g. the
// mean of a colour across the columns), at a fraction of a line.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace lumikit::testing {

// Where the profile crosses half way from `from` to `to`, in lines, searching from line
// `start` on, interpolated between the two lines around it; -1 when it never does.
inline double Crossing(const std::vector<double>& p, size_t start, double from, double to) {
    const double half = (from + to) / 2;
    for (size_t k = start + 1; k < p.size(); ++k)
        if ((p[k - 1] - half) * (p[k] - half) <= 0 && p[k - 1] != p[k])
            return double(k - 1) + (half - p[k - 1]) / (p[k] - p[k - 1]);
    return -1;
}

// The edge near a crossing: the centroid of the line-to-line steps within a few lines of
// it. The crossing alone moves by up to a tenth of a line with the place of the edge
// between two lines when the edge is about a line wide (and interpolating between lines
// changes that place); the centroid does not, as long as each line integrates a whole
// line's travel of the carriage. A line covering [k, k + 1) puts an edge at y at k - 1/2
// + the edge's place within the line, as the crossing does.
inline double EdgeAt(const std::vector<double>& p, double crossing) {
    if (crossing < 0 || p.size() < 2) return -1;
    const long c = std::lround(crossing);
    const size_t lo = size_t(std::max(c - 5, 0L)), hi = std::min(size_t(c + 6), p.size() - 1);
    double moment = 0, step = 0;
    for (size_t k = lo; k < hi; ++k) {
        const double d = p[k + 1] - p[k];
        moment += (double(k) + 0.5) * d;
        step += d;
    }
    return step != 0 ? moment / step : -1;
}

}  // namespace lumikit::testing
