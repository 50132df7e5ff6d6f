// A light page lying turned on a dark background, drawn into a 24-bit image: the fixture
// for finding a document's area and skew, in memory and on the virtual scanner's glass.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace lumikit::testing {

struct SkewedPage {
    // Centre and size in pixels; turned by `degrees`, positive when the page's upper edge
    // rises towards the right (towards smaller line numbers, counted from the top).
    double cx, cy, w, h, degrees;

    bool Inside(double x, double y) const {
        const double a = degrees * M_PI / 180.0, dx = x - cx, dy = y - cy;
        const double u = dx * std::cos(a) - dy * std::sin(a);
        const double v = dx * std::sin(a) + dy * std::cos(a);
        return std::fabs(u) <= w / 2 && std::fabs(v) <= h / 2;
    }

    // The corners' bounding box: left, top, right, bottom.
    std::vector<double> Bounds() const {
        const double a = degrees * M_PI / 180.0;
        const double ex = std::fabs(w / 2 * std::cos(a)) + std::fabs(h / 2 * std::sin(a));
        const double ey = std::fabs(w / 2 * std::sin(a)) + std::fabs(h / 2 * std::cos(a));
        return {cx - ex, cy - ey, cx + ex, cy + ey};
    }

    // Paints every pixel whose centre lies on the page `light`, every other `dark` (blue,
    // green, red bytes). Line y (from the top) is at y * lineBytes, or counted from the
    // buffer's end when the buffer holds the image bottom line first, as a BMP does.
    void Paint(unsigned char* buf, long width, long height, long lineBytes, bool bottomFirst,
               unsigned char light = 225, unsigned char dark = 18) const {
        for (long y = 0; y < height; ++y) {
            unsigned char* line = buf + (bottomFirst ? height - 1 - y : y) * lineBytes;
            for (long x = 0; x < width; ++x) {
                const unsigned char v = Inside(x + 0.5, y + 0.5) ? light : dark;
                std::fill(line + 3 * x, line + 3 * x + 3, v);
            }
        }
    }
};

}  // namespace lumikit::testing
