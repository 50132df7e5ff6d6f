#include <gtest/gtest.h>

#include <cstring>

#include "lumitext/lumitext.h"

TEST(StringTable, KnownIdsGiveTheirTextsAndUnknownIdsGiveEmpty) {
    struct Case {
        unsigned id;
        const char* text;
    } cases[] = {
        {1001, "Ostrel Corporation"},
        {2004, "Warming up scanner..."},
        {2111,
         "Sorry! You have reached the maximum number allowed for saving.\n"
         "Delete some other setting(s) before saving."},
        {3004, "RGB;Gray;Lineart;Halftone;;"},
        {3007,
         "Checkerboard;Honeycomb;Dark Mesh;Light Mesh;Diamond;Ripple;Short Block;"
         "Tall Block;Diagonal;Needlepoint;Stripe;Speckle;;"},
        {0, ""},
        {2007, ""},
        {9999, ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(STR_LoadString(c.id), c.text) << c.id;
}

TEST(StringTable, LanguageOfTheBuild) {
#if defined(LUMITEXT_GERMAN)
    EXPECT_STREQ(STR_LoadString(2036), "Ausschalten");
    EXPECT_EQ(STR_IsGermanVersion(), 1);
#else
    EXPECT_STREQ(STR_LoadString(2036), "Power Off");
    EXPECT_EQ(STR_IsGermanVersion(), 0);
#endif
}

TEST(StringRing, SuccessiveLoadsAdvanceAndWrapBeforeOverflowing) {
    // "2.10" takes 5 bytes with its terminator. Find the ring's start by forcing a wrap
    // with a string run, then check the stepping and where the ring starts again.
    const char* first = STR_LoadString(1004);
    const char* second = STR_LoadString(1004);
    if (second < first) {  // the first call happened to end the ring
        first = second;
        second = STR_LoadString(1004);
    }
    EXPECT_EQ(second - first, 5);
    const char* previous = second;
    const char* start = nullptr;
    for (int i = 0; i < 2000 && start == nullptr; ++i) {
        const char* next = STR_LoadString(1004);
        EXPECT_STREQ(next, "2.10");
        if (next < previous)
            start = next;
        else
            EXPECT_EQ(next - previous, 5);
        previous = next;
    }
    ASSERT_NE(start, nullptr) << "the ring never wrapped";
    // After a wrap, 819 strings of 5 bytes fit (4,095 bytes) before the next wrap:
    // the 820th would need 5 bytes with only 1 left.
    const char* p = start;
    for (int i = 1; i < 819; ++i) {
        const char* next = STR_LoadString(1004);
        ASSERT_EQ(next - p, 5) << i;
        p = next;
    }
    EXPECT_EQ(STR_LoadString(1004), start);
}
