// Test images for the measurements: 24-bit images built pixel by pixel in memory, and
// written as BMP files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lumikit/dib.h"
#include "lumikit/file.h"

namespace lumikit::testing {

// Level of channel c (0 red, 1 green, 2 blue) at pixel x of buffer line y (buffer line 0
// is the image's bottom line, as a BMP file stores it).
using PixelFn = std::function<int(long x, long y, int c)>;

// A whole 24-bit image in `dib`'s buffer.
inline void MakeImage(CDib& dib, long width, long height, int dpi, const PixelFn& level) {
    dib.NewPixelBmp(24, height, width, static_cast<unsigned short>(dpi), static_cast<unsigned short>(dpi));
    dib.AllocBuffer(height);
    for (long y = 0; y < height; ++y) {
        unsigned char* line = dib.GetImgBuf() + y * dib.GetLineByte();
        for (long x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) line[3 * x + 2 - c] = static_cast<unsigned char>(level(x, y, c));
    }
}

inline bool WriteImage(const std::string& path, long width, long height, int dpi, const PixelFn& level) {
    CDib dib;
    MakeImage(dib, width, height, dpi, level);
    CFile file;
    if (!file.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite)) return false;
    return dib.WriteBmp(file) == 1 && !file.HasError();
}

// Value of byte x of buffer line y.
inline int ByteAt(const CDib& dib, long x, long y) { return dib.GetImgBuf()[y * dib.GetLineByte() + x]; }

}  // namespace lumikit::testing
