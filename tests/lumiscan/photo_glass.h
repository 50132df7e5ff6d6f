// Photos lying on the virtual scanner's glass: a 32-bit BMP whose transparent pixels let
// the lid show through, with textured photos of known size and turn on it. Each photo has
// a dark bar of known place across its middle, so a test can measure how straight and how
// large a photo came out without asking the code under test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lumikit::testing {

struct GlassPhoto {
    double cx, cy, w, h;  // centre and size, inches
    // Turn as it lies, positive when its upper edge rises towards the right.
    double degrees;
    double border = 0;  // a white border this wide, inches; 0 none

    // The bar across: from 30 to 38 % of the height down, 12 to 88 % of the width across,
    // always inside the textured part.
    static constexpr double kBarTop = 0.30, kBarBottom = 0.38, kBarLeft = 0.12, kBarRight = 0.88;

    // The photo's own coordinates (0 ... w, 0 ... h from its upper left corner) of a glass
    // point; false when the point is not on the photo.
    bool PhotoPoint(double x, double y, double& u, double& v) const {
        const double a = degrees * M_PI / 180.0, dx = x - cx, dy = y - cy;
        u = dx * std::cos(a) - dy * std::sin(a) + w / 2;
        v = dx * std::sin(a) + dy * std::cos(a) + h / 2;
        return u >= 0 && u < w && v >= 0 && v < h;
    }

    // Red, green and blue of the photo at (u, v): white border, dark bar, or a texture of
    // middle tones (never as light as the border or the lid, never as dark as the bar).
    void Colour(double u, double v, uint8_t rgb[3]) const {
        if (u < border || v < border || u >= w - border || v >= h - border) {
            rgb[0] = rgb[1] = rgb[2] = 250;
            return;
        }
        if (v >= kBarTop * h && v < kBarBottom * h && u >= kBarLeft * w && u < kBarRight * w) {
            rgb[0] = rgb[1] = rgb[2] = 12;
            return;
        }
        const double t = degrees * 0.37 + cx;
        rgb[0] = uint8_t(140 + 45 * std::sin(u * 9.1 + v * 3.3 + t));
        rgb[1] = uint8_t(130 + 40 * std::sin(u * 2.7 - v * 11.3 + 2 * t));
        rgb[2] = uint8_t(135 + 45 * std::sin((u + v) * 6.1 + 3 * t) * std::cos(v * 4.7));
    }
};

// The test layout: three photos at 0, +4 and -7 degrees, the first two with white borders.
inline std::vector<GlassPhoto> ThreePhotos() {
    return {
        {1.9, 1.7, 3.0, 2.0, 0.0, 0.15}, {5.5, 2.7, 2.5, 3.4, 4.0, 0.12}, {2.2, 5.4, 3.2, 2.2, -7.0, 0.0}};
}

// Writes a glass of `widthIn` x `heightIn` inches at `dpi` with the photos on it, as a
// 32-bit BMP: alpha 0 (the lid) wherever no photo lies. False when the file cannot be written.
inline bool WritePhotoGlass(const std::string& path, const std::vector<GlassPhoto>& photos, double widthIn,
                            double heightIn, int dpi) {
    const int w = int(widthIn * dpi), h = int(heightIn * dpi);
    std::vector<uint8_t> file(54 + size_t(w) * h * 4, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (8 * i));
    };
    file[0] = 'B', file[1] = 'M';
    put32(2, uint32_t(file.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(w));
    put32(22, uint32_t(-h));  // top line first
    file[26] = 1, file[28] = 32;
    put32(34, uint32_t(size_t(w) * h * 4));
    const uint32_t ppm = uint32_t(dpi * 39.37007874015747 + 0.5);
    put32(38, ppm), put32(42, ppm);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &file[54 + (size_t(y) * w + x) * 4];
            for (const GlassPhoto& p : photos) {
                double u = 0, v = 0;
                if (!p.PhotoPoint((x + 0.5) / dpi, (y + 0.5) / dpi, u, v)) continue;
                uint8_t rgb[3];
                p.Colour(u, v, rgb);
                px[0] = rgb[2], px[1] = rgb[1], px[2] = rgb[0], px[3] = 255;
                break;
            }
        }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace lumikit::testing
