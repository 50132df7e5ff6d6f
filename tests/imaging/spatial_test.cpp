// Spatial filter: the masks and names, the filter's exact values at block and line ends,
// colour channels, user masks and refused images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lumikit/spatial.h"

namespace {

// Filters the given grey lines (all the same width) as one block with the given mask.
std::vector<std::vector<int>> FilterGrey(const char* mask, const std::vector<std::vector<int>>& rows) {
    // The first row sets the width for the whole image, so rows must not be empty and no row may
    // be shorter than the first.
    const long w = static_cast<long>(rows[0].size());
    const long h = static_cast<long>(rows.size());
    CDib dib;
    EXPECT_EQ(dib.NewPixelBmp(8, h, w, 300, 300), 1);
    const long lb = dib.GetLineByte();
    // Bytes past w in a line keep this 0xEE unless the filter writes there, which the check at the
    // end of the function relies on.
    std::vector<unsigned char> lines(static_cast<size_t>(h * lb), 0xEE);
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x) lines[y * lb + x] = static_cast<unsigned char>(rows[y][x]);
    CSpatialFilter f;
    EXPECT_EQ(f.SetMask(mask), 1);
    EXPECT_EQ(f.Reset(&dib), 1);
    // A Convert that filters returns the line length in bytes. 1 means nothing was to be done and
    // 0 that the image was turned down, as the None and refusal cases below show.
    EXPECT_EQ(f.Convert(lines.data(), h), lb);
    std::vector<std::vector<int>> out(h, std::vector<int>(w));
    for (long y = 0; y < h; ++y) {
        for (long x = 0; x < w; ++x) out[y][x] = lines[y * lb + x];
        for (long x = w; x < lb; ++x) EXPECT_EQ(lines[y * lb + x], 0xEE) << "padding untouched";
    }
    return out;
}

using Rows = std::vector<std::vector<int>>;

}  // namespace

TEST(SpatialFilter, MaskTablesAndNames) {
    // EnumMasks stores the names one behind the other, each with its NUL, and one more NUL as end
    // mark: 5 + 8 + 5 + 6 + 13 + 9 + 1 = 47 bytes, so 48 are enough. With a null list it only
    // returns the count.
    char list[48];
    EXPECT_EQ(CSpatialFilter::EnumMasks(nullptr), 6);
    EXPECT_EQ(CSpatialFilter::EnumMasks(list), 6);
    const char* names[] = {"None", "Average", "Blur", "Sharp", "Edge Enhance", "DeScreen"};
    const long divisors[] = {0, 12, 9, 1, 1, 14};
    const long centres[] = {0, 4, 1, 5, 9, 2};
    const char* p = list;
    for (short id = 0; id < 6; ++id) {
        EXPECT_STREQ(p, names[id]);
        p += std::strlen(p) + 1;
        // No case expects -1, so a size or divisor that LoadMask fails to store is noticed.
        long m[64] = {}, d = -1;
        short n = -1;
        ASSERT_EQ(CSpatialFilter::LoadMask(id, m, &n, &d), 1);
        EXPECT_EQ(n, id == 0 ? 0 : 3);
        EXPECT_EQ(d, divisors[id]);
        EXPECT_EQ(m[4], centres[id]) << names[id];
    }
    EXPECT_EQ(*p, '\0');
    // The lookup ignores case but wants the whole name: the mere beginning "Edge" is not found.
    EXPECT_EQ(CSpatialFilter::GetMaskID("edge enhance"), 4);
    EXPECT_EQ(CSpatialFilter::GetMaskID("Edge"), -1);
    long m[64], d;
    short n;
    EXPECT_EQ(CSpatialFilter::LoadMask(6, m, &n, &d), 0);
    EXPECT_EQ(CSpatialFilter::LoadMask("descreen", m, &n, &d), 1);
    EXPECT_EQ(m[0], 2);

    // Id 6 stands for a mask given by the caller. It has an empty name and no coefficients to
    // load; ids outside 0 ... 6 are refused and leave the buffer as it was.
    char name[32] = "x";
    EXPECT_EQ(CSpatialFilter::GetMaskName(6, name), 1);
    EXPECT_STREQ(name, "");
    std::strcpy(name, "kept");
    EXPECT_EQ(CSpatialFilter::GetMaskName(7, name), 0);
    EXPECT_EQ(CSpatialFilter::GetMaskName(-1, name), 0);
    EXPECT_STREQ(name, "kept");

    CSpatialFilter f;
    EXPECT_EQ(f.GetMaskID(), 0);
    EXPECT_EQ(f.SetMask(static_cast<short>(6)), 0) << "the user-defined id has no built-in mask";
    EXPECT_EQ(f.SetMask("Blur"), 1);
    EXPECT_EQ(f.SetMask("Fuzzy"), 0);
    EXPECT_EQ(f.GetMaskID(), 2) << "a refused name keeps the mask";
    EXPECT_EQ(f.GetMaskName(name), 1);
    EXPECT_STREQ(name, "Blur");
}

TEST(SpatialFilter, BuiltInMaskValues) {
    struct Case {
        const char* mask;
        Rows in, out;
    };
    // The second line of Edge Enhance shows why the unfiltered first line matters. Its left pixel
    // sums 9 * 40 - (10 + 10 + 20) - (40 + 40) - (40 + 40 + 40) = 120; had the first line already
    // been replaced by its results 0 0, the value would be 160.
    const Case cases[] = {
        // A flat area stays flat: (9v + 4) / 9 = v.
        {"Blur", {{77, 77, 77}, {77, 77, 77}, {77, 77, 77}}, {{77, 77, 77}, {77, 77, 77}, {77, 77, 77}}},
        // One bright pixel: 1000 limited to 255, -200 limited to 0 beside it.
        {"Sharp",
         {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 200, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
         {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 255, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}},
        // (120 + 480 + 120 + 6) / 12 = 60 in the middle; at the ends the pixel itself
        // stands in for the missing neighbour: (3 * 120 + 6) / 12 = 30.
        {"Average", {{0, 120, 0}, {0, 120, 0}, {0, 120, 0}}, {{30, 60, 30}, {30, 60, 30}, {30, 60, 30}}},
        // The first and last lines use themselves as the missing rows, and the second
        // line sees the first one unfiltered.
        {"Edge Enhance", {{10, 20}, {40, 40}}, {{0, 0}, {120, 110}}},
        // One line: the column sums 5 4 5; (56 + 7) / 14 = 4, (70 + 7) / 14 = 5.
        {"DeScreen", {{0, 14, 0}}, {{5, 4, 5}}},
    };
    for (const Case& c : cases) EXPECT_EQ(FilterGrey(c.mask, c.in), c.out) << c.mask;
}

TEST(SpatialFilter, EveryPathGivesTheDefinedSums) {
    // The weighted sum of each channel byte over its 3 x 3 neighbourhood (a missing
    // neighbour is the byte itself), rounded by (sum + d/2) / d for d >= 2, limited to
    // 0 ... 255; blocks are filtered as whole images. Masks small enough for 16-bit sums,
    // large enough for 32-bit sums only, and larger still.
    struct Mask {
        // Row by row: k[0] ... k[2] weigh the line before in memory, k[3] ... k[5] the line
        // itself, k[6] ... k[8] the line after.
        long k[9];
        long divisor;
    };
    std::vector<Mask> masks;
    // Starts at 1 because None has size 0 and so brings no coefficients to sum.
    for (short id = 1; id < 6; ++id) {
        Mask m{};
        short n;
        ASSERT_EQ(CSpatialFilter::LoadMask(id, m.k, &n, &m.divisor), 1);
        masks.push_back(m);
    }
    // The largest sum is 255 times the positive coefficients: here 126 * 255 = 32130, just within
    // 16 bits, but 1530 * 255 = 390150 for the mask with 1000 in its centre. The divisors 0 and -3
    // cover sums that stay undivided.
    masks.push_back({{3, -7, 20, 0, 100, -50, 1, 2, -3}, 7});
    masks.push_back({{1, 2, 1, 2, 4, 2, 1, 2, 1}, 0});
    masks.push_back({{-1, 2, -1, 2, -4, 2, -1, 2, -1}, -3});
    masks.push_back({{10, 10, 10, 10, 10, 10, 10, 10, 10}, 255});
    masks.push_back({{300, -700, 200, 0, 1000, -500, 10, 20, -30}, 333});
    masks.push_back({{30000, -70000, 20000, 0, 100000, -50000, 1000, 2000, -3000}, 40000});
    // The fixed seed gives the same image on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (unsigned short bits : {8, 24}) {
        // Widths that leave both the wide and the narrow vector runs some work.
        const long w = bits == 8 ? 45 : 32, h = 9;
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(bits, h, w, 300, 300), 1);
        const long lb = dib.GetLineByte(), wb = dib.GetWByte(), step = bits / 8;
        // Padding gets random bytes too. Since want starts as a copy and only wb bytes of a line
        // are recomputed, the comparison also demands untouched padding: 3 bytes a line at 8 bits
        // (45 of 48), none at 24 bits (96 of 96).
        std::vector<unsigned char> image(static_cast<size_t>(h * lb));
        // Runs of the extreme levels reach the ends of each mask's range of sums.
        for (auto& v : image) {
            const unsigned r = rng();
            v = static_cast<unsigned char>(r % 4 == 0 ? 255 : r % 4 == 1 ? 0 : r >> 8);
        }
        for (const Mask& m : masks) {
            // Nine lines in blocks of 4 make 4 + 4 + 1, so the same filter also meets a shorter
            // last block.
            for (long block : {1L, 4L, 9L}) {
                std::vector<unsigned char> want = image;
                for (long y0 = 0; y0 < h; y0 += block) {
                    const long n = std::min(block, h - y0);
                    for (long y = y0; y < y0 + n; ++y)
                        for (long x = 0; x < wb; ++x) {
                            const long rows[3] = {y > y0 ? y - 1 : y, y, y < y0 + n - 1 ? y + 1 : y};
                            // Moving by step stays within one channel: at 24 bits byte 4 is
                            // weighed with bytes 1 and 7, while bytes 0 ... 2 have no left
                            // neighbour and use themselves.
                            const long cols[3] = {x >= step ? x - step : x, x, x + step < wb ? x + step : x};
                            long long sum = 0;
                            // Reading from image and not from want keeps results already stored
                            // out of later sums.
                            for (int r = 0; r < 3; ++r)
                                for (int c = 0; c < 3; ++c)
                                    sum += m.k[r * 3 + c] * image[rows[r] * lb + cols[c]];
                            // Truncation and rounding down differ only for negative values, and
                            // the clamp turns those into 0 either way.
                            if (m.divisor >= 2) sum = (sum + m.divisor / 2) / m.divisor;
                            want[y * lb + x] = static_cast<unsigned char>(std::clamp<long long>(sum, 0, 255));
                        }
                }
                std::vector<unsigned char> got = image;
                // One filter takes all the blocks after a single Reset, so anything carried over
                // from one Convert to the next would show as a difference.
                CSpatialFilter f;
                ASSERT_EQ(f.SetMask(m.k, 3, m.divisor), 1);
                ASSERT_EQ(f.Reset(&dib), 1);
                for (long y0 = 0; y0 < h; y0 += block)
                    EXPECT_EQ(f.Convert(got.data() + y0 * lb, std::min(block, h - y0)), lb);
                EXPECT_EQ(got, want) << bits << "-bit, centre " << m.k[4] << ", blocks of " << block;
            }
        }
    }
}

TEST(SpatialFilter, OneLineBlocksFilterHorizontally) {
    // Sharp's column sums are -1 3 -1.
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(8, 3, 3, 300, 300), 1);
    unsigned char lines[12] = {10, 20, 30, 0xEE, 10, 20, 30, 0xEE, 200, 0, 0, 0xEE};
    CSpatialFilter f;
    ASSERT_EQ(f.SetMask("Sharp"), 1);
    ASSERT_EQ(f.Reset(&dib), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Convert(lines + 4 * i, 1), 4);
    const unsigned char expect[12] = {0, 20, 40, 0xEE, 0, 20, 40, 0xEE, 255, 0, 0, 0xEE};
    EXPECT_EQ(std::vector<unsigned char>(lines, lines + 12), std::vector<unsigned char>(expect, expect + 12));
}

TEST(SpatialFilter, ColourChannelsAreFilteredApart) {
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(24, 3, 3, 300, 300), 1);
    const long lb = dib.GetLineByte();
    std::vector<unsigned char> lines(static_cast<size_t>(3 * lb), 0);
    // The centre pixel is weighed by 5, so blue becomes 250 and green 1000, cut to 255. If the
    // next byte in memory counted as the right neighbour, green would pull blue down to 250 - 200
    // = 50.
    lines[lb + 3] = 50;       // blue of the centre pixel
    lines[lb + 3 + 1] = 200;  // green
    lines[lb + 3 + 2] = 0;    // red
    CSpatialFilter f;
    ASSERT_EQ(f.SetMask("Sharp"), 1);
    ASSERT_EQ(f.Reset(&dib), 1);
    ASSERT_EQ(f.Convert(lines.data(), 3), lb);
    EXPECT_EQ(lines[lb + 3], 250);
    EXPECT_EQ(lines[lb + 4], 255);
    EXPECT_EQ(lines[lb + 5], 0);
    EXPECT_EQ(lines[3], 0) << "above: -50 limited to 0";
    EXPECT_EQ(lines[lb], 0);
}

TEST(SpatialFilter, UserMasks) {
    // Rounding by (sum + d/2) / d, truncated toward zero; the same with coefficients too
    // large for the sum table.
    struct Case {
        long centre, divisor;
        int in, out;
    };
    // The ten million case gives (1230000000 + 5000000) / 10000000 = 123.5, truncated to 123.
    const Case cases[] = {
        {3, 2, 5, 8},      // (15 + 1) / 2
        {3, 4, 5, 4},      // (15 + 2) / 4
        {-1, 2, 5, 0},     // (-5 + 1) / 2 = -2, limited
        {2, 0, 100, 200},  // a divisor below 2 leaves the sum
        {2, -3, 200, 255}, {10000000, 10000000, 123, 123}, {-10000000, 1, 123, 0},
    };
    for (const Case& c : cases) {
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(8, 1, 1, 300, 300), 1);
        long mask[9] = {0, 0, 0, 0, c.centre, 0, 0, 0, 0};
        CSpatialFilter f;
        ASSERT_EQ(f.SetMask(mask, 3, c.divisor), 1);
        EXPECT_EQ(f.GetMaskID(), 6);
        ASSERT_EQ(f.Reset(&dib), 1);
        unsigned char line[4] = {static_cast<unsigned char>(c.in), 0, 0, 0};
        f.Convert(line, 1);
        EXPECT_EQ(line[0], c.out) << c.centre << " / " << c.divisor;
    }

    CSpatialFilter f;
    // Sharp is set first so that the two refused calls have something to spoil: size, centre and
    // id must still be Sharp's afterwards.
    ASSERT_EQ(f.SetMask("Sharp"), 1);
    long big[25] = {};
    EXPECT_EQ(f.SetMask(big, 5, 1), 0) << "only 3 x 3 masks";
    EXPECT_EQ(f.SetMask(nullptr, 3, 1), 0);
    long m[9], d;
    EXPECT_EQ(f.GetMask(m, &d), 3);
    EXPECT_EQ(m[4], 5);
    EXPECT_EQ(f.GetMaskID(), 3);
}

TEST(SpatialFilter, RefusedImagesAndTheNoneMask) {
    struct Case {
        unsigned short bits;
        bool grey;
        int reset;
        long convert;
    };
    // Images fail at two points: 1 bit, 4 bits and a palette with a colour in it already in Reset,
    // 16 and 32 bits only in Convert, and only when a real mask is set.
    const Case cases[] = {
        {1, true, 0, 0}, {4, true, 0, 0}, {8, false, 0, 0}, {16, true, 1, 0}, {32, true, 1, 0}};
    for (const Case& c : cases) {
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(c.bits, 2, 4, 300, 300), 1);
        // One changed bit makes entry 3 differ in green from red and blue, which is enough for the
        // palette not to count as grey.
        if (!c.grey) dib.GetRgbQuad()[3].rgbGreen ^= 1;
        std::vector<unsigned char> lines(static_cast<size_t>(2 * dib.GetLineByte()), 0x40);
        // Edge Enhance leaves a flat area as it is (9v - 8v = v), so without one differing byte an
        // image filtered by mistake could pass as unchanged.
        lines[1] = 0xFF;
        const auto before = lines;

        CSpatialFilter none;
        EXPECT_EQ(none.Reset(&dib), c.reset);
        // The answer is 1 even where Reset has just failed: with no mask there is nothing the
        // image could be unfit for.
        EXPECT_EQ(none.Convert(lines.data(), 2), 1) << "None changes nothing on any image";

        CSpatialFilter f;
        ASSERT_EQ(f.SetMask("Edge Enhance"), 1);
        EXPECT_EQ(f.Reset(&dib), c.reset) << c.bits;
        EXPECT_EQ(f.Convert(lines.data(), 2), c.convert) << c.bits;
        EXPECT_EQ(lines, before) << c.bits;
    }
}

TEST(SpatialFilter, MaskSetAfterResetStillHasItsWorkArea) {
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(8, 3, 3, 300, 300), 1);
    CSpatialFilter f;
    // Reset runs while the mask is still None, so the memory Blur needs must be there although no
    // mask asked for it at that time. The centre then gives (9 * 9 + 4) / 9 = 9.
    ASSERT_EQ(f.Reset(&dib), 1);
    ASSERT_EQ(f.SetMask("Blur"), 1);
    unsigned char lines[12] = {9, 9, 9, 0, 9, 9, 9, 0, 9, 9, 9, 0};
    EXPECT_EQ(f.Convert(lines, 3), 4);
    EXPECT_EQ(lines[5], 9);
}
