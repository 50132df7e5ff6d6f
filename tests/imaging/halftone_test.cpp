// Halftone: the matrix tables and names, tiling, the grey and colour workers, and
// conversions split into blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lumikit/halftone.h"

namespace {

// The CDib supplies only the layout and the palette; the pixels live in a vector of their own,
// which Convert overwrites in place. The width comes before the height here, the reverse of
// NewPixelBmp.
struct Image {
    CDib dib;
    std::vector<unsigned char> lines;
    // A fill of 0 or more sets every byte, padding included. Otherwise the bytes are random but
    // repeat for the same seed, so two images built alike are equal.
    Image(unsigned short bits, long w, long h, unsigned seed, int fill = -1) {
        // The ASSERT macros return from the function they stand in and do not compile in a
        // constructor, hence EXPECT.
        EXPECT_EQ(dib.NewPixelBmp(bits, h, w, 300, 300), 1);
        lines.assign(static_cast<size_t>(h * dib.GetLineByte()), 0);
        std::mt19937 rng(seed);
        for (auto& b : lines) b = static_cast<unsigned char>(fill >= 0 ? fill : rng());
    }
};

}  // namespace

TEST(Halftone, BuiltInMatrices) {
    const char* names[] = {"Checkerboard", "Honeycomb",  "Dark Mesh", "Light Mesh",  "Diamond", "Ripple",
                           "Short Block",  "Tall Block", "Diagonal",  "Needlepoint", "Stripe",  "Speckle"};
    const short sizes[] = {8, 8, 6, 6, 5, 5, 4, 4, 4, 3, 2, 2};
    const unsigned char firsts[] = {244, 242, 52, 69, 125, 57, 242, 165, 156, 199, 36, 228};
    const unsigned char lasts[] = {229, 242, 109, 14, 227, 212, 138, 85, 76, 104, 240, 160};
    // The twelve names with their terminators take 118 bytes, and the empty name that ends the
    // list takes one more, so 120 is just enough.
    char list[120];
    // A null list asks for the count alone.
    EXPECT_EQ(CHalftone::EnumPattern(nullptr), 12);
    EXPECT_EQ(CHalftone::EnumPattern(list), 12);
    const char* p = list;
    for (short id = 0; id < 12; ++id) {
        EXPECT_STREQ(p, names[id]);
        p += std::strlen(p) + 1;
        unsigned char m[64];
        short n = 0;
        ASSERT_EQ(CHalftone::LoadPattern(id, m, n), 1);
        EXPECT_EQ(n, sizes[id]) << names[id];
        EXPECT_EQ(m[0], firsts[id]) << names[id];
        // The thresholds are packed n to a row, so the last one of a 6 x 6 matrix is m[35],
        // whatever the size of the array.
        EXPECT_EQ(m[n * n - 1], lasts[id]) << names[id];
        char name[32];
        EXPECT_EQ(CHalftone::GetPatternName(id, name), 1);
        EXPECT_STREQ(name, names[id]);
    }
    EXPECT_EQ(*p, '\0') << "the list ends with an empty name";

    // Names match in either case but only as a whole: Diamonds is not taken for Diamond and gives
    // -1.
    EXPECT_EQ(CHalftone::GetPatternID("diamond"), 4);
    EXPECT_EQ(CHalftone::GetPatternID("SPECKLE"), 11);
    EXPECT_EQ(CHalftone::GetPatternID("Diamonds"), -1);
    EXPECT_EQ(CHalftone::GetPatternID(nullptr), -1);
    short n = 77;
    unsigned char m[64] = {};
    EXPECT_EQ(CHalftone::LoadPattern(12, m, n), 1);
    EXPECT_EQ(n, 77) << "the user-defined id touches nothing";
    EXPECT_EQ(CHalftone::LoadPattern(13, m, n), 0);
    EXPECT_EQ(CHalftone::LoadPattern(-1, m, n), 0);
    EXPECT_EQ(CHalftone::LoadPattern("ripple", m, n), 1);
    EXPECT_EQ(n, 5);
    char name[32] = "x";
    // A failed lookup also empties the caller's buffer, which the "x" put there beforehand makes
    // visible.
    EXPECT_EQ(CHalftone::GetPatternName(12, name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(CHalftone::GetPatternName(-4, name), 0);
}

TEST(Halftone, CurrentMatrix) {
    CHalftone h;
    EXPECT_EQ(h.GetPattern(nullptr), 0) << "no matrix until one is set";
    ASSERT_EQ(h.SetPattern(3), 1);
    ASSERT_EQ(h.SetPattern(12), 1);
    EXPECT_EQ(h.GetPatternID(), 12);
    unsigned char m[64];
    EXPECT_EQ(h.GetPattern(m), 6);
    EXPECT_EQ(m[0], 69) << "the Light Mesh matrix is kept";
    char name[32] = "x";
    EXPECT_EQ(h.GetPatternName(name), 0);
    EXPECT_STREQ(name, "");

    // A refused call leaves the state as it was: the id is still 12 here, and the side is still 6
    // after the two bad sizes below.
    EXPECT_EQ(h.SetPattern("no such"), 0);
    EXPECT_EQ(h.GetPatternID(), 12);
    unsigned char big[81] = {};
    EXPECT_EQ(h.SetPattern(big, 9), 0) << "more than 8 x 8 is refused";
    EXPECT_EQ(h.SetPattern(big, 0), 0);
    EXPECT_EQ(h.GetPattern(nullptr), 6);
    const unsigned char user[4] = {1, 2, 3, 4};
    EXPECT_EQ(h.SetPattern(user, 2), 1);
    EXPECT_EQ(h.GetPattern(m), 2);
    EXPECT_EQ(m[3], 4);
    EXPECT_EQ(h.SetPattern("Stripe"), 1);
    EXPECT_EQ(h.GetPatternID(), 10);
}

TEST(Halftone, GreyLinesFollowTheMatrixRows) {
    // The width of 803 is cut to 800 in the result, because eight pixels make a byte and the last
    // three do not fill one.
    Image src(8, 803, 4, 0, 38);
    CDib des;
    CHalftone h;
    ASSERT_EQ(h.SetPattern("Stripe"), 1);  // rows 36 160 / 40 240
    ASSERT_EQ(h.Reset(&src.dib, &des), 1);
    EXPECT_EQ(des.GetNBit(), 1);
    EXPECT_EQ(des.GetWidth(), 800);
    EXPECT_EQ(des.GetHeight(), 4);
    // Convert returns the length of a result line, 800 / 8 = 100 bytes, not the number of lines.
    EXPECT_EQ(h.Convert(src.lines.data(), 4), 100);
    const long dl = des.GetLineByte();
    for (long line = 0; line < 4; ++line) {
        const unsigned char expect = line % 2 == 0 ? 0xAA : 0x00;  // 38 > 36 but not > 40
        for (long b = 0; b < 100; ++b)
            ASSERT_EQ(src.lines[line * dl + b], expect) << "line " << line << " byte " << b;
    }
}

TEST(Halftone, GreyBitsFollowTheTiledMatrix) {
    // Every matrix side 1 ... 8: each bit is pixel > threshold[line mod n][column mod n].
    std::vector<std::vector<unsigned char>> matrices;
    for (short id = 0; id < 12; ++id) {
        std::vector<unsigned char> m(64);
        short n = 0;
        ASSERT_EQ(CHalftone::LoadPattern(id, m.data(), n), 1);
        m.resize(static_cast<size_t>(n * n));
        matrices.push_back(m);
    }
    std::mt19937 rng(3);
    // The built-in matrices have sides 2, 3, 4, 5, 6 and 8; these two random ones add the missing
    // sides.
    for (int n : {1, 7}) {
        std::vector<unsigned char> m(static_cast<size_t>(n * n));
        for (auto& v : m) v = static_cast<unsigned char>(rng());
        matrices.push_back(m);
    }
    for (const auto& m : matrices) {
        // Rounding keeps a square root that comes out slightly below the whole number from losing
        // one.
        const short n = static_cast<short>(std::lround(std::sqrt(static_cast<double>(m.size()))));
        Image src(8, 203, 11, static_cast<unsigned>(m.size()));
        // Convert writes its result over the source, so the original pixels are kept for the
        // comparison.
        const auto before = src.lines;
        CDib des;
        CHalftone h;
        ASSERT_EQ(h.SetPattern(m.data(), n), 1);
        ASSERT_EQ(h.Reset(&src.dib, &des), 1);
        ASSERT_EQ(des.GetWidth(), 200);
        ASSERT_EQ(h.Convert(src.lines.data(), 11), des.GetLineByte());
        for (long y = 0; y < 11; ++y)
            for (long x = 0; x < 200; ++x) {
                // The first pixel is the top bit, so pixel 9 is bit 6 of byte 1. Result lines lie
                // 28 bytes apart, closer than the 204 bytes of the source lines they replace.
                const bool bit = (src.lines[y * des.GetLineByte() + x / 8] >> (7 - x % 8)) & 1;
                const bool want = before[y * src.dib.GetLineByte() + x] > m[(y % n) * n + x % n];
                ASSERT_EQ(bit, want) << "side " << n << " line " << y << " pixel " << x;
            }
    }
}

TEST(Halftone, ColourValuesFollowTheTiledMatrix) {
    // Every matrix side 1 ... 8: a pixel's value is 4 red + 2 green + blue, each 1 when
    // above threshold[line mod n][column mod n]; two pixels per byte, the first on top.
    std::mt19937 rng(5);
    for (short n = 1; n <= 8; ++n) {
        std::vector<unsigned char> m(static_cast<size_t>(n * n));
        for (auto& v : m) v = static_cast<unsigned char>(rng());
        Image src(24, 71, 7, static_cast<unsigned>(n));
        const auto before = src.lines;
        CDib des;
        CHalftone h;
        ASSERT_EQ(h.SetPattern(m.data(), n), 1);
        ASSERT_EQ(h.Reset(&src.dib, &des), 1);
        ASSERT_EQ(des.GetWidth(), 70);
        ASSERT_EQ(h.Convert(src.lines.data(), 7), des.GetLineByte());
        for (long y = 0; y < 7; ++y)
            for (long x = 0; x < 70; ++x) {
                const unsigned char byte = src.lines[y * des.GetLineByte() + x / 2];
                // An even pixel sits in the high half of its byte, an odd one in the low half. The
                // source width of 71 becomes 70 so that every byte is full.
                const int got = x % 2 == 0 ? byte >> 4 : byte & 0x0F;
                const unsigned char* p = &before[y * src.dib.GetLineByte() + 3 * x];
                const unsigned char t = m[(y % n) * n + x % n];
                // Pixels are stored blue, green, red, so p[2] is the red that counts 4. With a
                // threshold of 100, blue 5, green 150 and red 200 give 4 + 2 + 0 = 6.
                const int want = 4 * (p[2] > t) + 2 * (p[1] > t) + (p[0] > t);
                ASSERT_EQ(got, want) << "side " << n << " line " << y << " pixel " << x;
            }
    }
}

TEST(Halftone, ColourPixelsBecomeThreeBits) {
    // Thresholds 10 255 / 0 254: strict comparison, so a threshold of 255 keeps white at 0.
    const unsigned char user[4] = {10, 255, 0, 254};
    struct Case {
        unsigned char b, g, r;
        unsigned char row0, row1;
    };
    // In the last case red 200 and green 11 pass the threshold 10 on row 0 but blue 5 does not,
    // which makes 6; nothing passes 255, hence 0x60. On row 1 all three pass 0 and none passes
    // 254, hence 0x70.
    const Case cases[] = {
        {255, 255, 255, 0x70, 0x77},
        {0, 0, 255, 0x40, 0x44},
        {0, 0, 0, 0x00, 0x00},
        {5, 11, 200, 0x60, 0x70},
    };
    for (const Case& c : cases) {
        Image src(24, 3, 2, 0);
        for (long line = 0; line < 2; ++line)
            for (long x = 0; x < 3; ++x) {
                unsigned char* p = src.lines.data() + line * src.dib.GetLineByte() + 3 * x;
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
            }
        CDib des;
        CHalftone h;
        ASSERT_EQ(h.SetPattern(user, 2), 1);
        ASSERT_EQ(h.Reset(&src.dib, &des), 1);
        EXPECT_EQ(des.GetNBit(), 4);
        EXPECT_EQ(des.GetWidth(), 2);
        EXPECT_EQ(h.Convert(src.lines.data(), 2), 4);
        EXPECT_EQ(src.lines[0], c.row0);
        // The second result line starts at byte 4, the result's line length, although the source
        // lines are 12 bytes long.
        EXPECT_EQ(src.lines[4], c.row1);
    }

    // Palette sources compare the palette colours of their indices.
    Image pal8(8, 2, 1, 0, 0);
    // The colour table is changed in place before Reset. Index 9 then gives 2 for green and index
    // 255 gives 7 for white, so the byte becomes 0x27.
    pal8.dib.GetRgbQuad()[9] = RGBQUAD{0, 200, 0, 0};  // green
    pal8.lines[0] = 9;
    pal8.lines[1] = 255;  // grey-ramp white
    Image pal4(4, 2, 1, 0, 0);
    pal4.dib.GetRgbQuad()[3] = RGBQUAD{200, 0, 200, 0};  // magenta
    // The byte holds index 3 and then index 15, the white end of the grey ramp. Magenta is 4 + 1 =
    // 5 and white 7, which makes 0x57.
    pal4.lines[0] = 0x3F;
    for (Image* img : {&pal8, &pal4}) {
        CDib des;
        CHalftone h;
        const unsigned char mid[1] = {100};
        ASSERT_EQ(h.SetPattern(mid, 1), 1);
        ASSERT_EQ(h.Reset(&img->dib, &des), 1);
        EXPECT_EQ(des.GetNBit(), 4);
        EXPECT_EQ(h.Convert(img->lines.data(), 1), 4);
        EXPECT_EQ(img->lines[0], img == &pal8 ? 0x27 : 0x57);
    }
}

TEST(Halftone, BlocksContinueTheTiling) {
    for (unsigned short bits : {8, 24}) {
        Image whole(bits, 37, 12, 5), split(bits, 37, 12, 5);
        CDib des1, des2;
        CHalftone a, b;
        ASSERT_EQ(a.SetPattern("Diamond"), 1);
        ASSERT_EQ(b.SetPattern("Diamond"), 1);
        ASSERT_EQ(a.Reset(&whole.dib, &des1), 1);
        ASSERT_EQ(b.Reset(&split.dib, &des2), 1);
        // For 24 bits a source line takes 112 bytes. Its result has 36 pixels in 18 bytes and a
        // line length of 20, so two padding bytes per line stay out of the comparison.
        const long sl = whole.dib.GetLineByte(), dl = des1.GetLineByte(), wb = des1.GetWByte();
        a.Convert(whole.lines.data(), 12);
        // Blocks of 5 and 7 lines, each converted where it lies; the pixel bytes of the
        // results are gathered (the padding of a line is not written).
        std::vector<unsigned char> expect, out;
        for (long i = 0; i < 12; ++i)
            expect.insert(expect.end(), &whole.lines[i * dl], &whole.lines[i * dl] + wb);
        // The row in the matrix carries over from one Convert call to the next. Each block's
        // result begins at the block's own first byte, so the second one starts at 5 * sl and its
        // lines follow dl apart.
        b.Convert(split.lines.data(), 5);
        for (long i = 0; i < 5; ++i) out.insert(out.end(), &split.lines[i * dl], &split.lines[i * dl] + wb);
        b.Convert(split.lines.data() + 5 * sl, 7);
        for (long i = 0; i < 7; ++i)
            out.insert(out.end(), &split.lines[5 * sl + i * dl], &split.lines[5 * sl + i * dl] + wb);
        EXPECT_EQ(out, expect) << bits;

        // A copy continues where the original stands.
        CHalftone c = a;
        // Both images use the same seed, so the whole vectors can be compared, including bytes
        // that Convert does not write.
        Image more(bits, 37, 3, 9), more2(bits, 37, 3, 9);
        a.Convert(more.lines.data(), 3);
        c.Convert(more2.lines.data(), 3);
        EXPECT_EQ(more.lines, more2.lines);
    }
}

TEST(Halftone, UnsupportedSourcesAreLeftAlone) {
    for (unsigned short bits : {1, 16, 32}) {
        Image src(bits, 16, 2, 3);
        const auto before = src.lines;
        CDib des;
        CHalftone h;
        // The cast picks the overload that takes an id; a literal 0 could also be read as a null
        // name.
        ASSERT_EQ(h.SetPattern(static_cast<short>(0)), 1);
        // The result of Reset is left open here. What counts is that Convert returns 0 and changes
        // no byte.
        h.Reset(&src.dib, &des);
        EXPECT_EQ(h.Convert(src.lines.data(), 2), 0) << bits;
        EXPECT_EQ(src.lines, before) << bits;
    }
    Image grey(8, 16, 2, 3);
    const auto before = grey.lines;
    CDib des;
    CHalftone none;
    // An 8-bit source is otherwise fit for conversion, so the refusal below is due to the missing
    // matrix alone.
    none.Reset(&grey.dib, &des);
    EXPECT_EQ(none.Convert(grey.lines.data(), 2), 0) << "no matrix set";
    EXPECT_EQ(grey.lines, before);
}
