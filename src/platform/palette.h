// The object behind an HPALETTE.
#pragma once

#include <stdint.h>

#include <vector>

#include "lumikit/palette.h"

struct LumikitPalette {
    std::vector<PALETTEENTRY> entries;
};

namespace lumikit {

// Nearest entry by squared red, green and blue distance; the first of equal entries wins.
// -1 for an empty table.
int NearestPaletteEntry(const PALETTEENTRY* entries, int count, uint8_t red, uint8_t green, uint8_t blue);

}  // namespace lumikit
