// Rotation stage geometry, mirrors, channel swaps and the line helpers.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "lumikit/rotate.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct RotateProbe : CRotate {
    int CarryLines() const { return m_nCarryLines; }
    long CarryBytes() const { return m_pLineBuf ? m_nLineBufSize : 0; }
};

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
    unsigned short x = 0, y = 0;
    des.GetDPI(&x, &y);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 600);
    EXPECT_EQ(rot.CarryBytes(), 0);
    EXPECT_EQ(rot.CalcSrcBNLine(100), 0);

    Bytes block(3000 * 4);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
    const Bytes before = block;
    EXPECT_EQ(rot.Rotate(block.data(), 4), 4);
    EXPECT_EQ(block, before);
}

TEST(RotateReset, TiltedAngleSizesDestinationAndCarryBuffer) {
    for (double angle : {10.0, -10.0}) {
        SCOPED_TRACE(angle);
        CDib src, des;
        ASSERT_EQ(src.NewPixelBmp(24, 800, 1000, 300, 300), 1);
        RotateProbe rot;
        ASSERT_EQ(rot.Reset(&src, &des, angle), 1);
        EXPECT_EQ(rot.CarryLines(), 173);
        EXPECT_EQ(des.GetWidth(), 1125);
        EXPECT_EQ(des.GetHeight(), 960);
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
        EXPECT_EQ(des.GetWidth(), long(std::cos(5 * M_PI / 180) * 17 + std::sin(5 * M_PI / 180) * 9 + 2));
    }
}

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
    EXPECT_EQ(CRotate::VFlip(block.data(), 5, 2), 1);
    EXPECT_EQ(block, (Bytes{4, 4, 3, 3, 2, 2, 1, 1, 0, 0}));
    EXPECT_EQ(CRotate::VFlip(block.data(), 4, 2), 1);
    EXPECT_EQ(block, (Bytes{1, 1, 2, 2, 3, 3, 4, 4, 0, 0}));
}

TEST(RotateFlip, RedBlueSwapTouchesOnlyTheGivenPixels) {
    // Two lines of 8 bytes holding two pixels each and two padding bytes.
    const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18};
    const Bytes out = {3, 2, 1, 6, 5, 4, 7, 8, 13, 12, 11, 16, 15, 14, 17, 18};
    Bytes a = in, b = in;
    EXPECT_EQ(CRotate::RBFlip(a.data(), 2, 8, 2), 1);
    EXPECT_EQ(CImgFunc::RGBByte2BRGByte(b.data(), 2, 8, 2), 1);
    EXPECT_EQ(a, out);
    EXPECT_EQ(b, out);
}

TEST(ImgFunc, InvertComplementsEveryByte) {
    Bytes data = {0x00, 0xFF, 0x0F, 0xA5};
    EXPECT_EQ(CImgFunc::Invert(data.data(), 3), 1);
    EXPECT_EQ(data, (Bytes{0xFF, 0x00, 0xF0, 0xA5}));
}

TEST(ImgFunc, WordAlignWidensPackedLinesInPlace) {
    Bytes block(16, 0);
    const Bytes packed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::copy(packed.begin(), packed.end(), block.begin());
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
