// Tone tables: the gamma formula's values, composition, application by channel and depth,
// and tone files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lumikit/tone.h"

namespace {

// Copies the 256 entries, so the result stays valid and comparable after the filter changes.
std::vector<unsigned char> Table(CToneFilter& f) {
    return std::vector<unsigned char>(f.GetTable(), f.GetTable() + 256);
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lk_tone_XXXXXX").string();
        // mkdtemp writes the unique name over the X characters in pattern itself and returns a
        // pointer to it; path_ takes a copy because pattern ends with the constructor.
        path_ = mkdtemp(pattern.data());
    }
    // Removes the directory with all files in it, so files opened there should be declared after
    // the TempDir: they are then destroyed, and closed, before it.
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string File(const char* name) const { return (std::filesystem::path(path_) / name).string(); }

private:
    std::string path_;
};

}  // namespace

TEST(GammaFilter, TableValues) {
    struct Case {
        short br, co, hi, ga, sh;
        std::vector<std::pair<int, int>> levels;  // input level -> output level
    };
    // The expected values follow from taking the level as i / 256, adjusting it, limiting it to 0
    // ... 1 and truncating 255 times the result. Adding 0.1 to level 100 gives 0.490625 * 255 =
    // 125.1, so 125; the square root for level 64 gives 0.5 * 255 = 127.5, so 127. Rounding to
    // nearest or dividing by 255 would break several of these pairs.
    const Case cases[] = {
        {10, 0, 0, 0, 0, {{0, 25}, {100, 125}, {230, 254}, {255, 255}}},
        {0, 100, 0, 0, 0, {{0, 0}, {127, 0}, {128, 127}, {129, 255}, {255, 255}}},
        {0, -100, 0, 0, 0, {{0, 127}, {128, 127}, {255, 127}}},
        {0, 0, 0, 10, 0, {{0, 0}, {64, 127}, {255, 254}}},   // g = 2: square root
        {0, 0, 0, -10, 0, {{0, 0}, {128, 63}, {255, 253}}},  // g = 0.5: square
        {0, 0, 50, 0, 0, {{64, 127}, {128, 255}}},           // white point down to 0.5
        {0, 0, -50, 0, 0, {{128, 63}, {255, 127}}},          // output white lowered to 0.5
        {0, 0, 0, 0, -50, {{64, 0}, {128, 0}, {192, 127}}},  // black point up to 0.5
        {0, 0, 0, 0, 50, {{0, 127}, {128, 191}}},            // output black raised to 0.5
    };
    for (const Case& c : cases) {
        CGammaFilter f(c.br, c.co, c.hi, c.ga, c.sh);
        EXPECT_EQ(f.IsDefault(), 0);
        for (auto [in, out] : c.levels)
            EXPECT_EQ(f[static_cast<unsigned char>(in)], out)
                << "adjust " << c.br << "," << c.co << "," << c.hi << "," << c.ga << "," << c.sh << " level "
                << in;
    }
}

TEST(GammaFilter, AllZeroIsIdentityAndLeavesDataAlone) {
    CGammaFilter f;
    // The scaling by i / 256 would turn level 1 into 0.996 and so into 0. Without adjustments each
    // level must come out exactly, so this case cannot go through that formula.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(f[static_cast<unsigned char>(i)], i);
    EXPECT_EQ(f.IsDefault(), 1);
    f.SetToneAdjust(0, 0, 0, 0, 0);
    f[10] = 99;  // the adjustments, not the table, decide
    EXPECT_EQ(f.IsDefault(), 1);
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(8, 1, 4, 300, 300), 1);
    ASSERT_EQ(f.Reset(&dib), 1);
    unsigned char line[4] = {10, 10, 10, 10};
    // Entry 10 now holds 99, yet the line keeps its 10: Convert goes by IsDefault and does not
    // apply the table at all.
    EXPECT_EQ(f.Convert(line, 1), 1);
    EXPECT_EQ(line[0], 10);

    // A table for 10-bit input has 1024 entries but still 8-bit output: 4 / 4 = 1 and 1023 / 4 =
    // 255.
    unsigned char t10[1024];
    CGammaFilter::CalcTable(t10, 10, 0, 0, 0, 0, 0);
    EXPECT_EQ(t10[1023], 255);
    EXPECT_EQ(t10[4], 1) << "a 10-bit identity drops two bits";
    short a, b, c, d, e;
    // Five different values, so that two adjustments swapped on the way in or out are noticed.
    CGammaFilter g(1, 2, 3, 4, 5);
    g.GetToneAdjust(a, b, c, d, e);
    EXPECT_EQ((std::vector<short>{a, b, c, d, e}), (std::vector<short>{1, 2, 3, 4, 5}));
}

TEST(ToneFilter, TableOperations) {
    CToneFilter f;
    EXPECT_EQ(f.IsDefault(), 1);
    f.InvertTable();
    EXPECT_EQ(f[0], 255);
    EXPECT_EQ(f[200], 55);
    EXPECT_EQ(f.IsDefault(), 0);

    // Inversion mirrors the table, it does not invert its values.
    f.ThresholdTable(100);
    EXPECT_EQ(f[99], 0);
    EXPECT_EQ(f[100], 255);
    // Entry i takes the old entry 255 - i: 155 gets the 255 of level 100, and 156 the 0 of level
    // 99. Entry 0 would be 255 under either kind of inversion, so only the other two tell them
    // apart.
    f.InvertTable();
    EXPECT_EQ(f[0], 255);
    EXPECT_EQ(f[155], 255);
    EXPECT_EQ(f[156], 0);

    f.ThresholdTable(0);
    EXPECT_EQ(Table(f), std::vector<unsigned char>(256, 255));
    // The threshold level itself turns white, so even the highest threshold leaves one white
    // entry, while 0 leaves no black one.
    f.ThresholdTable(255);
    EXPECT_EQ(f[254], 0);
    EXPECT_EQ(f[255], 255);

    // Composition: this table first, then the other.
    CGammaFilter bright(10, 0, 0, 0, 0);
    CToneFilter inv;
    inv.InvertTable();
    CToneFilter chain = inv;
    // The order is visible at level 0: inverting first gives bright[255] = 255, brightening first
    // would give 255 - 25 = 230.
    chain.Append(bright);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(chain[static_cast<unsigned char>(i)], bright[static_cast<unsigned char>(255 - i)]) << i;
}

TEST(ToneFilter, ResetAcceptsGreyAndColourImages) {
    struct Case {
        unsigned short bits;
        bool grey;
        int accepted;
    };
    // Reset looks only at depth and palette. 16 bits pass here although Convert later refuses to
    // change them, so an accepted Reset does not promise a conversion.
    const Case cases[] = {{1, true, 0},  {4, true, 0},  {8, true, 1}, {8, false, 0},
                          {16, true, 1}, {24, true, 1}, {32, true, 1}};
    for (const Case& c : cases) {
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(c.bits, 2, 4, 300, 300), 1);
        // A single bit of red in a single entry is enough to make the palette count as coloured.
        if (!c.grey) dib.GetRgbQuad()[7].rgbRed ^= 1;
        CToneFilter f;
        EXPECT_EQ(f.Reset(&dib), c.accepted) << c.bits << (c.grey ? " grey" : " colour");
    }
}

TEST(ToneFilter, ConvertByDepthAndChannel) {
    CToneFilter inv;
    inv.InvertTable();
    // Pixel bytes lie blue, green, red, so channel 1 changes the third byte, 2 the second and 3
    // the first. Channel 0 changes every byte, at 32 bits the fourth one as well. An 8-bit image
    // has one channel and ignores the setting.
    struct Case {
        unsigned short bits;
        short channel;
        int result;
        std::vector<unsigned char> expect;  // first line, pixel bytes then padding
    };
    // Two pixels per line; bytes 1..8 (or 1..6) then padding 0xEE.
    const Case cases[] = {
        {24, 0, 1, {254, 253, 252, 251, 250, 249, 0xEE, 0xEE}},
        {24, 1, 1, {1, 2, 252, 4, 5, 249, 0xEE, 0xEE}},
        {24, 2, 1, {1, 253, 3, 4, 250, 6, 0xEE, 0xEE}},
        {24, 3, 1, {254, 2, 3, 251, 5, 6, 0xEE, 0xEE}},
        {24, 4, 0, {1, 2, 3, 4, 5, 6, 0xEE, 0xEE}},
        {24, -1, 1, {1, 2, 3, 4, 5, 6, 0xEE, 0xEE}},
        {32, 0, 1, {254, 253, 252, 251, 250, 249, 248, 247}},
        {32, 1, 1, {1, 2, 252, 4, 5, 6, 248, 8}},
        {8, 3, 1, {254, 253, 0xEE, 0xEE}},
        {16, 0, 0, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(c.bits, 2, 2, 300, 300), 1);
        const long wb = dib.GetWByte(), lb = dib.GetLineByte();
        std::vector<unsigned char> lines(static_cast<size_t>(2 * lb), 0xEE);
        for (long line = 0; line < 2; ++line)
            for (long i = 0; i < wb; ++i) lines[line * lb + i] = static_cast<unsigned char>(i + 1);
        // A fresh copy for each case keeps the channel set here from reaching the next one.
        CToneFilter f = inv;
        f.SetChannel(c.channel);
        ASSERT_EQ(f.Reset(&dib), 1);
        EXPECT_EQ(f.Convert(lines.data(), 2), c.result) << c.bits << " channel " << c.channel;
        EXPECT_EQ(std::vector<unsigned char>(lines.begin(), lines.begin() + lb), c.expect)
            << c.bits << " channel " << c.channel;
        // Both lines start out the same, so a wrong step from line to line shows up here.
        EXPECT_EQ(std::vector<unsigned char>(lines.begin() + lb, lines.end()), c.expect) << "second line";
    }
}

TEST(ToneFilter, EveryByteOfLongLinesGoesThroughTheTable) {
    // Any table, all 256 levels, line lengths that end anywhere within a run of bytes.
    CToneFilter f;
    unsigned char table[256];
    // 167 is odd, so modulo 256 the entries are all different (31, 198, 109, ...) and a byte
    // looked up under the wrong level cannot give the right result by chance.
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i * 167 + 31);
    f.SetTable(table);
    unsigned seed = 5;
    for (unsigned short bits : {8, 24}) {
        // At 8 bits the widths lie just below, at and above 64 bytes; at 24 bits, 21 pixels make
        // 63 bytes.
        for (long width : {1L, 21L, 63L, 64L, 65L, 301L}) {
            CDib dib;
            ASSERT_EQ(dib.NewPixelBmp(bits, 3, width, 300, 300), 1);
            const long wb = dib.GetWByte(), lb = dib.GetLineByte();
            std::vector<unsigned char> lines(static_cast<size_t>(3 * lb));
            // The low byte of this generator runs through all 256 levels before it repeats, so a
            // buffer of 256 bytes or more holds each level.
            for (unsigned char& b : lines) b = static_cast<unsigned char>(seed = seed * 1103515245u + 12345u);
            const std::vector<unsigned char> before = lines;
            ASSERT_EQ(f.Reset(&dib), 1);
            ASSERT_EQ(f.Convert(lines.data(), 3), 1);
            for (long i = 0; i < 3 * lb; ++i) {
                // Padding was filled from the same generator and must come back unchanged.
                const bool pixel = i % lb < wb;
                ASSERT_EQ(lines[i], pixel ? table[before[i]] : before[i])
                    << bits << "-bit width " << width << " byte " << i;
            }
        }
    }
}

TEST(ToneFilter, ToneFiles) {
    TempDir dir;
    CToneFilter saved;
    saved.InvertTable();
    {
        // The inner block ends the life of out, so the file is finished before its size is taken
        // and it is opened again.
        CFile out(dir.File("tone.bin").c_str(), CFile::modeCreate | CFile::modeWrite);
        ASSERT_TRUE(out.IsOpen());
        EXPECT_EQ(saved.Write(out), 1);
    }
    // The file is the bare table, one byte per level with no header.
    EXPECT_EQ(std::filesystem::file_size(dir.File("tone.bin")), 256u);
    {
        CFile in(dir.File("tone.bin").c_str(), CFile::modeRead);
        CToneFilter loaded;
        EXPECT_EQ(loaded.Read(in), 256u);
        EXPECT_EQ(Table(loaded), Table(saved));
    }
    // A short file fills the table's start and leaves the rest as it was.
    {
        CFile out(dir.File("short.bin").c_str(), CFile::modeCreate | CFile::modeWrite);
        std::vector<unsigned char> bytes(100, 7);
        ASSERT_TRUE(out.Write(bytes.data(), 100));
    }
    CFile in(dir.File("short.bin").c_str(), CFile::modeRead);
    CToneFilter f;
    // A short file is not refused. Only the returned count tells, so a caller that needs a whole
    // table has to compare it with 256; entries from 100 on still hold the identity of a new
    // filter.
    EXPECT_EQ(f.Read(in), 100u);
    EXPECT_EQ(f[0], 7);
    EXPECT_EQ(f[99], 7);
    EXPECT_EQ(f[100], 100);
    EXPECT_EQ(f[255], 255);
}
