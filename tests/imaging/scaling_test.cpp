// Scaling: position tables, block-by-block conversions and the exact interpolation bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lumikit/scaling.h"

namespace {

// Tests resolution scaling at two levels: CScalingTable, which works out positions from two
// resolutions and an element count, and CScaling, which turns lines of pixels into lines of the
// target size. A CScaling test describes a source CDib, lets Reset shape the destination CDib,
// then feeds lines to Convert from top to bottom. The converter carries its place in the image
// from call to call, so a full run starts with a new CScaling. Expected bytes come from constants
// worked by hand, from plain arithmetic repeated in the test, or from converting the whole image
// at once.
std::vector<long> Entries(CScalingTable& t, long n) {
    std::vector<long> v;
    for (long i = 0; i < n; ++i) v.push_back(t[i]);
    return v;
}

// A source image whose buffer holds every line, filled with seeded random bytes.
void MakeImage(CDib& dib, unsigned short bits, long w, long h, unsigned short xDpi, unsigned short yDpi,
               unsigned seed) {
    // NewPixelBmp takes the height before the width, the reverse of this helper's own order. The
    // ASSERT macros need a function that returns void, which is why the image goes out through a
    // reference.
    ASSERT_EQ(dib.NewPixelBmp(bits, h, w, xDpi, yDpi), 1);
    ASSERT_EQ(dib.AllocBuffer(h), 1);
    // The standard fixes the output of mt19937 for a given seed, so the same arguments give the
    // same image on every platform. The fill covers the whole buffer and not only the pixels.
    std::mt19937 rng(seed);
    for (long i = 0; i < dib.GetBufSize(); ++i) dib.GetImgBuf()[i] = static_cast<unsigned char>(rng());
}

// Converts all lines of src in blocks of the given sizes (cycled) into one output
// vector; in place (each block copied into a work buffer big enough for its output) or
// through a separate destination buffer.
std::vector<unsigned char> ConvertInBlocks(CDib& src, CScaling& s, CDib& des, const std::vector<long>& sizes,
                                           bool inPlace) {
    const long sl = src.GetLineByte();
    const long dl = des.GetLineByte();
    std::vector<unsigned char> out;
    long line = 0;
    size_t next = 0;
    while (line < src.GetHeight()) {
        // The last block shrinks to the lines that are left. With sizes {2, 7, 3} and 11 lines the
        // blocks are 2, 7 and 2.
        const long n = std::min(sizes[next++ % sizes.size()], src.GetHeight() - line);
        const long maxOut = s.CalcMaxDesBNLine(n);
        // In place, the output overwrites the input, so the buffer must fit whichever is larger in
        // line count and in line length, plus eight spare lines. The 0xEE fill makes bytes that
        // were never written stand out.
        std::vector<unsigned char> work(static_cast<size_t>((std::max(n, maxOut) + 8) * std::max(sl, dl)),
                                        0xEE);
        // Works on a copy because an in-place conversion destroys its input, while callers convert
        // the same source again with other block sizes.
        std::memcpy(work.data(), src.GetImgBuf() + line * sl, static_cast<size_t>(n * sl));
        std::vector<unsigned char> dest(work.size(), 0xEE);
        const long m =
            inPlace ? s.Convert(nullptr, work.data(), n, 1) : s.Convert(dest.data(), work.data(), n, 1);
        // The bound is checked only for runs with a single block size, where every block but
        // perhaps the last has the same number of lines.
        if (sizes.size() == 1) {
            EXPECT_LE(m, maxOut) << "block of " << n << " at line " << line;
        }
        // Pixel bytes only: what stays in a line's padding is of no meaning.
        const unsigned char* result = inPlace ? work.data() : dest.data();
        // Output lines lie dl bytes apart in both buffers, even in the one that came in with
        // source lines sl bytes apart.
        for (long i = 0; i < m; ++i) out.insert(out.end(), result + i * dl, result + i * dl + des.GetWByte());
        line += n;
    }
    return out;
}

}  // namespace

TEST(ScalingTable, PositionsForReductionAndEnlargement) {
    // A reduction stores one source index per output element, the last of its group: 300 to 100
    // gives 3 * 1 - 1 = 2, then 5. An enlargement stores one output position per source element:
    // 100 to 300 gives 0, 3, 6 and, for element 99, 297.
    struct Case {
        unsigned short src, tgt;
        long count, des;
        std::vector<long> head;
        long lastEntry;
    };
    const Case cases[] = {
        {300, 100, 300, 100, {2, 5, 8, 11}, 299},
        {300, 100, 301, 100, {2, 5, 8}, 299},
        {600, 300, 10, 5, {1, 3, 5, 7, 9}, 9},
        {100, 300, 100, 298, {0, 3, 6, 9}, 297},
        {300, 300, 7, 7, {0, 1, 2, 3, 4, 5, 6}, 6},
        {200, 300, 4, 6, {0, 2, 3, 5}, 5},  // 1.5 per element, rounded
    };
    for (const Case& c : cases) {
        CScalingTable t;
        // The result is the number of output elements. From 200 to 300, four elements fall on 0,
        // 1.5, 3 and 4.5, stored as 0, 2, 3 and 5, so there are 5 + 1 = 6.
        const long des = t.Reset(c.src, c.tgt, c.count);
        EXPECT_EQ(des, c.des) << c.src << "->" << c.tgt;
        EXPECT_EQ(Entries(t, static_cast<long>(c.head.size())), c.head) << c.src << "->" << c.tgt;
        // A reduction fills des entries, anything else fills count entries. With 301 elements
        // reduced to 100, index 99 holds 299 and source element 300 is not picked.
        const long lastIndex = c.tgt < c.src ? des - 1 : c.count - 1;
        EXPECT_EQ(t[lastIndex], c.lastEntry);
        EXPECT_EQ(t[c.tgt < c.src ? des : c.count], 0) << "entries past the table stay 0";
    }
}

TEST(ScalingTable, RefusesWhatTheCounterCannotHold) {
    CScalingTable t;
    // The limit applies to the source count and not to the result: 32767 elements are accepted
    // although they give 98299 positions, and one more element is refused.
    EXPECT_EQ(t.Reset(100, 300, 32767), 32766 * 3 + 1);
    EXPECT_EQ(t.Reset(100, 300, 32768), -1) << "an enlargement past the 16-bit counter is refused";
    EXPECT_EQ(t.Reset(300, 300, 40000), 40000) << "equal resolutions need no counter";
    // A reduction of 40000 elements is accepted too; 40000 / 3 drops its fraction.
    EXPECT_EQ(t.Reset(300, 100, 40000), 13333);
    EXPECT_EQ(t.Reset(0, 300, 10), -1);
    EXPECT_EQ(t.Reset(300, 0, 10), -1);
}

TEST(ScalingTable, KeepMask) {
    // Left without initial values and reused by the three calls, so comparing all 12 bytes also
    // shows that a call writes the zeros and clears earlier marks.
    unsigned char mask[12];
    // The result equals the number of ones in the mask. A last argument of 0 puts them at 3, 6 and
    // 9; with 1 they fall one place earlier, on 2, 5 and 8.
    EXPECT_EQ(CScalingTable::GetScalingBit(mask, 300, 100, 12, 1, 9, 0), 3);
    EXPECT_EQ(std::vector<unsigned char>(mask, mask + 12),
              (std::vector<unsigned char>{0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(CScalingTable::GetScalingBit(mask, 300, 100, 12, 1, 9, 1), 3);
    EXPECT_EQ(std::vector<unsigned char>(mask, mask + 12),
              (std::vector<unsigned char>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}));
    // When enlarging, the marks form one unbroken run, 7 to 9, instead of every third byte.
    EXPECT_EQ(CScalingTable::GetScalingBit(mask, 100, 300, 12, 2, 3, 1), 3);
    EXPECT_EQ(std::vector<unsigned char>(mask, mask + 12),
              (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0}));
}

TEST(Scaling, TargetResolutionModes) {
    // x is the target resolution and v a mode or a resolution. -1 lets 600 shrink to 300 but
    // leaves 150 alone, 1 does the reverse, 0 applies x to both axes, and a value such as 100 is
    // the vertical target itself. Doubling gives 99 * 2 + 1 = 199 columns and 59 * 2 + 1 = 119
    // lines, since nothing follows the last source element.
    struct Case {
        unsigned short srcDpi;
        short x, v;
        long desW, desH;
        int hReduce, vReduce, hInterp, vInterp;
    };
    const Case cases[] = {
        {600, 300, -1, 50, 30, 1, 1, 0, 0},   {150, 300, -1, 100, 60, 0, 0, 0, 0},
        {150, 300, 1, 199, 119, 0, 0, 1, 1},  {600, 300, 1, 100, 60, 0, 0, 0, 0},
        {300, 300, 100, 100, 20, 0, 1, 0, 0}, {300, 600, 0, 199, 119, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        CDib src, des;
        ASSERT_EQ(src.NewPixelBmp(8, 60, 100, c.srcDpi, c.srcDpi), 1);
        CScaling s;
        ASSERT_EQ(s.Reset(&src, &des, c.x, c.v), 1);
        // Starts at -1, which is no valid answer, so that a flag the call fails to set is noticed.
        int h1 = -1, v1 = -1, h2 = -1, v2 = -1;
        EXPECT_EQ(s.IsReduce(&h1, &v1), c.hReduce || c.vReduce);
        EXPECT_EQ(s.IsInterpolate(&h2, &v2), c.hInterp || c.vInterp);
        EXPECT_EQ((std::vector<int>{h1, v1, h2, v2}),
                  (std::vector<int>{c.hReduce, c.vReduce, c.hInterp, c.vInterp}))
            << c.srcDpi << " " << c.x << " " << c.v;
        EXPECT_EQ(des.GetWidth(), c.desW);
        EXPECT_EQ(des.GetHeight(), c.desH);
        EXPECT_EQ(des.GetNBit(), 8);
    }
}

TEST(Scaling, EqualResolutionPassesLinesThrough) {
    CDib src, des;
    MakeImage(src, 24, 7, 5, 300, 300, 1);
    CScaling s;
    ASSERT_EQ(s.Reset(&src, &des, 300, 0), 1);
    std::vector<unsigned char> out(static_cast<size_t>(src.GetBufSize()), 0);
    EXPECT_EQ(s.Convert(out.data(), src.GetImgBuf(), 5, 1), 5);
    EXPECT_EQ(0, std::memcmp(out.data(), src.GetImgBuf(), out.size()))
        << "a destination buffer gets the lines";
}

TEST(Scaling, VerticalReductionInBlocksPicksEveryThirdLine) {
    CDib src, des;
    ASSERT_EQ(src.NewPixelBmp(8, 300, 4, 300, 300), 1);
    ASSERT_EQ(src.AllocBuffer(300), 1);
    // Each line is filled with its own number modulo 251, so an output byte tells which source
    // line it came from.
    for (long i = 0; i < 300; ++i) std::memset(src.GetImgBuf() + i * 4, static_cast<int>(i % 251), 4);
    CScaling s;
    ASSERT_EQ(s.Reset(&src, &des, 300, 100), 1);
    ASSERT_EQ(des.GetHeight(), 100);
    std::vector<unsigned char> out = ConvertInBlocks(src, s, des, {7}, true);
    ASSERT_EQ(out.size(), 100u * 4);
    for (long j = 0; j < 100; ++j) EXPECT_EQ(out[j * 4], (3 * j + 2) % 251) << "output line " << j;
    EXPECT_EQ(s.Convert(nullptr, src.GetImgBuf(), 3, 1), 0) << "lines past the image produce nothing";
}

TEST(Scaling, HorizontalEnlargementInterpolatesExactBytes) {
    // 100 -> 300 dpi: source element k lands on 3k; the two between get the values of a
    // single-precision step accumulated in double precision, rounded.
    const unsigned char grey[4] = {0, 10, 255, 0};
    // From 10 to 255 the step is 245 / 3 = 81.67, and going down from 255 gives 173.33 and 91.67,
    // stored as 173 and 92. The last gap falls from 255 to 0 in steps of 85.
    const unsigned char expectGrey[10] = {0, 3, 7, 10, 92, 173, 255, 170, 85, 0};
    for (bool inPlace : {true, false}) {
        CDib src, des;
        ASSERT_EQ(src.NewPixelBmp(8, 2, 4, 100, 100), 1);
        ASSERT_EQ(src.AllocBuffer(2), 1);
        std::vector<unsigned char> block(64, 0xEE), dest(64, 0xEE);
        for (int line = 0; line < 2; ++line) std::memcpy(block.data() + line * 4, grey, 4);
        CScaling s;
        ASSERT_EQ(s.Reset(&src, &des, 300, 100), 1);
        ASSERT_EQ(des.GetWidth(), 10);
        ASSERT_EQ(s.Convert(inPlace ? nullptr : dest.data(), block.data(), 2, 1), 2);
        const unsigned char* out = inPlace ? block.data() : dest.data();
        for (int line = 0; line < 2; ++line)
            EXPECT_EQ(0, std::memcmp(out + line * des.GetLineByte(), expectGrey, 10)) << "line " << line;
    }

    // 24-bit: every channel on its own.
    CDib src, des;
    ASSERT_EQ(src.NewPixelBmp(24, 1, 2, 100, 100), 1);
    std::vector<unsigned char> block(64, 0xEE);
    const unsigned char px[6] = {0, 30, 10, 255, 0, 0};  // two BGR pixels
    std::memcpy(block.data(), px, 6);
    CScaling s;
    ASSERT_EQ(s.Reset(&src, &des, 300, 100), 1);
    ASSERT_EQ(des.GetWidth(), 4);
    ASSERT_EQ(s.Convert(nullptr, block.data(), 1, 1), 1);
    // The first channel rises 0, 85, 170, 255, the second falls 30, 20, 10, 0, and the third falls
    // from 10 to 0 through 6.67 and 3.33, stored as 7 and 3.
    const unsigned char expect[12] = {0, 30, 10, 85, 20, 7, 170, 10, 3, 255, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(block.begin(), block.begin() + 12),
              std::vector<unsigned char>(expect, expect + 12));
}

TEST(Scaling, InterpolatedBytesFollowTheSinglePrecisionStep) {
    // Between a lower value a (at 0) and an upper value b (at g): v starts at b and loses
    // the single-precision step (a - b) / (0 - g) in double precision at each position down.
    auto expected = [](int a, int b, long g) {
        std::vector<unsigned char> v(static_cast<size_t>(g + 1));
        v[0] = static_cast<unsigned char>(a);
        v[g] = static_cast<unsigned char>(b);
        // The quotient is narrowed to float and widened again on purpose. A step kept in double
        // could drift differently over a long gap and round to another byte.
        const double step = static_cast<float>(static_cast<double>(a - b) / static_cast<double>(-g));
        double x = b;
        for (long p = g - 1; p > 0; --p) {
            x -= step;
            // Adding 0.5 and cutting off rounds halves up, since the values are not negative.
            // Between 0 and 255 with a gap of 2 the middle is 127.5, stored as 128 in both
            // directions.
            v[p] = static_cast<unsigned char>(static_cast<int>(x + 0.5));
        }
        return v;
    };
    const std::pair<int, int> ends[] = {{0, 255}, {255, 0}, {10, 11}, {200, 3},
                                        {77, 77}, {1, 254}, {128, 0}, {3, 200}};
    for (long g : {2L, 3L, 4L, 7L, 64L, 65L, 130L}) {
        for (auto [a, b] : ends) {
            const std::vector<unsigned char> want = expected(a, b, g);
            // Across a line.
            CDib src, des;
            ASSERT_EQ(src.NewPixelBmp(8, 1, 2, 100, 100), 1);
            std::vector<unsigned char> line(static_cast<size_t>(g + 8), 0);
            line[0] = static_cast<unsigned char>(a);
            line[1] = static_cast<unsigned char>(b);
            CScaling h;
            ASSERT_EQ(h.Reset(&src, &des, static_cast<short>(100 * g), 100), 1);
            ASSERT_EQ(des.GetWidth(), g + 1);
            ASSERT_EQ(h.Convert(nullptr, line.data(), 1, 1), 1);
            EXPECT_EQ(std::vector<unsigned char>(line.begin(), line.begin() + g + 1), want)
                << a << " " << b << " gap " << g;
            // Across a colour line, each channel between its own ends.
            CDib rgb, rgbDes;
            ASSERT_EQ(rgb.NewPixelBmp(24, 1, 2, 100, 100), 1);
            std::vector<unsigned char> px(static_cast<size_t>(3 * (g + 4)), 0);
            // The channels run between different ends, so for most pairs a mix-up of channels
            // changes the bytes.
            const int ends3[3][2] = {{a, b}, {b, a}, {a, 255 - b}};
            for (int c = 0; c < 3; ++c) {
                px[c] = static_cast<unsigned char>(ends3[c][0]);
                px[3 + c] = static_cast<unsigned char>(ends3[c][1]);
            }
            CScaling hc;
            ASSERT_EQ(hc.Reset(&rgb, &rgbDes, static_cast<short>(100 * g), 100), 1);
            ASSERT_EQ(hc.Convert(nullptr, px.data(), 1, 1), 1);
            for (int c = 0; c < 3; ++c) {
                const std::vector<unsigned char> wantC = expected(ends3[c][0], ends3[c][1], g);
                for (long p = 0; p <= g; ++p)
                    ASSERT_EQ(px[3 * p + c], wantC[p]) << "channel " << c << " gap " << g << " at " << p;
            }
            // Down a column, the second line arriving in a block of its own.
            CDib src2, des2;
            ASSERT_EQ(src2.NewPixelBmp(8, 2, 1, 100, 100), 1);
            std::vector<unsigned char> lines(static_cast<size_t>(4 * (g + 1)), 0);
            CScaling v;
            ASSERT_EQ(v.Reset(&src2, &des2, 100, static_cast<short>(100 * g)), 1);
            lines[0] = static_cast<unsigned char>(a);
            // The first line has nothing above it and yields only itself. The next call yields g
            // lines: g - 1 in between and the new line last.
            ASSERT_EQ(v.Convert(nullptr, lines.data(), 1, 1), 1);
            // Overwrites the earlier line in the caller's buffer, so the converter must have kept
            // its own copy of it to fill the gap.
            lines[0] = static_cast<unsigned char>(b);
            ASSERT_EQ(v.Convert(nullptr, lines.data(), 1, 1), g);
            std::vector<unsigned char> column;
            column.push_back(static_cast<unsigned char>(a));
            for (long i = 0; i < g; ++i) column.push_back(lines[4 * i]);
            EXPECT_EQ(column, want) << "vertical " << a << " " << b << " gap " << g;
        }
    }
}

TEST(Scaling, HorizontalReductionAveragesTheSkippedRun) {
    const unsigned char line[12] = {1, 2, 10, 20, 31, 40, 50, 61, 70, 80, 0, 0};
    struct Case {
        int average;
        std::vector<unsigned char> expect;
    };
    // Without averaging the elements at 2, 5 and 8 are taken as they are. With it, each output is
    // the mean from its position up to the next: (10 + 20 + 31) / 3 = 20 and (40 + 50 + 61) / 3 =
    // 50. The last stands alone as 70; the 80 after it is outside the nine pixels.
    for (const Case& c : {Case{0, {10, 40, 70}}, Case{1, {20, 50, 70}}}) {
        CDib src, des;
        ASSERT_EQ(src.NewPixelBmp(8, 1, 9, 300, 300), 1);
        std::vector<unsigned char> block(line, line + 12);
        CScaling s;
        ASSERT_EQ(s.Reset(&src, &des, 100, 300, c.average), 1);  // H: 2, 5, 8
        ASSERT_EQ(s.Convert(nullptr, block.data(), 1, 1), 1);
        EXPECT_EQ(std::vector<unsigned char>(block.begin(), block.begin() + 3), c.expect)
            << "average " << c.average;
    }
}

TEST(Scaling, AveragedReductionEqualsTheIntegerMean) {
    // Runs of one to a few hundred elements, values up to 255, 8 and 24 bits.
    for (unsigned short bits : {8, 24}) {
        for (short x : {299, 150, 77, 1}) {
            CDib src, des;
            MakeImage(src, bits, 601, 2, 300, 300, x + bits);
            for (long i = 0; i < 3 * 40; ++i) src.GetImgBuf()[i] = 255;  // the largest sums
            CScaling s;
            ASSERT_EQ(s.Reset(&src, &des, x, 300, 1), 1);
            // A separate table supplies the run limits, so this test checks the averaging and
            // takes the positions as given.
            CScalingTable h;
            const long dw = h.Reset(300, static_cast<unsigned short>(x), 601);
            ASSERT_EQ(des.GetWidth(), dw);
            const long bpp = bits / 8;
            std::vector<unsigned char> want;
            for (long line = 0; line < 2; ++line) {
                const unsigned char* in = src.GetImgBuf() + line * src.GetLineByte();
                for (long j = 0; j < dw; ++j) {
                    // A run goes from its own position up to the next one, and the last has a
                    // length of 1. From 300 to 150 the positions are 1, 3, 5, so the first output
                    // is the mean of elements 1 and 2, and element 0 is not used.
                    const long n = j + 1 < dw ? h[j + 1] - h[j] : 1;
                    for (long c = 0; c < bpp; ++c) {
                        unsigned sum = 0;
                        for (long k = 0; k < n; ++k) sum += in[(h[j] + k) * bpp + c];
                        // Integer division cuts off the fraction, so 151 / 3 is stored as 50.
                        want.push_back(static_cast<unsigned char>(sum / n));
                    }
                }
            }
            EXPECT_EQ(ConvertInBlocks(src, s, des, {2}, true), want) << bits << "-bit to " << x;
        }
    }
}

TEST(Scaling, OneBitLines) {
    // Enlargement repeats source pixel k+1 over [H[k], H[k+1]); pixel 0 is never used and
    // the bits after the last pixel are 0.
    for (bool inPlace : {true, false}) {
        CDib src, des;
        ASSERT_EQ(src.NewPixelBmp(1, 1, 4, 100, 100), 1);
        std::vector<unsigned char> block(16, 0xEE), dest(16, 0xEE);
        block[0] = 0xB0;  // 1 0 1 1
        CScaling s;
        ASSERT_EQ(s.Reset(&src, &des, 300, 100), 1);
        ASSERT_EQ(des.GetWidth(), 10);
        ASSERT_EQ(s.Convert(inPlace ? nullptr : dest.data(), block.data(), 1, 1), 1);
        const unsigned char* out = inPlace ? block.data() : dest.data();
        // Positions are 0, 3, 6 and 9. Pixel 1 is 0 and fills bits 0-2; pixels 2 and 3 are 1 and
        // fill bits 3-9. Bits 10-15 come out as 0 although the buffer held 0xEE.
        EXPECT_EQ(out[0], 0x1F);
        EXPECT_EQ(out[1], 0xC0);
    }
    // Reduction picks bits 2, 5, 8, 11 of 12.
    CDib src, des;
    ASSERT_EQ(src.NewPixelBmp(1, 1, 12, 300, 300), 1);
    std::vector<unsigned char> block = {0x24, 0x90, 0xFF,
                                        0xFF};  // 0010 0100 1001: bits 2, 5, 8, 11 = 1, 1, 1, 1
    CScaling s;
    ASSERT_EQ(s.Reset(&src, &des, 100, 300), 1);
    ASSERT_EQ(s.Convert(nullptr, block.data(), 1, 1), 1);
    // Four picked ones fill the upper half of the byte, and the unused lower half must be 0.
    EXPECT_EQ(block[0], 0xF0);
}

TEST(Scaling, BlockSplitEqualsWholeImage) {
    struct Case {
        unsigned short bits;
        short x, v;  // source is 100 dpi
        long w, h;
    };
    const Case cases[] = {
        {8, 100, 300, 5, 37},   // vertical enlargement only
        {24, 250, 250, 7, 23},  // both axes by 2.5
        {8, 50, 40, 9, 41},     // reduction
        {1, 300, 300, 13, 11},
    };
    // The splits cover single lines, even blocks, uneven blocks and larger ones, so that gaps and
    // reduction steps are cut at different lines.
    const std::vector<std::vector<long>> splits = {{1}, {4}, {2, 7, 3}, {10}};
    for (const Case& c : cases) {
        CDib src;
        MakeImage(src, c.bits, c.w, c.h, 100, 100, c.w * 31 + c.h);
        std::vector<unsigned char> whole;
        {
            CDib des;
            CScaling s;
            ASSERT_EQ(s.Reset(&src, &des, c.x, c.v), 1);
            // The reference is one block of all lines through a separate destination; every split
            // must match it, in place or not.
            whole = ConvertInBlocks(src, s, des, {c.h}, false);
            EXPECT_EQ(static_cast<long>(whole.size()), des.GetHeight() * des.GetWByte());
        }
        for (const auto& split : splits) {
            for (bool inPlace : {true, false}) {
                CDib des;
                CScaling s;
                ASSERT_EQ(s.Reset(&src, &des, c.x, c.v), 1);
                EXPECT_EQ(ConvertInBlocks(src, s, des, split, inPlace), whole)
                    << c.bits << "-bit " << c.x << "/" << c.v << " split " << split[0] << " in place "
                    << inPlace;
            }
        }
    }
}

// Enlargement done the plain way: lines first (vertical step), then across each line,
// every gap filled by a single-precision step accumulated position by position.
std::vector<unsigned char> PlainEnlargement(CDib& src, unsigned short x, unsigned short y) {
    const long w = src.GetWidth(), h = src.GetHeight(), bpp = src.GetNBit() / 8;
    CScalingTable ht, vt;
    // The positions come from CScalingTable itself, so only the filling between them is recomputed
    // here.
    const long dw = ht.Reset(100, x, w), dh = vt.Reset(100, y, h);
    // Fills the positions strictly between pa and pb and leaves both ends untouched. It handles
    // stride neighbouring columns at once, each between its own two values.
    auto fill = [](std::vector<int>& v, long stride, long pa, long pb) {
        for (long c = 0; c < stride; ++c) {
            const int a = v[pa * stride + c], b = v[pb * stride + c];
            const double step = static_cast<float>(static_cast<double>(a - b) / static_cast<double>(pa - pb));
            double x = b;
            for (long p = pb - 1; p > pa; --p) {
                x -= step;
                v[p * stride + c] = static_cast<int>(x + 0.5);
            }
        }
    };
    const long sw = w * bpp;
    std::vector<int> lines(static_cast<size_t>(dh * sw));
    for (long k = 0; k < h; ++k) {
        for (long c = 0; c < sw; ++c) lines[vt[k] * sw + c] = src.GetImgBuf()[k * src.GetLineByte() + c];
        // Each gap is closed once its lower line is in place. The results are rounded to integers
        // here and then serve as ends for the horizontal step, so swapping the two steps could
        // change bytes.
        if (k > 0) fill(lines, sw, vt[k - 1], vt[k]);
    }
    std::vector<unsigned char> out;
    for (long r = 0; r < dh; ++r) {
        std::vector<int> row(static_cast<size_t>(dw * bpp));
        for (long k = 0; k < w; ++k) {
            for (long c = 0; c < bpp; ++c) row[ht[k] * bpp + c] = lines[r * sw + k * bpp + c];
            if (k == 0) continue;
            // Channel by channel: a pixel's channels are bpp bytes apart.
            for (long c = 0; c < bpp; ++c) {
                std::vector<int> ch(static_cast<size_t>(dw));
                for (long p = 0; p < dw; ++p) ch[p] = row[p * bpp + c];
                fill(ch, 1, ht[k - 1], ht[k]);
                // Copies the ends as well, which fill left as they were.
                for (long p = ht[k - 1]; p <= ht[k]; ++p) row[p * bpp + c] = ch[p];
            }
        }
        for (int v : row) out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

TEST(Scaling, EnlargementEqualsThePlainArithmetic) {
    // Ratios whose gaps round halves one way (1.5, 2, 8), have no halves (3), round
    // halves both ways (6.5: gaps of 6 and 7), barely enlarge (1.01) or open gaps too
    // wide for any table (70, across and down); widths that end chunks anywhere.
    struct Case {
        unsigned short x, y;
        long w, h;
    };
    const Case cases[] = {{150, 150, 37, 9},  {200, 300, 41, 5}, {300, 800, 13, 4}, {650, 650, 11, 4},
                          {101, 100, 230, 3}, {7000, 150, 3, 2}, {150, 7000, 3, 2}, {250, 133, 29, 7}};
    for (unsigned short bits : {8, 24}) {
        for (const Case& c : cases) {
            CDib src;
            MakeImage(src, bits, c.w, c.h, 100, 100, c.x + c.w + bits);
            // Extreme ends in the first lines, where gaps of every width meet them.
            for (long i = 0; i < c.w * bits / 8; ++i) src.GetImgBuf()[i] = (i / 3) % 2 ? 255 : 0;
            const std::vector<unsigned char> want = PlainEnlargement(src, c.x, c.y);
            for (bool inPlace : {true, false}) {
                CDib des;
                CScaling s;
                ASSERT_EQ(s.Reset(&src, &des, static_cast<short>(c.x), static_cast<short>(c.y)), 1);
                EXPECT_EQ(ConvertInBlocks(src, s, des, {3}, inPlace), want)
                    << bits << "-bit " << c.x << "/" << c.y << " in place " << inPlace;
            }
        }
    }
}

TEST(Scaling, SixteenBitLinesPassUnchanged) {
    CDib src, des;
    MakeImage(src, 16, 6, 3, 300, 300, 7);
    std::vector<unsigned char> before(src.GetImgBuf(), src.GetImgBuf() + src.GetBufSize());
    CScaling s;
    // Reset accepts the request to reduce 300 to 100 dpi, yet Convert gives back all three lines
    // at this depth with their bytes as they were.
    ASSERT_EQ(s.Reset(&src, &des, 100, 300), 1);
    EXPECT_EQ(s.Convert(nullptr, src.GetImgBuf(), 3, 1), 3);
    EXPECT_EQ(std::vector<unsigned char>(src.GetImgBuf(), src.GetImgBuf() + src.GetBufSize()), before);
}

TEST(Scaling, BlockSizing) {
    CDib src, des;
    ASSERT_EQ(src.NewPixelBmp(8, 20, 4, 100, 100), 1);
    CScaling s;
    ASSERT_EQ(s.Reset(&src, &des, 100, 300), 1);  // V: 0, 3, 6, ... 57; 58 lines
    // Four lines inside the image yield three lines each, 12 in all, while the first four yield
    // only 10. The maximum has to cover the larger case.
    EXPECT_EQ(s.CalcMaxDesBNLine(4), 12);
    // The whole image stops at its last line, 19 * 3 + 1 = 58, and does not reach 20 * 3 = 60.
    EXPECT_EQ(s.CalcMaxDesBNLine(20), 58);
    EXPECT_EQ(s.CalcMaxSrcBNLine(10), 4);
    EXPECT_EQ(s.CalcSrcBNLine(10), 4) << "lines 0-3 fill output lines 0-9; a fifth would reach 12";
    EXPECT_EQ(s.GetDesNPoint(2), 2);
    EXPECT_EQ(s.GetDesNPoint(0), 0);

    CScaling empty;
    // Before any Reset the line count comes back unchanged, and Convert reports 0 lines even with
    // null buffers.
    EXPECT_EQ(empty.CalcSrcBNLine(9), 9);
    EXPECT_EQ(empty.Convert(nullptr, nullptr, 3, 1), 0);
}

TEST(VScaling, OwnsAZeroedBuffer) {
    CVScaling v;
    // With no count set, allocation reports success but leaves the buffer null, so a result of 1
    // alone does not mean there is memory to use. SetCount has to come first.
    EXPECT_EQ(v.AllocBuf(), 1);
    EXPECT_EQ(v.GetBuf(), nullptr);
    v.SetCount(5);
    ASSERT_EQ(v.AllocBuf(), 1);
    ASSERT_NE(v.GetBuf(), nullptr);
    for (long i = 0; i < 5; ++i) EXPECT_EQ(v.GetBuf()[i], 0);
}
