// The one rounding of the toolkit's defined arithmetic, and the resolution conversions
// built on it. Stored files (BMP headers, position tables) and every delivered image byte
// depend on it, so it is written once, here.
#pragma once

namespace lumikit::imaging {

// Adds one half and truncates toward zero. For v >= -0.5 this is rounding half up; below
// that it is not (-1.5 gives 0, not -1): callers pass values that are not below -0.5, or
// rely on exactly this. v + 0.5 must fit a long.
inline long AddHalfTruncate(double v) { return static_cast<long>(v + 0.5); }

// Pixels per metre, as BMP headers store a resolution, and dots per inch.
inline long DpiToPpm(unsigned short dpi) { return AddHalfTruncate(dpi * 39.37007874015747); }
inline unsigned short PpmToDpi(long ppm) {
    return static_cast<unsigned short>(AddHalfTruncate(ppm * 0.0254));
}

}  // namespace lumikit::imaging
