// Logical palettes: the palette objects that CDib::CreatePalette hands to applications
// and that colour reduction searches for the nearest colour.
//
// A palette is made from a LOGPALETTE (its entries are copied), answers the index of the
// entry nearest to a colour (smallest squared distance in red, green and blue; the first
// of equally near entries wins) and is released with LK_DeletePalette by its owner.
#pragma once

#include <stdint.h>

#include "lumikit/export.h"
#include "lumikit/wintypes.h"

// A colour as 0x00BBGGRR: red in the low byte, as palette colour values are exchanged.
typedef uint32_t COLORREF;
#define LK_RGB(r, g, b) \
    ((COLORREF)(((uint32_t)(uint8_t)(r)) | ((uint32_t)(uint8_t)(g) << 8) | ((uint32_t)(uint8_t)(b) << 16)))

// Answered by LK_GetNearestPaletteIndex for a null or empty palette.
#define LK_CLR_INVALID 0xFFFFFFFFu

// A new palette with the entries of pLogPal, or null for a null or empty LOGPALETTE or
// when memory runs out. The caller owns the result.
LUMIKIT_EXTERN_C LUMIKIT_API HPALETTE LK_CreatePalette(const LOGPALETTE* pLogPal);
// Index of the entry nearest to crColor, or LK_CLR_INVALID.
LUMIKIT_EXTERN_C LUMIKIT_API uint32_t LK_GetNearestPaletteIndex(HPALETTE hPal, COLORREF crColor);
// Number of entries of the palette (0 for null).
LUMIKIT_EXTERN_C LUMIKIT_API uint32_t LK_GetPaletteSize(HPALETTE hPal);
// Releases the palette; 1 on success, 0 for null.
LUMIKIT_EXTERN_C LUMIKIT_API int LK_DeletePalette(HPALETTE hPal);
