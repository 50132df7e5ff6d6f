// What a caller's image header must describe before the service walks the caller's
// buffer by it.
#pragma once

#include "lumikit/wintypes.h"

namespace lumikit::service {

// No image this driver or its callers deal in comes near this side; a header beyond it
// is garbage, and walking the caller's buffer by it would run far past its end.
inline constexpr long kMaxImageSide = 65535;

// A depth the toolkit knows, a bottom-up (positive) height and a sane size.
inline bool PlausibleImage(const BITMAPINFOHEADER& info) {
    switch (info.biBitCount) {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32: break;
        default: return false;
    }
    return info.biWidth > 0 && info.biWidth <= kMaxImageSide && info.biHeight > 0 &&
           info.biHeight <= kMaxImageSide;
}

}  // namespace lumikit::service
