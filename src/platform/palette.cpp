/*
 * Keeps each palette as a heap object behind its handle, filled with a copy of the caller's
 * entries and owned by the caller until it is deleted. Colour lookups scan the entries one by one
 * for the smallest distance.
 */
#include "platform/palette.h"

#include <new>

namespace lumikit {

int NearestPaletteEntry(const PALETTEENTRY* entries, int count, uint8_t red, uint8_t green, uint8_t blue) {
    int best = -1;
    long bestDist = 0;
    for (int i = 0; i < count; ++i) {
        long dr = long(entries[i].peRed) - red;
        long dg = long(entries[i].peGreen) - green;
        long db = long(entries[i].peBlue) - blue;
        // From (10, 0, 0) to (13, 4, 0) this is 9 + 16 = 25; no root is needed to rank entries.
        long dist = dr * dr + dg * dg + db * db;
        if (best < 0 || dist < bestDist) {
            best = i;
            bestDist = dist;
            if (dist == 0) break;
        }
    }
    return best;
}

}  // namespace lumikit

extern "C" {

LUMIKIT_API HPALETTE LK_CreatePalette(const LOGPALETTE* pLogPal) {
    if (!pLogPal || pLogPal->palNumEntries == 0) return nullptr;
    auto* pal = new (std::nothrow) LumikitPalette;
    if (!pal) return nullptr;
    // The copy may run out of memory, and an exception must not leave a C function.
    try {
        pal->entries.assign(pLogPal->palPalEntry, pLogPal->palPalEntry + pLogPal->palNumEntries);
    } catch (...) {
        delete pal;
        return nullptr;
    }
    return pal;
}

LUMIKIT_API uint32_t LK_GetNearestPaletteIndex(HPALETTE hPal, COLORREF crColor) {
    if (!hPal) return LK_CLR_INVALID;
    // Red is the low byte: 0x00112233 gives red 0x33, green 0x22, blue 0x11.
    int i = lumikit::NearestPaletteEntry(hPal->entries.data(), int(hPal->entries.size()), uint8_t(crColor),
                                         uint8_t(crColor >> 8), uint8_t(crColor >> 16));
    return i < 0 ? LK_CLR_INVALID : uint32_t(i);
}

LUMIKIT_API uint32_t LK_GetPaletteSize(HPALETTE hPal) { return hPal ? uint32_t(hPal->entries.size()) : 0; }

LUMIKIT_API int LK_DeletePalette(HPALETTE hPal) {
    if (!hPal) return 0;
    delete hPal;
    return 1;
}

}  // extern "C"
