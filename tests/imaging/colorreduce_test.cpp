// Colour reduction: the grey rules, thresholds, depths, width rounding, palettes and the
// refusal of sources a mode cannot read.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumikit/colorreduce.h"

namespace {

// A block of `lines` lines of `dib`, every pixel the same bytes.
std::vector<unsigned char> Block(const CDib& dib, long lines, std::vector<unsigned char> pixel) {
    std::vector<unsigned char> block(static_cast<size_t>(lines * dib.GetLineByte()), 0);
    for (long y = 0; y < lines; ++y)
        for (long x = 0; x < dib.GetWidth(); ++x)
            memcpy(&block[y * dib.GetLineByte() + x * pixel.size()], pixel.data(), pixel.size());
    return block;
}

void SetPixel(std::vector<unsigned char>& block, const CDib& dib, long y, long x,
              std::vector<unsigned char> pixel) {
    memcpy(&block[y * dib.GetLineByte() + x * pixel.size()], pixel.data(), pixel.size());
}

}  // namespace

TEST(ColorReduce, GreyValueByChannel) {
    struct Case {
        std::vector<unsigned char> pixel;  // as stored: blue, green, red (or a 16-bit word)
        short bits, channel;
        int grey;
    };
    const Case cases[] = {
        {{50, 100, 200}, 24, 0, 117},  // 117.166...
        {{50, 100, 200}, 24, 1, 200}, {{50, 100, 200}, 24, 2, 100},
        {{50, 100, 200}, 24, 3, 50},  {{50, 100, 200}, 24, -2, 116},  // 350 / 3
        {{50, 100, 200}, 24, 5, 0},   {{50, 100, 200}, 24, -1, 0},
        {{90, 90, 90}, 24, 0, 90},  // no loss on grey
        {{90, 90, 90}, 24, -2, 90},   {{255, 255, 255}, 32, 0, 255},
        {{0xFF, 0x7F}, 16, 0, 31},  // 0x7FFF: 31 in each channel, unscaled
        {{0x1F, 0x00}, 16, 3, 31},  // blue in bits 0-4
        {{0xE0, 0x03}, 16, 2, 31},  // green in bits 5-9
        {{0x00, 0x80}, 16, 1, 32},  // red is everything from bit 10
        {{50, 100, 200}, 1, 0, 0},  // no colour in a 1-bit pixel
    };
    for (const Case& c : cases)
        EXPECT_EQ(CColorReduce::GetGray(c.pixel.data(), c.bits, c.channel), c.grey)
            << "bits " << c.bits << " channel " << c.channel;

    unsigned char r = 7, g = 7, b = 7;
    const unsigned char word[2] = {0xFF, 0x7F};
    CColorReduce::GetRGB(word, 16, &r, &g, &b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{31, 31, 31}));
    r = g = b = 7;
    CColorReduce::GetRGB(word, 1, &r, &g, &b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{7, 7, 7})) << "other depths store nothing";
}

TEST(ColorReduce, OneBitThresholdAndWidthRounding) {
    // 1003 pixels of (200, 100, 50): luminance 117. Threshold 117 makes them black, 116
    // white; the destination is 1000 pixels wide and the last three pixels are dropped.
    struct Case {
        short threshold;
        unsigned char expected;
    };
    for (const Case& c : {Case{117, 0x00}, Case{116, 0xFF}, Case{-1, 0xFF}}) {
        CDib src, des;
        ASSERT_EQ(src.NewPixelBmp(24, 2, 1003, 300, 300), 1);
        CColorReduce reduce;
        ASSERT_EQ(reduce.Reset4Gray1(&src, &des, 0, c.threshold), 1);
        EXPECT_EQ(des.GetWidth(), 1000);
        EXPECT_EQ(des.GetNBit(), 1);
        EXPECT_EQ(des.GetHeight(), 2);
        auto block = Block(src, 2, {50, 100, 200});
        // The dropped pixels are black; they must not reach the output of either threshold.
        for (long y = 0; y < 2; ++y)
            for (long x = 1000; x < 1003; ++x) SetPixel(block, src, y, x, {0, 0, 0});
        ASSERT_EQ(reduce.Convert(block.data(), 2), 1);
        for (long y = 0; y < 2; ++y)
            for (long i = 0; i < 125; ++i)
                ASSERT_EQ(block[y * des.GetLineByte() + i], c.expected) << "line " << y << " byte " << i;
    }
    CDib src, des;
    ASSERT_EQ(src.NewPixelBmp(24, 1, 1000, 300, 300), 1);
    CColorReduce reduce;
    ASSERT_EQ(reduce.Reset4Gray1(&src, &des, 0, 128), 1);
    EXPECT_EQ(des.GetWidth(), 1000);
}

TEST(ColorReduce, OneBitPacksMostSignificantFirst) {
    // Pixel k white for k in {0, 3, 9, 15}, across 16-bit, 32-bit and 8-bit palette sources.
    const std::vector<long> white = {0, 3, 9, 15};
    struct Source {
        unsigned short bits;
        std::vector<unsigned char> dark, bright;
    };
    const Source sources[] = {
        {16, {0x00, 0x00}, {0xFF, 0x7F}}, {32, {0, 0, 0, 0}, {255, 255, 255, 0}}, {8, {0}, {255}}};
    for (const Source& s : sources) {
        CDib src, des;
        ASSERT_EQ(src.NewPixelBmp(s.bits, 1, 16, 300, 300), 1);
        auto block = Block(src, 1, s.dark);
        for (long x : white) SetPixel(block, src, 0, x, s.bright);
        CColorReduce reduce;
        ASSERT_EQ(reduce.Reset4Gray1(&src, &des, 0, 20), 1);
        ASSERT_EQ(reduce.Convert(block.data(), 1), 1);
        EXPECT_EQ(block[0], 0x90) << s.bits << " bits";  // 1001 0000
        EXPECT_EQ(block[1], 0x41) << s.bits << " bits";  // 0100 0001
    }
}

TEST(ColorReduce, FourBitSourceToOneBit) {
    // Palette: entry 0 black, entry 1 white, entry 2 mid red (luminance 45).
    RGBQUAD pal[16] = {};
    pal[1] = RGBQUAD{255, 255, 255, 0};
    pal[2] = RGBQUAD{0, 0, 255, 0};
    CDib src, des;
    ASSERT_EQ(src.NewPixelBmp(4, 2, 12, 300, 300, pal), 1);
    std::vector<unsigned char> block(static_cast<size_t>(2 * src.GetLineByte()), 0);
    // Line 1: pixels 1 0 2 2 | 1 1 0 1 | 1 1 1 1 (the last four are past the 8-pixel width)
    unsigned char* line1 = block.data() + src.GetLineByte();
    line1[0] = 0x10, line1[1] = 0x22, line1[2] = 0x11, line1[3] = 0x01, line1[4] = 0x11, line1[5] = 0x11;
    CColorReduce reduce;
    ASSERT_EQ(reduce.Reset4Gray1(&src, &des, 0, 40), 1);
    EXPECT_EQ(des.GetWidth(), 8);
    ASSERT_EQ(reduce.Convert(block.data(), 2), 1);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[des.GetLineByte()], 0xBD);  // 1 0 1 1 1 1 0 1
    ASSERT_EQ(reduce.Reset4Gray1(&src, &des, 0, 45), 1);
    line1[0] = 0x10, line1[1] = 0x22, line1[2] = 0x11, line1[3] = 0x01;
    ASSERT_EQ(reduce.Convert(line1, 1), 1);
    EXPECT_EQ(line1[0], 0x8D) << "red at luminance 45 is not above 45";
}

TEST(ColorReduce, EightBitGrey) {
    // 24-bit source by the luminance rule; same width, grey-ramp destination.
    CDib src, des;
    ASSERT_EQ(src.NewPixelBmp(24, 2, 5, 200, 200), 1);
    auto block = Block(src, 2, {50, 100, 200});
    SetPixel(block, src, 1, 4, {90, 90, 90});
    CColorReduce reduce;
    ASSERT_EQ(reduce.Reset4Gray8(&src, &des, 0), 1);
    EXPECT_EQ(des.GetNBit(), 8);
    EXPECT_EQ(des.GetWidth(), 5);
    EXPECT_EQ(des.IsGray8(), 1);
    unsigned short dpi = 0, ydpi = 0;
    des.GetDPI(&dpi, &ydpi);
    EXPECT_EQ(dpi, 200);
    ASSERT_EQ(reduce.Convert(block.data(), 2), 1);
    const long stride = des.GetLineByte();
    EXPECT_EQ((std::vector<int>(block.begin(), block.begin() + 5)), (std::vector<int>(5, 117)));
    EXPECT_EQ((std::vector<int>(block.begin() + stride, block.begin() + stride + 5)),
              (std::vector<int>{117, 117, 117, 117, 90}));

    // A new object with a null palette converts to the luminance grey image as well.
    CColorReduce fresh;
    auto again = Block(src, 1, {50, 100, 200});
    ASSERT_EQ(fresh.Reset4RGB8(&src, &des, nullptr), 1);
    ASSERT_EQ(fresh.Convert(again.data(), 1), 1);
    EXPECT_EQ(again[0], 117);
    EXPECT_EQ(des.IsGray8(), 1);

    // An 8-bit grey source is left untouched; a colour palette source goes through its colours.
    CDib grey;
    ASSERT_EQ(grey.NewPixelBmp(8, 1, 4, 300, 300), 1);
    unsigned char pixels[4] = {1, 2, 3, 250};
    ASSERT_EQ(reduce.Reset4Gray8(&grey, &des, 3), 1);
    ASSERT_EQ(reduce.Convert(pixels, 1), 1);
    EXPECT_EQ((std::vector<int>(pixels, pixels + 4)), (std::vector<int>{1, 2, 3, 250}));
    RGBQUAD colours[256] = {};
    colours[1] = RGBQUAD{50, 100, 200, 0};
    CDib paletted;
    ASSERT_EQ(paletted.NewPixelBmp(8, 1, 4, 300, 300, colours), 1);
    ASSERT_EQ(reduce.Reset4Gray8(&paletted, &des, 0), 1);
    unsigned char idx[4] = {1, 0, 1, 0};
    ASSERT_EQ(reduce.Convert(idx, 1), 1);
    EXPECT_EQ((std::vector<int>(idx, idx + 4)), (std::vector<int>{117, 0, 117, 0}));
    // A null palette after a grey source: the grey shortcut belongs to that source only.
    ASSERT_EQ(reduce.Reset4Gray8(&grey, &des, 0), 1);
    ASSERT_EQ(reduce.Reset4RGB8(&src, &des, nullptr), 1);
    auto colour = Block(src, 1, {50, 100, 200});
    ASSERT_EQ(reduce.Convert(colour.data(), 1), 1);
    EXPECT_EQ(colour[0], 117);
}

TEST(ColorReduce, NearestPaletteColour) {
    RGBQUAD pal[256] = {};
    for (int i = 0; i < 256; ++i) pal[i] = RGBQUAD{255, 255, 255, 0};
    pal[0] = RGBQUAD{0, 0, 0, 0};
    pal[1] = RGBQUAD{0, 0, 250, 0};  // red
    pal[2] = RGBQUAD{0, 250, 0, 0};  // green
    pal[3] = RGBQUAD{250, 0, 0, 0};  // blue
    CDib src, des;
    ASSERT_EQ(src.NewPixelBmp(24, 2, 5, 300, 300), 1);
    auto block = Block(src, 2, {10, 10, 10});
    SetPixel(block, src, 0, 1, {0, 0, 200});    // reddish
    SetPixel(block, src, 0, 2, {20, 220, 30});  // greenish
    SetPixel(block, src, 1, 3, {240, 10, 10});  // bluish
    SetPixel(block, src, 1, 4, {250, 250, 250});

    CColorReduce reduce;
    ASSERT_EQ(reduce.Reset4RGB8(&src, &des, pal), 1);
    EXPECT_EQ(des.GetNBit(), 8);
    EXPECT_EQ(des.GetRgbQuad()[1].rgbRed, 250);
    std::vector<unsigned char> b8 = block;
    ASSERT_EQ(reduce.Convert(b8.data(), 2), 1);
    const long s8 = des.GetLineByte();
    EXPECT_EQ((std::vector<int>(b8.begin(), b8.begin() + 5)), (std::vector<int>{0, 1, 2, 0, 0}));
    EXPECT_EQ((std::vector<int>(b8.begin() + s8, b8.begin() + s8 + 5)), (std::vector<int>{0, 0, 0, 3, 4}));

    // 16 colours: two indexes a byte, the first in the high nibble; odd width drops the last.
    ASSERT_EQ(reduce.Reset4RGB4(&src, &des, pal), 1);
    EXPECT_EQ(des.GetNBit(), 4);
    EXPECT_EQ(des.GetWidth(), 4);
    std::vector<unsigned char> b4 = block;
    ASSERT_EQ(reduce.Convert(b4.data(), 2), 1);
    const long s4 = des.GetLineByte();
    EXPECT_EQ(b4[0], 0x01);
    EXPECT_EQ(b4[1], 0x20);
    EXPECT_EQ(b4[s4], 0x00);
    EXPECT_EQ(b4[s4 + 1], 0x03);

    // The inverse table answers the nearest entry for every grid colour.
    ASSERT_EQ(reduce.BuildIndexTable(pal), 1);
    const unsigned char* inv = reduce.GetIndexTable();
    ASSERT_NE(inv, nullptr);
    EXPECT_EQ(inv[(31 << 11) | (0 << 5) | 0], 1);  // (252, 2, 4): red
    EXPECT_EQ(inv[(0 << 11) | (63 << 5) | 0], 2);  // (4, 254, 4): green
    EXPECT_EQ(inv[(0 << 11) | (0 << 5) | 31], 3);  // (4, 2, 252): blue
    EXPECT_EQ(inv[0], 0);
    CColorReduce copy = reduce;
    ASSERT_NE(copy.GetIndexTable(), inv);
    EXPECT_EQ(memcmp(copy.GetIndexTable(), inv, CColorReduce::kIndexTableSize), 0);
    EXPECT_EQ(reduce.BuildIndexTable(nullptr), 0);
}

TEST(ColorReduce, RefusedSourcesLeaveTheObjectAsItWas) {
    CColorReduce reduce;
    unsigned char line[16] = {};
    EXPECT_EQ(reduce.Convert(line, 1), 0) << "no reset yet";

    CDib good, des;
    ASSERT_EQ(good.NewPixelBmp(24, 1, 8, 300, 300), 1);
    ASSERT_EQ(reduce.Reset4Gray1(&good, &des, 0, 100), 1);

    CDib bilevel, nibble, empty, other;
    ASSERT_EQ(bilevel.NewPixelBmp(1, 1, 8, 300, 300), 1);
    ASSERT_EQ(nibble.NewPixelBmp(4, 1, 8, 300, 300), 1);
    RGBQUAD pal[256] = {};
    struct Case {
        const char* what;
        int result;
    };
    const Case cases[] = {
        {"1-bit to 1-bit", reduce.Reset4Gray1(&bilevel, &other, 0, 100)},
        {"1-bit to grey", reduce.Reset4Gray8(&bilevel, &other, 0)},
        {"4-bit to grey", reduce.Reset4Gray8(&nibble, &other, 0)},
        {"4-bit to 16 colours", reduce.Reset4RGB4(&nibble, &other, pal)},
        {"4-bit to 256 colours", reduce.Reset4RGB8(&nibble, &other, pal)},
        {"no image", reduce.Reset4Gray8(&empty, &other, 0)},
        {"no source", reduce.Reset4Gray8(nullptr, &other, 0)},
        {"no destination", reduce.Reset4Gray8(&good, nullptr, 0)},
        {"destination is the source", reduce.Reset4Gray8(&good, &good, 0)},
        {"no 16 colours", reduce.Reset4RGB4(&good, &other, nullptr)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.what;
    EXPECT_EQ(other.GetInfoHeader(), nullptr) << "a refused reset creates no destination";
    EXPECT_EQ(good.GetNBit(), 24);

    // Still set up for the 24-bit source at threshold 100.
    auto block = Block(good, 1, {50, 100, 200});
    ASSERT_EQ(reduce.Convert(block.data(), 1), 1);
    EXPECT_EQ(block[0], 0xFF);
    CColorReduce copy(reduce);
    auto block2 = Block(good, 1, {10, 10, 10});
    ASSERT_EQ(copy.Convert(block2.data(), 1), 1);
    EXPECT_EQ(block2[0], 0x00);
}
