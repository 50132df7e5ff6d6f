// The images the per-channel filters (tone tables, histograms, spatial masks) work on:
// grey 8-bit images and direct-colour images of 16, 24 or 32 bits. Palette images are
// not among them, since their bytes are indexes rather than levels.
#pragma once

#include "lumikit/dib.h"

namespace lumikit::imaging {

inline bool IsChannelImage(CDib* dib) {
    if (dib == nullptr) return false;
    switch (dib->GetNBit()) {
        case 8: return dib->IsGray8() != 0;
        case 16:
        case 24:
        case 32: return true;
        default: return false;
    }
}

}  // namespace lumikit::imaging
