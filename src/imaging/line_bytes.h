// The one line-size rule of the toolkit and the engine: pixel bytes of a line by bit
// depth, and the line padded to a multiple of 4 bytes, as BMP files and the scanner's
// delivered lines lay it out.
#pragma once

namespace lumikit::imaging {

// Pixel bytes of a line of `width` pixels at `bits` per pixel (divisions truncate toward
// zero, so a width of 0 still counts one byte at 1 and 4 bits); 0 for a depth the
// toolkit does not know.
constexpr long PixelBytes(unsigned bits, long width) {
    switch (bits) {
        case 1: return (width - 1) / 8 + 1;
        case 4: return (width - 1) / 2 + 1;
        case 8: return width;
        case 16: return 2 * width;
        case 24: return 3 * width;
        case 32: return 4 * width;
        default: return 0;
    }
}

constexpr long PadLine(long bytes) { return (bytes + 3) / 4 * 4; }

}  // namespace lumikit::imaging
