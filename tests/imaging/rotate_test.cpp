// Rotation stage geometry, mirrors, channel swaps and the line helpers.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "lumikit/rotate.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Opens the inner state of the stage to the tests: the carry depth and buffer size that Reset
// works out, and the angle state that the turning tests set.
struct RotateProbe : CRotate {
    int CarryLines() const { return m_nCarryLines; }
    // Without a buffer the answer is 0 whatever the size field holds, so a leftover size cannot
    // look like memory still held.
    long CarryBytes() const { return m_pLineBuf ? m_nLineBufSize : 0; }
    void SwitchToTurning() { m_dAngleState = 1; }
};

// A 24-bit source whose every pixel is distinct, its lines top first.
Bytes MakeSource(CDib& src, long width, long height) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(src.NewPixelBmp(24, height, width, 300, 300), 1);
    Bytes lines(size_t(height * src.GetLineByte()), 0);
    for (long y = 0; y < height; ++y)
        for (long x = 0; x < width; ++x) {
            unsigned char* p = lines.data() + y * src.GetLineByte() + 3 * x;
            // The first two bytes are the pixel's column and row, so a turned pixel tells where it
            // came from. This holds up to 256 columns and rows. In the 40 x 30 source no pixel can
            // be mistaken for white, as byte 0 ends at 39.
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(100 + x % 7 + y % 5);
        }
    return lines;
}

// Turns the source in blocks of `block` lines; the destination lines, top first.
Bytes TurnInBlocks(CDib& src, const Bytes& lines, double angle, long block) {
    CDib des;
    RotateProbe rot;
    EXPECT_EQ(rot.Reset(&src, &des, angle), 1);
    rot.SwitchToTurning();
    // Room for the full height, so however many lines one call finishes, they fit.
    EXPECT_EQ(des.AllocBuffer(des.GetHeight()), 1);
    Bytes result;
    const long srcLineByte = src.GetLineByte(), desLineByte = des.GetLineByte();
    for (long y = 0; y < src.GetHeight(); y += block) {
        const long n = std::min(block, src.GetHeight() - y);
        // Each call sees a copy of its own lines and nothing else, so earlier lines that are still
        // needed must come from the stage's carry buffer. With blocks of 7 the 30 lines end in a
        // block of 2.
        Bytes chunk(lines.begin() + y * srcLineByte, lines.begin() + (y + n) * srcLineByte);
        // The return value is the number of destination lines finished by this call, found at the
        // start of the image buffer. They are appended at once because the next call uses the same
        // place.
        const long made = rot.Rotate(chunk.data(), n);
        result.insert(result.end(), des.GetImgBuf(), des.GetImgBuf() + made * desLineByte);
    }
    EXPECT_EQ(long(result.size()), des.GetHeight() * desLineByte) << "every line handed out";
    return result;
}

// The limit of 60 degrees is inclusive on both sides. NAN has to be refused too, although it
// compares as neither above nor below a limit.
TEST(RotateReset, AnglesBeyondSixtyDegreesAreRefused) {
    CDib src, des;
    ASSERT_EQ(src.NewPixelBmp(24, 20, 30, 300, 300), 1);
    struct Case {
        double angle;
        int result;
    } cases[] = {{60, 1}, {-60, 1}, {0, 1}, {60.0001, 0}, {-60.0001, 0}, {180, 0}, {NAN, 0}};
    for (const Case& c : cases) {
        CRotate rot;
        EXPECT_EQ(rot.Reset(&src, &des, c.angle), c.result) << c.angle;
    }
    CRotate rot;
    EXPECT_EQ(rot.Reset(nullptr, &des, 0), 0);
    CDib empty;
    EXPECT_EQ(rot.Reset(&empty, &des, 0), 0);
}

TEST(RotateReset, AngleZeroIsAnIdentityStage) {
    CDib src, des;
    ASSERT_EQ(src.NewPixelBmp(24, 800, 1000, 300, 600), 1);
    RotateProbe rot;
    ASSERT_EQ(rot.Reset(&src, &des, 0), 1);
    EXPECT_EQ(des.GetWidth(), 1000);
    EXPECT_EQ(des.GetHeight(), 800);
    EXPECT_EQ(des.GetNBit(), 24);
    // The two resolutions differ on purpose, so a swap or a copy of one into both would show.
    unsigned short x = 0, y = 0;
    des.GetDPI(&x, &y);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 600);
    EXPECT_EQ(rot.CarryBytes(), 0);
    EXPECT_EQ(rot.CalcSrcBNLine(100), 0);

    // 1000 pixels of three bytes make a 3000-byte line, so this is a block of four lines.
    Bytes block(3000 * 4);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
    const Bytes before = block;
    // At angle 0 the lines stay in the caller's block: all four are reported as done and not a
    // byte changes.
    EXPECT_EQ(rot.Rotate(block.data(), 4), 4);
    EXPECT_EQ(block, before);
}

TEST(RotateReset, TiltedAngleSizesDestinationAndCarryBuffer) {
    // Both directions must give the same sizes, since these depend on the size of the sine and not
    // on its sign.
    for (double angle : {10.0, -10.0}) {
        SCOPED_TRACE(angle);
        CDib src, des;
        ASSERT_EQ(src.NewPixelBmp(24, 800, 1000, 300, 300), 1);
        RotateProbe rot;
        ASSERT_EQ(rot.Reset(&src, &des, angle), 1);
        // sin 10° * 1000 = 173.6, cut to 173: the number of source lines that one turned line
        // crosses over the full width.
        EXPECT_EQ(rot.CarryLines(), 173);
        // cos 10° * 1000 + sin 10° * 800 + 2 = 984.8 + 138.9 + 2 = 1125.7, cut to 1125.
        EXPECT_EQ(des.GetWidth(), 1125);
        // cos 10° * 800 = 787.8, which with the 173 carry lines gives 960. The CalcSrcBNLine(5000)
        // check stops at the same number.
        EXPECT_EQ(des.GetHeight(), 960);
        // Two lines more than the carry depth, each as long as a destination line.
        EXPECT_EQ(rot.CarryBytes(), 175 * des.GetLineByte());
        EXPECT_EQ(rot.CalcSrcBNLine(100), 271);   // cos 10° * 100 + 173
        EXPECT_EQ(rot.CalcSrcBNLine(5000), 960);  // limited to the source height

        // A new Reset at angle 0 releases the carry buffer.
        ASSERT_EQ(rot.Reset(&src, &des, 0), 1);
        EXPECT_EQ(rot.CarryBytes(), 0);
        EXPECT_EQ(rot.CalcSrcBNLine(100), 0);
    }
}

TEST(RotateReset, DestinationKeepsTheDepthWithATableOfItsSize) {
    for (unsigned short bit : {1, 4, 8, 16, 24, 32}) {
        CDib src, des;
        ASSERT_EQ(src.NewPixelBmp(bit, 9, 17, 200, 200), 1);
        CRotate rot;
        ASSERT_EQ(rot.Reset(&src, &des, 5), 1) << bit;
        EXPECT_EQ(des.GetNBit(), bit);
        EXPECT_EQ(des.GetPalNColor(), src.GetPalNColor());
        // The same width formula for a 17 x 9 source: 16.9 + 0.8 + 2 = 19.7, cut to 19 at each
        // depth.
        EXPECT_EQ(des.GetWidth(), long(std::cos(5 * M_PI / 180) * 17 + std::sin(5 * M_PI / 180) * 9 + 2));
    }
}

TEST(RotateTurn, BlocksOfAnySizeGiveTheSameTurnedImage) {
    for (double angle : {7.0, -12.0}) {
        SCOPED_TRACE(angle);
        CDib src;
        const long width = 40, height = 30;
        const Bytes lines = MakeSource(src, width, height);
        // The whole image in one call is the reference for the block runs. At -12 degrees a turned
        // line crosses about 8 source lines, so neither blocks of 1 nor of 7 can hold one, and the
        // result depends on the carried lines.
        const Bytes whole = TurnInBlocks(src, lines, angle, height);
        EXPECT_EQ(TurnInBlocks(src, lines, angle, 1), whole);
        EXPECT_EQ(TurnInBlocks(src, lines, angle, 7), whole);

        // Every destination pixel is white or the nearest source pixel of its position.
        CDib des;
        CRotate rot;
        ASSERT_EQ(rot.Reset(&src, &des, angle), 1);
        const double r = angle * 0.017453292222222222, sn = std::sin(r), cs = std::cos(r);
        const long h = long(std::fabs(sn) * width);
        // The source position of destination pixel (0, 0). At 7 degrees h is 4, so it lies four
        // rows above the source and is white. Pixel (0, 4) then comes to column 0.01 and row 0.47
        // before the floor, which is source pixel (0, 0).
        const double c0 = sn > 0 ? 0 : height * sn, r0 = sn > 0 ? -h : 0;
        long inside = 0;
        for (long y = 0; y < des.GetHeight(); ++y)
            for (long x = 0; x < des.GetWidth(); ++x) {
                // floor after adding 0.5 rounds to nearest on both sides of zero. A bare cast
                // would pull -0.2 up to 0 and count a pixel outside the source as inside.
                const long sc = long(std::floor(c0 + x * cs - y * sn + 0.5));
                const long sr = long(std::floor(r0 + x * sn + y * cs + 0.5));
                const unsigned char* got = whole.data() + y * des.GetLineByte() + 3 * x;
                if (sc < 0 || sc >= width || sr < 0 || sr >= height) {
                    // The AND of the three bytes is 255 only if each of them is 255.
                    ASSERT_EQ(got[0] & got[1] & got[2], 255) << x << "," << y;
                } else {
                    ++inside;
                    ASSERT_EQ(got[0], sc) << x << "," << y;
                    ASSERT_EQ(got[1], sr) << x << "," << y;
                }
            }
        // More than 1080 of the 1200 source pixels' worth must land inside; otherwise an almost
        // white result could pass the loop.
        EXPECT_GT(inside, width * height * 9 / 10);
    }
}

// Below 8 bits the pixels inside a byte are reversed as well as the bytes: 01 02 F0 at one bit
// becomes 0F 40 80. From 16 bits up, the bytes within a pixel keep their order. An unknown depth
// still returns 1.
TEST(RotateFlip, HFlipMirrorsEveryDepth) {
    struct Case {
        short bit;
        Bytes in, out;
    } cases[] = {
        {1, {0x01}, {0x80}},
        {1, {0x01, 0x00}, {0x00, 0x80}},
        {1, {0x01, 0x02, 0xF0}, {0x0F, 0x40, 0x80}},
        {4, {0x12, 0x34}, {0x43, 0x21}},
        {4, {0x12, 0x34, 0x56}, {0x65, 0x43, 0x21}},
        {8, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
        {16, {0xA0, 0xA1, 0xB0, 0xB1}, {0xB0, 0xB1, 0xA0, 0xA1}},
        {16, {1, 2, 3, 4, 5, 6}, {5, 6, 3, 4, 1, 2}},
        {24, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {7, 8, 9, 4, 5, 6, 1, 2, 3}},
        {32, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 7, 8, 1, 2, 3, 4}},
        {2, {1, 2, 3}, {1, 2, 3}},  // unknown depth: left alone
    };
    for (const Case& c : cases) {
        // Two lines with two bytes of padding after each, which must not move.
        const long n = long(c.in.size()), stride = n + 2;
        Bytes block, expected;
        for (int line = 0; line < 2; ++line) {
            block.insert(block.end(), c.in.begin(), c.in.end());
            block.insert(block.end(), {0xEE, 0xEE});
            expected.insert(expected.end(), c.out.begin(), c.out.end());
            expected.insert(expected.end(), {0xEE, 0xEE});
        }
        EXPECT_EQ(CRotate::HFlip(block.data(), c.bit, 2, stride, n), 1);
        EXPECT_EQ(block, expected) << c.bit << " bits, " << n << " bytes";
    }
}

TEST(RotateFlip, VFlipExchangesLinesAroundTheMiddle) {
    Bytes block = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
    // With an odd number of lines the middle one has no partner and stays.
    EXPECT_EQ(CRotate::VFlip(block.data(), 5, 2), 1);
    EXPECT_EQ(block, (Bytes{4, 4, 3, 3, 2, 2, 1, 1, 0, 0}));
    // Four of the five lines are given, so the last one must not move.
    EXPECT_EQ(CRotate::VFlip(block.data(), 4, 2), 1);
    EXPECT_EQ(block, (Bytes{1, 1, 2, 2, 3, 3, 4, 4, 0, 0}));
}

// A wide line is exchanged piece by piece; every byte, also the last ones past the last
// whole piece, must arrive.
TEST(RotateFlip, VFlipExchangesWholeWideLines) {
    const long len = 5100 * 3 + 1;
    Bytes block(static_cast<size_t>(3 * len));
    // Adding the line number i / len and the odd step makes the three lines differ in each column
    // (by 100, modulo 256), so a byte left in its old line is noticed.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7 + i / len);
    Bytes expected(block.size());
    for (long line = 0; line < 3; ++line)
        std::copy_n(block.begin() + (2 - line) * len, len, expected.begin() + line * len);
    EXPECT_EQ(CRotate::VFlip(block.data(), 3, len), 1);
    EXPECT_EQ(block, expected);
}

TEST(RotateFlip, RedBlueSwapTouchesOnlyTheGivenPixels) {
    // Two lines of 8 bytes holding two pixels each and two padding bytes.
    const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18};
    const Bytes out = {3, 2, 1, 6, 5, 4, 7, 8, 13, 12, 11, 16, 15, 14, 17, 18};
    Bytes a = in, b = in;
    EXPECT_EQ(CRotate::RBFlip(a.data(), 2, 8, 2), 1);
    // Both helpers must give the same result on the same input.
    EXPECT_EQ(CImgFunc::RGBByte2BRGByte(b.data(), 2, 8, 2), 1);
    EXPECT_EQ(a, out);
    EXPECT_EQ(b, out);
}

TEST(ImgFunc, InvertComplementsEveryByte) {
    Bytes data = {0x00, 0xFF, 0x0F, 0xA5};
    // The length is 3, so the fourth byte has to survive.
    EXPECT_EQ(CImgFunc::Invert(data.data(), 3), 1);
    EXPECT_EQ(data, (Bytes{0xFF, 0x00, 0xF0, 0xA5}));
}

TEST(ImgFunc, WordAlignWidensPackedLinesInPlace) {
    Bytes block(16, 0);
    const Bytes packed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::copy(packed.begin(), packed.end(), block.begin());
    // The block already has room for both widened lines. The second line has to move from offset 5
    // to 8 before the first gets its 255 padding at 5 to 7, which would overwrite it.
    EXPECT_EQ(CImgFunc::WordAlign(block.data(), 2, 8, 5), 1);
    EXPECT_EQ(block, (Bytes{1, 2, 3, 4, 5, 255, 255, 255, 6, 7, 8, 9, 10, 255, 255, 255}));

    // Lines that are already aligned stay as they are.
    Bytes same = packed;
    EXPECT_EQ(CImgFunc::WordAlign(same.data(), 2, 5, 5), 1);
    EXPECT_EQ(same, packed);
}

TEST(ImgFunc, ColourPlanesBecomeBlueGreenRedPixels) {
    // Lines of 8 bytes: planes red, green, blue of two pixels, then two padding bytes.
    Bytes block = {10, 11, 20, 21, 30, 31, 0xEE, 0xEE, 40, 41, 50, 51, 60, 61, 0xEE, 0xEE};
    EXPECT_EQ(CImgFunc::RGBLine2BRGByte(block.data(), 2, 8, 2), 1);
    EXPECT_EQ(block, (Bytes{30, 20, 10, 31, 21, 11, 0xEE, 0xEE, 60, 50, 40, 61, 51, 41, 0xEE, 0xEE}));
    // Planes that do not fit in a line are refused rather than spilled into the next.
    EXPECT_EQ(CImgFunc::RGBLine2BRGByte(block.data(), 2, 8, 3), 0);
}

}  // namespace
