// Dark-edge fill: what each depth whitens, how far a side scans, and how many lines a
// dark pixel paints.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lumikit/fillarea.h"

namespace {

constexpr unsigned char kDark = 5, kBright = 200;

// One line of `width` pixels described by a string: '#' dark, '.' bright.
std::string Margins(int width, int left, int right) {
    std::string s(static_cast<size_t>(width), '.');
    for (int i = 0; i < left; ++i) s[static_cast<size_t>(i)] = '#';
    for (int i = 0; i < right; ++i) s[static_cast<size_t>(width - 1 - i)] = '#';
    return s;
}

// The line after filling, read back as a string: '#' still dark, 'w' painted white, '.'
// untouched bright.
std::string Fill(unsigned short bits, const std::string& line) {
    const long width = static_cast<long>(line.size());
    CDib dib;
    EXPECT_EQ(dib.NewPixelBmp(bits, 1, width, 300, 300), 1);
    std::vector<unsigned char> block(static_cast<size_t>(dib.GetLineByte()), 0);
    const int bpp = bits / 8;
    for (long x = 0; x < width; ++x)
        for (int c = 0; c < bpp; ++c)
            block[static_cast<size_t>(bpp * x + c)] = line[x] == '#' ? kDark : kBright;
    CFillArea fill;
    EXPECT_EQ(fill.Reset(&dib, 3, 5, 30), 1);
    EXPECT_EQ(fill.FillDarkEdge(block.data(), 1), 1);
    std::string out;
    for (long x = 0; x < width; ++x) {
        const unsigned char v = block[static_cast<size_t>(bpp * x)];
        out += v == 255 ? 'w' : v == kDark ? '#' : '.';
    }
    return out;
}

std::string Painted(std::string s) {
    for (char& c : s)
        if (c == '#') c = 'w';
    return s;
}

}  // namespace

TEST(FillArea, WhitensTheDarkMarginsOfColourAndGreyLines) {
    const std::string margins = Margins(100, 10, 8);
    // A speck after three bright pixels is out of reach of either side.
    std::string speck = margins;
    speck[13] = '#';
    speck[88] = '#';
    std::string speckExpected = Painted(margins);
    speckExpected[13] = '#';
    speckExpected[88] = '#';
    // Bright pixels inside the left margin: the colour scan starts counting again at every
    // dark pixel and reaches the end of the margin, the grey scan stops after three bright
    // pixels in all and leaves the rest of the margin dark.
    std::string holes = margins;
    holes[2] = holes[4] = holes[6] = '.';
    const std::string holesColour = Painted(holes);
    std::string holesGrey = holesColour;
    holesGrey[7] = holesGrey[8] = holesGrey[9] = '#';

    struct Case {
        const char* what;
        unsigned short bits;
        std::string line, expected;
    };
    const Case cases[] = {
        {"24-bit margins", 24, margins, Painted(margins)},
        {"grey margins", 8, margins, Painted(margins)},
        {"24-bit speck", 24, speck, speckExpected},
        {"grey speck", 8, speck, speckExpected},
        {"24-bit holes", 24, holes, holesColour},
        {"grey holes", 8, holes, holesGrey},
        {"24-bit all dark", 24, std::string(20, '#'), std::string(20, 'w')},
        {"grey all bright", 8, std::string(20, '.'), std::string(20, '.')},
    };
    for (const Case& c : cases) EXPECT_EQ(Fill(c.bits, c.line), c.expected) << c.what;
}

TEST(FillArea, PaintsTheSameColumnOfPrecedingLinesUpToTheDepth) {
    // Three lines, all bright except column 0 of one line. Line 0 of the block is the first.
    struct Case {
        int darkLine;
        short depth;
        std::set<int> painted;  // lines whose column 0 becomes white
    };
    const Case cases[] = {
        {0, 5, {0}},        // the first line of a block has nothing before it
        {2, 5, {0, 1, 2}},  // third line, depth 5: three lines
        {2, 2, {1, 2}},    {1, 1, {1}}, {2, 0, {}},
    };
    for (const Case& c : cases) {
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(24, 3, 8, 300, 300), 1);
        const long stride = dib.GetLineByte();
        std::vector<unsigned char> block(static_cast<size_t>(3 * stride), kBright);
        for (int c3 = 0; c3 < 3; ++c3) block[static_cast<size_t>(c.darkLine * stride + c3)] = kDark;
        CFillArea fill;
        ASSERT_EQ(fill.Reset(&dib, 3, c.depth, 30), 1);
        ASSERT_EQ(fill.FillDarkEdge(block.data(), 3), 1);
        for (int y = 0; y < 3; ++y) {
            const unsigned char v = block[static_cast<size_t>(y * stride)];
            const unsigned char want = c.painted.count(y) ? 255 : (y == c.darkLine ? kDark : kBright);
            EXPECT_EQ(v, want) << "dark line " << c.darkLine << " depth " << c.depth << " line " << y;
            EXPECT_EQ(block[static_cast<size_t>(y * stride + 3)], kBright) << "column 1 untouched";
        }
    }
}

TEST(FillArea, OneBitLinesFromBothEnds) {
    struct Case {
        const char* what;
        long width;
        std::vector<unsigned char> line, expected;
    };
    const Case cases[] = {
        // 0 is dark: six dark bits at each end become 1.
        {"margins", 24, {0x03, 0xFF, 0xC0}, {0xFF, 0xFF, 0xFF}},
        // A dark bit after three bright ones (bits 6, 7, 8) stays; so does one on the right.
        {"specks", 24, {0x03, 0xEF, 0xC0}, {0xFF, 0xEF, 0xFF}},
        // The right side starts at the last bit of the last byte, padding bits included.
        {"padding", 20, {0x0F, 0xFF, 0xF0}, {0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(1, 2, c.width, 300, 300), 1);
        std::vector<unsigned char> block(static_cast<size_t>(2 * dib.GetLineByte()), 0x55);
        std::copy(c.line.begin(), c.line.end(), block.begin() + dib.GetLineByte());
        CFillArea fill;
        ASSERT_EQ(fill.Reset(&dib, 3, 5, 30), 1);
        // Only the second line of the block: the first keeps its pattern (no depth for 1-bit).
        ASSERT_EQ(fill.FillDarkEdge(block.data() + dib.GetLineByte(), 1), 1);
        EXPECT_EQ(std::vector<unsigned char>(block.begin() + dib.GetLineByte(),
                                             block.begin() + dib.GetLineByte() + 3),
                  c.expected)
            << c.what;
        EXPECT_EQ(block[0], 0x55);
    }
}

TEST(FillArea, RefusesOtherImages) {
    RGBQUAD colours[256] = {};
    colours[1] = RGBQUAD{0, 0, 255, 0};
    CDib paletted, nibble, deep, none;
    ASSERT_EQ(paletted.NewPixelBmp(8, 1, 8, 300, 300, colours), 1);
    ASSERT_EQ(nibble.NewPixelBmp(4, 1, 8, 300, 300), 1);
    ASSERT_EQ(deep.NewPixelBmp(32, 1, 8, 300, 300), 1);
    for (CDib* dib : {&paletted, &nibble, &deep, &none}) {
        std::vector<unsigned char> block(64, 0);
        CFillArea fill;
        ASSERT_EQ(fill.Reset(dib, 3, 5, 30), 1);
        EXPECT_EQ(fill.FillDarkEdge(block.data(), 1), 0);
        EXPECT_EQ(block, std::vector<unsigned char>(64, 0));
    }
    CFillArea fresh;
    unsigned char line[4] = {};
    EXPECT_EQ(fresh.FillDarkEdge(line, 1), 0) << "no image";
}
