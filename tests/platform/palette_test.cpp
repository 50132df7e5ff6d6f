// Logical palette objects: nearest-colour lookup and ownership.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "lumikit/palette.h"

namespace {

// A LOGPALETTE with room for n entries.
struct LogPal {
    explicit LogPal(int n) : p(static_cast<LOGPALETTE*>(calloc(1, sizeof(LOGPALETTE) + 4 * n))) {
        p->palVersion = 0x300;
        p->palNumEntries = WORD(n);
    }
    ~LogPal() { free(p); }
    void Set(int i, int r, int g, int b) { p->palPalEntry[i] = PALETTEENTRY{BYTE(r), BYTE(g), BYTE(b), 0}; }
    LOGPALETTE* p;
};

TEST(Palette, NearestIndexBySquaredDistanceFirstEntryWinsTies) {
    LogPal lp(5);
    lp.Set(0, 0, 0, 0);
    lp.Set(1, 255, 0, 0);
    lp.Set(2, 0, 0, 200);
    lp.Set(3, 100, 100, 100);
    lp.Set(4, 100, 100, 100);  // duplicate of 3
    HPALETTE pal = LK_CreatePalette(lp.p);
    ASSERT_NE(pal, nullptr);
    lp.Set(1, 0, 255, 0);  // the palette keeps its own copy
    EXPECT_EQ(LK_GetPaletteSize(pal), 5u);

    struct Case {
        int r, g, b;
        uint32_t index;
    } cases[] = {
        {0, 0, 0, 0},       {250, 10, 10, 1},  {10, 0, 190, 2},
        {100, 100, 100, 3}, {120, 90, 110, 3}, {50, 50, 50, 0},  // 7500 to black vs 7500 to grey: first wins
        {200, 0, 100, 1},  // 55^2+100^2 to red beats 200^2+100^2 to blue
        {0, 0, 120, 2},    // 80^2 to blue beats 120^2 to black
    };
    for (const Case& c : cases)
        EXPECT_EQ(LK_GetNearestPaletteIndex(pal, LK_RGB(c.r, c.g, c.b)), c.index)
            << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(LK_DeletePalette(pal), 1);
}

TEST(Palette, NullAndEmptyPalettesAreHandled) {
    EXPECT_EQ(LK_CreatePalette(nullptr), nullptr);
    LogPal empty(0);
    EXPECT_EQ(LK_CreatePalette(empty.p), nullptr);
    EXPECT_EQ(LK_GetNearestPaletteIndex(nullptr, 0), LK_CLR_INVALID);
    EXPECT_EQ(LK_GetPaletteSize(nullptr), 0u);
    EXPECT_EQ(LK_DeletePalette(nullptr), 0);
}

}  // namespace
