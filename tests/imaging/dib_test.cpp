// CDib: creation, header queries, palettes and the block and line file operations.
#include <string.h>

#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "dib_util.h"
#include "lumikit/dib.h"
#include "lumikit/palette.h"

namespace {

using dibtest::TempDir;

// Reaches the protected file header and sizes.
struct DibProbe : CDib {
    // By value: the packed fields cannot be bound to references.
    BITMAPFILEHEADER FileHeader() const { return m_bmfHeader; }
    // Info header plus colour table, in bytes: 40 + 256 * 4 = 1064 for an 8-bit image, 40 alone
    // for a 24-bit one.
    unsigned InfoSize() const { return m_nInfoSize; }
};

static_assert(!std::is_copy_constructible_v<CDib> && !std::is_copy_assignable_v<CDib>,
              "two CDib objects must never own the same blocks");

// Each row gives the bytes that hold pixels, then that count rounded up to a multiple of four. For
// 33 one-bit pixels, 33 bits need 5 bytes and the line takes 8. A width of 0 still counts one
// byte, so its line takes 4.
TEST(DibLayout, LineBytesFollowTheDepthTable) {
    struct Case {
        unsigned short bit;
        long width, wbyte, lineByte;
    } cases[] = {
        {1, 1, 1, 4},    {1, 0, 1, 4},    {1, 9, 2, 4},    {1, 33, 5, 8}, {4, 3, 2, 4},
        {4, 0, 1, 4},    {4, 9, 5, 8},    {8, 5, 5, 8},    {8, 4, 4, 4},  {16, 3, 6, 8},
        {24, 5, 15, 16}, {24, 4, 12, 12}, {32, 3, 12, 12},
    };
    for (const Case& c : cases) {
        DibProbe dib;
        // The creation calls take the height before the width, so 7 is the number of lines and the
        // factor in the size checks below.
        ASSERT_EQ(dib.NewPixelBmp(c.bit, 7, c.width, 300, 300), 1) << c.bit;
        EXPECT_EQ(dib.GetWByte(), c.wbyte) << c.bit << " bits, width " << c.width;
        EXPECT_EQ(dib.GetLineByte(), c.lineByte) << c.bit << " bits, width " << c.width;
        // The header stays consistent with the sizes.
        const BITMAPINFOHEADER* bih = dib.GetInfoHeader();
        EXPECT_EQ(bih->biSizeImage, DWORD(7 * c.lineByte));
        // The unary plus turns the packed field into a plain temporary, because the gtest macros
        // take their arguments by reference. The 14 bytes are the file header in front of the info
        // block.
        EXPECT_EQ(+dib.FileHeader().bfOffBits, 14u + dib.InfoSize());
        EXPECT_EQ(+dib.FileHeader().bfSize, 14u + dib.InfoSize() + bih->biSizeImage);
        EXPECT_EQ(dib.GetImgsize(), 7 * c.lineByte);
    }
}

// The width is the number of whole pixels that fit: 10 bytes at 24 bits give 3, and 9 bytes at 32
// bits give 2. In that last row GetLineByte goes by the pixels, 2 * 4 = 8, while biSizeImage goes
// by the given 9 bytes and counts 12 for each of the two lines.
TEST(DibLayout, ByteWidthGivesPixelWidth) {
    struct Case {
        unsigned short bit;
        long bytes, width, lineByte;
    } cases[] = {{1, 3, 24, 4}, {4, 5, 10, 8}, {8, 6, 6, 8}, {16, 7, 3, 8}, {24, 10, 3, 12}, {32, 9, 2, 8}};
    for (const Case& c : cases) {
        CDib dib;
        ASSERT_EQ(dib.NewByteBmp(c.bit, 2, c.bytes, 300, 300), 1);
        EXPECT_EQ(dib.GetWidth(), c.width) << c.bit;
        EXPECT_EQ(dib.GetLineByte(), c.lineByte) << c.bit;
        // The header sizes count the given bytes, padded.
        EXPECT_EQ(dib.GetInfoHeader()->biSizeImage, DWORD(2 * ((c.bytes + 3) / 4 * 4))) << c.bit;
    }
}

TEST(DibCreate, PaletteImagesGetAGreyRampAndDeepImagesNone) {
    DibProbe grey;
    ASSERT_EQ(grey.NewPixelBmp(8, 10, 10, 300, 300, nullptr), 1);
    EXPECT_EQ(+grey.FileHeader().bfType, 0x4D42);
    // 14 + 40 + 256 * 4 = 1078 is where the pixels of an 8-bit file start. The 24-bit image
    // further down has no table, so its pixels start at 54.
    EXPECT_EQ(+grey.FileHeader().bfOffBits, 1078u);
    EXPECT_EQ(grey.GetClrUsed(), 256u);
    EXPECT_EQ(grey.GetPalNColor(), 256);
    const RGBQUAD* q = grey.GetRgbQuad();
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(q[i].rgbBlue, i);
        ASSERT_EQ(q[i].rgbGreen, i);
        ASSERT_EQ(q[i].rgbRed, i);
        ASSERT_EQ(q[i].rgbReserved, 0);
    }
    EXPECT_EQ(grey.IsGray8(), 1);

    DibProbe nibble;
    ASSERT_EQ(nibble.NewPixelBmp(4, 1, 1, 300, 300), 1);
    EXPECT_EQ(+nibble.FileHeader().bfOffBits, 14u + 40 + 64);
    // Sixteen greys spread evenly over 0 to 255 need steps of 0x11 = 17, since 15 * 17 = 255.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(nibble.GetRgbQuad()[i].rgbRed, 0x11 * i);
    // The table is pure grey, but IsGray8 also asks for a depth of 8.
    EXPECT_EQ(nibble.IsGray8(), 0);

    CDib bilevel;
    ASSERT_EQ(bilevel.NewPixelBmp(1, 1, 1, 300, 300), 1);
    const RGBQUAD* bw = bilevel.GetRgbQuad();
    // A sum of 0 proves all three channels black in one check; the AND on the next line does the
    // same for white.
    EXPECT_EQ(bw[0].rgbBlue + bw[0].rgbGreen + bw[0].rgbRed, 0);
    EXPECT_EQ(bw[1].rgbBlue & bw[1].rgbGreen & bw[1].rgbRed, 0xFF);
    EXPECT_EQ(bw[1].rgbReserved, 0);

    DibProbe colour;
    ASSERT_EQ(colour.NewPixelBmp(24, 10, 10, 300, 300), 1);
    EXPECT_EQ(+colour.FileHeader().bfOffBits, 54u);
    EXPECT_EQ(colour.GetRgbQuad(), nullptr);
    EXPECT_EQ(colour.GetLogPalette(0), nullptr);
    EXPECT_EQ(colour.CreatePalette(), nullptr);
}

TEST(DibCreate, GivenPaletteIsCopiedAndHeaderCreationIgnoresPalettes) {
    RGBQUAD pal[16];
    // RGBQUAD stores blue first, so entry 1 is blue 1, green 2, red 199. The red 0x11 expected in
    // the copy below cannot come from this table, whose reds run from 185 to 200.
    for (int i = 0; i < 16; ++i) pal[i] = RGBQUAD{BYTE(i), BYTE(2 * i), BYTE(200 - i), 0};
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(4, 3, 3, 150, 600, pal), 1);
    EXPECT_EQ(memcmp(dib.GetRgbQuad(), pal, sizeof pal), 0);

    BITMAPINFOHEADER h{};
    ASSERT_EQ(dib.GetInfoHeader(&h), 1);
    // Both fields get values that the new image must not take over: the copy reports the full 16
    // colours of its depth and no compression.
    h.biClrUsed = 3;
    h.biCompression = 1;
    CDib copy;
    ASSERT_EQ(copy.NewBmp(&h), 1);
    EXPECT_EQ(copy.GetWidth(), 3);
    EXPECT_EQ(copy.GetHeight(), 3);
    EXPECT_EQ(copy.GetClrUsed(), 16u);
    EXPECT_EQ(copy.GetInfoHeader()->biCompression, 0u);
    EXPECT_EQ(copy.GetRgbQuad()[1].rgbRed, 0x11);  // a grey ramp, not the source's table
    unsigned short x = 0, y = 0;
    copy.GetDPI(&x, &y);
    EXPECT_EQ(x, 150);
    EXPECT_EQ(y, 600);
}

TEST(DibCreate, UnsupportedDepthLeavesTheImageAlone) {
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(8, 4, 4, 300, 300), 1);
    ASSERT_EQ(dib.AllocBuffer(4), 1);
    unsigned char* buf = dib.GetImgBuf();
    // All three creation calls must refuse these depths before they touch the object. The checks
    // after the loop want the old 4 x 4 image and the very same buffer pointer, so freeing and
    // allocating again would not do.
    for (unsigned short bit : {0, 2, 12, 48}) {
        EXPECT_EQ(dib.NewPixelBmp(bit, 9, 9, 300, 300), 0);
        EXPECT_EQ(dib.NewByteBmp(bit, 9, 9, 300, 300), 0);
        BITMAPINFOHEADER h{};
        h.biBitCount = bit;
        EXPECT_EQ(dib.NewBmp(&h), 0);
    }
    EXPECT_EQ(dib.GetNBit(), 8);
    EXPECT_EQ(dib.GetWidth(), 4);
    EXPECT_EQ(dib.GetImgBuf(), buf);
    EXPECT_EQ(dib.GetBufNLine(), 4);
}

TEST(DibCreate, EmptyObjectAnswersZero) {
    CDib dib;
    EXPECT_EQ(dib.GetWidth(), 0);
    EXPECT_EQ(dib.GetLineByte(), 0);
    EXPECT_EQ(dib.GetInfoHeader(), nullptr);
    EXPECT_EQ(dib.GetRgbQuad(), nullptr);
    EXPECT_EQ(dib.GetImgBuf(), nullptr);
    BITMAPINFOHEADER h;
    // The fill pattern makes a stray write visible: biWidth must still read 0x5A5A5A5A after the
    // failed call.
    memset(&h, 0x5A, sizeof h);
    EXPECT_EQ(dib.GetInfoHeader(&h), 0);
    EXPECT_EQ(+h.biWidth, 0x5A5A5A5A);
    // Without an image the line length is 0, so there is nothing to size a buffer by and the call
    // fails.
    EXPECT_EQ(dib.AllocBuffer(3), 0);
    EXPECT_EQ(dib.GetBufNLine(), 0);
}

TEST(DibResolution, DpiIsStoredAsPixelsPerMetre) {
    struct Case {
        unsigned short dpi;
        LONG ppm;
    } cases[] = {{300, 11811}, {600, 23622}, {75, 2953}, {1, 39}, {0, 0}, {65535, 2580118}};
    for (const Case& c : cases) {
        CDib dib;
        // Each value goes in as the horizontal resolution here and as the vertical one through
        // SetDPI below, so both axes are covered and a swap would show.
        ASSERT_EQ(dib.NewPixelBmp(24, 1, 1, c.dpi, 100), 1);
        EXPECT_EQ(dib.GetInfoHeader()->biXPelsPerMeter, c.ppm) << c.dpi;
        dib.SetDPI(7, c.dpi);
        EXPECT_EQ(dib.GetInfoHeader()->biYPelsPerMeter, c.ppm) << c.dpi;
        unsigned short x = 0, y = 0;
        dib.GetDPI(&x, &y);
        EXPECT_EQ(x, 7);
        EXPECT_EQ(y, c.dpi);
    }
}

TEST(DibBuffer, AllocationFillsWhiteAndZeroLeavesNoBuffer) {
    CDib dib;
    // Five pixels of 3 bytes make 15 and pad to 16, so the three lines allocated below take 48
    // bytes.
    ASSERT_EQ(dib.NewPixelBmp(24, 10, 5, 300, 300), 1);
    EXPECT_EQ(dib.GetImgBuf(), nullptr);
    ASSERT_EQ(dib.AllocBuffer(3), 1);
    ASSERT_NE(dib.GetImgBuf(), nullptr);
    EXPECT_EQ(dib.GetBufNLine(), 3);
    EXPECT_EQ(dib.GetImgBlockNline(), 3);
    EXPECT_EQ(dib.GetBufSize(), 48);
    EXPECT_EQ(dib.GetImgBlockSize(), 48);
    for (long i = 0; i < dib.GetBufSize(); ++i) ASSERT_EQ(dib.GetImgBuf()[i], 0xFF);

    // Zero lines is a valid request that ends with no buffer and both counts at 0, whereas the
    // negative count below is reported as a failure.
    EXPECT_EQ(dib.AllocBuffer(0), 1);
    EXPECT_EQ(dib.GetImgBuf(), nullptr);
    EXPECT_EQ(dib.GetBufNLine(), 0);
    EXPECT_EQ(dib.GetImgBlockNline(), 0);

    EXPECT_EQ(dib.AllocBuffer(-1), 0);
    EXPECT_EQ(dib.GetImgBuf(), nullptr);

    // Creating a new image drops the buffer and both counts.
    ASSERT_EQ(dib.AllocBuffer(2), 1);
    ASSERT_EQ(dib.NewPixelBmp(8, 3, 3, 300, 300), 1);
    EXPECT_EQ(dib.GetImgBuf(), nullptr);
    EXPECT_EQ(dib.GetBufNLine(), 0);
    EXPECT_EQ(dib.GetImgBlockNline(), 0);
}

TEST(DibHeader, SizeChangesKeepTheHeaderConsistent) {
    DibProbe dib;
    ASSERT_EQ(dib.NewPixelBmp(24, 10, 5, 300, 300), 1);
    ASSERT_EQ(dib.AllocBuffer(2), 1);
    // SetSize takes the width first, unlike the creation calls: 4 lines of 24 bytes give 96.
    dib.SetSize(7, 4);  // 21 -> 24 line bytes
    EXPECT_EQ(dib.GetInfoHeader()->biSizeImage, 96u);
    EXPECT_EQ(+dib.FileHeader().bfSize, 54u + 96u);
    // One pixel of 3 bytes pads to 4, times the 4 lines still set, makes 16. Nine lines then make
    // 36.
    dib.SetWidth(1);
    EXPECT_EQ(dib.GetInfoHeader()->biSizeImage, 16u);
    dib.SetHeight(9);
    EXPECT_EQ(dib.GetInfoHeader()->biSizeImage, 36u);
    EXPECT_EQ(+dib.FileHeader().bfSize, 54u + 36u);
    EXPECT_EQ(dib.GetBufNLine(), 2);  // the buffer is left alone
}

TEST(DibPalette, IsGray8NeedsEqualChannelsNotARamp) {
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(8, 1, 1, 300, 300), 1);
    RGBQUAD pal[256];
    // A falling ramp with a non-zero reserved byte still counts as grey, because only the three
    // colour channels of an entry matter, not its place in the table.
    for (int i = 0; i < 256; ++i) pal[i] = RGBQUAD{BYTE(255 - i), BYTE(255 - i), BYTE(255 - i), 7};
    dib.SetPalette(pal);
    EXPECT_EQ(dib.IsGray8(), 1);
    // Entry 200 is 55 in each channel. Flipping the lowest bit makes its green 54, and this one
    // entry is enough to turn the answer to 0.
    pal[200].rgbGreen ^= 1;
    dib.SetPalette(pal);
    EXPECT_EQ(dib.IsGray8(), 0);
}

TEST(DibPalette, LogicalPaletteIsCachedUntilThePaletteChanges) {
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(4, 1, 1, 300, 300), 1);
    RGBQUAD pal[16];
    // A different formula for each channel exposes mixed-up fields: entry 3 is blue 3, green 48,
    // red 252, and its reserved byte 1 must arrive in peFlags.
    for (int i = 0; i < 16; ++i) pal[i] = RGBQUAD{BYTE(i), BYTE(16 * i), BYTE(255 - i), BYTE(i & 1)};
    dib.SetPalette(pal);

    LOGPALETTE* lp = dib.GetLogPalette(0);
    ASSERT_NE(lp, nullptr);
    EXPECT_EQ(lp->palVersion, 0x300);
    EXPECT_EQ(lp->palNumEntries, 16);
    EXPECT_EQ(lp->palPalEntry[3].peRed, 252);
    EXPECT_EQ(lp->palPalEntry[3].peGreen, 48);
    EXPECT_EQ(lp->palPalEntry[3].peBlue, 3);
    EXPECT_EQ(lp->palPalEntry[3].peFlags, 1);
    // The same pointer shows that the cached palette is handed out again.
    EXPECT_EQ(dib.GetLogPalette(0), lp);

    pal[3].rgbRed = 9;
    dib.SetPalette(pal);
    // The pointer is fetched anew, since SetPalette makes the cached palette stale and nothing
    // here promises that the old block outlives the change.
    lp = dib.GetLogPalette(0);
    EXPECT_EQ(lp->palPalEntry[3].peRed, 9);

    // Changing the table behind the object's back shows only after a renewal.
    dib.GetRgbQuad()[3].rgbRed = 77;
    // An argument of 0 accepts the cached palette, which still has red 9; the 1 on the next line
    // has it renewed from the table and brings up 77.
    EXPECT_EQ(dib.GetLogPalette(0)->palPalEntry[3].peRed, 9);
    EXPECT_EQ(dib.GetLogPalette(1)->palPalEntry[3].peRed, 77);

    HPALETTE hpal = dib.CreatePalette();
    ASSERT_NE(hpal, nullptr);
    EXPECT_EQ(LK_GetPaletteSize(hpal), 16u);
    // Entry 5 is blue 5, green 80, red 250, an exact match for the colour asked for.
    EXPECT_EQ(LK_GetNearestPaletteIndex(hpal, LK_RGB(250, 80, 5)), 5u);
    EXPECT_EQ(LK_DeletePalette(hpal), 1);
}

// ---------------------------------------------------------------- file operations

// An 8-bit image whose line k (0 = top) holds the value k in every pixel byte; the buffer
// holds all of it, bottom line first as in a file.
void MakeNumberedImage(CDib& dib, long height, long width = 6) {
    // A failing ASSERT_EQ leaves only this helper, which must return void for it to compile; the
    // calling test goes on.
    ASSERT_EQ(dib.NewPixelBmp(8, height, width, 300, 300), 1);
    ASSERT_EQ(dib.AllocBuffer(height), 1);
    // The line number has to fit in a byte, so images of up to 256 lines stay unambiguous; the
    // tallest one here has 150. Only the pixel bytes are set, and the padding keeps the 0xFF of
    // the fresh buffer.
    for (long k = 0; k < height; ++k) memset(dibtest::TopLine(dib, k), int(k), size_t(width));
}

// The top-line numbers of the lines in the buffer, in buffer order.
std::vector<int> BufferLines(const CDib& dib) {
    std::vector<int> lines;
    // The count is that of the lines in the current block, not of the buffer: after a 5-line read
    // into a 100-line buffer this yields five numbers.
    for (long i = 0; i < dib.GetImgBlockNline(); ++i) lines.push_back(dib.GetImgBuf()[i * dib.GetLineByte()]);
    return lines;
}

// The loop ends only by hitting the end value exactly, so the distance must be a multiple of the
// step and have its sign. Range(29, -1, -3) gives 29, 26 and so on down to 2, then stops at -1.
std::vector<int> Range(int from, int to, int step) {  // from, from+step, ... while != to
    std::vector<int> v;
    for (int i = from; i != to; i += step) v.push_back(i);
    return v;
}

class DibFile : public ::testing::Test {
protected:
    // Writes a numbered image of the given height to "numbered.bmp" and opens it.
    void WriteNumbered(long height) {
        CDib src;
        MakeNumberedImage(src, height);
        CFile out(path.c_str(), CFile::modeCreate | CFile::modeWrite);
        ASSERT_EQ(src.WriteBmp(out), 1);
        // The writer is closed before the same path is opened again. The test then finds the
        // member file open for reading only.
        out.Close();
        ASSERT_TRUE(file.Open(path.c_str(), CFile::modeRead));
    }

    // The order of these members matters: path is built from dir, and on destruction file goes
    // before the directory that holds it.
    TempDir dir;
    std::string path = dir.File("numbered.bmp");
    CFile file;
};

TEST_F(DibFile, WholeImageRoundTripAndHeaderPosition) {
    WriteNumbered(150);
    CDib back;
    ASSERT_EQ(back.ReadBmpHead(file), 1);
    // Reading the header leaves the file at the first pixel byte and allocates no buffer.
    EXPECT_EQ(file.GetPosition(), 1078u);
    EXPECT_EQ(back.GetImgBuf(), nullptr);
    EXPECT_EQ(back.GetHeight(), 150);
    EXPECT_EQ(back.IsGray8(), 1);

    // The file stands at 1078 here, so ReadBmp has to work from this position as well as from the
    // start of a newly opened file. It allocates a buffer for the whole height itself.
    ASSERT_EQ(back.ReadBmp(file), 1);
    EXPECT_EQ(back.GetBufNLine(), 150);
    EXPECT_EQ(back.GetImgBlockNline(), 150);
    EXPECT_EQ(BufferLines(back), Range(149, -1, -1));
    EXPECT_EQ(dibtest::ReadFileBytes(path).size(), 1078u + 150 * 8);
}

TEST_F(DibFile, ReadImageBlockTakesLinesFromTheTop) {
    WriteNumbered(150);
    CDib dib;
    ASSERT_EQ(dib.ReadBmpHead(file), 1);
    ASSERT_EQ(dib.AllocBuffer(100), 1);

    // A count of 0 asks for as many lines as the buffer holds. The start is counted from the top,
    // but the lines land bottom first, 99 down to 0.
    EXPECT_EQ(dib.ReadImageBlock(file, 0, 0), 100);
    EXPECT_EQ(BufferLines(dib), Range(99, -1, -1));

    EXPECT_EQ(dib.ReadImageBlock(file, 20, 5), 5);
    EXPECT_EQ(BufferLines(dib), Range(24, 19, -1));

    // A block reaching past the bottom line holds only the image's lines.
    EXPECT_EQ(dib.ReadImageBlock(file, 120, 0), 30);
    EXPECT_EQ(BufferLines(dib), Range(149, 119, -1));
    EXPECT_EQ(dib.ReadImageBlock(file, 150, 0), 0);
    EXPECT_EQ(dib.ReadImageBlock(file, -1, 0), 0);
}

TEST_F(DibFile, ReadImageBlockOnATruncatedFileCountsWholeLines) {
    WriteNumbered(150);
    CDib dib;
    ASSERT_EQ(dib.ReadBmpHead(file), 1);
    ASSERT_EQ(dib.AllocBuffer(100), 1);
    file.Close();
    // Cut the file in the middle of the line data, then ask for the top 100 lines.
    std::vector<unsigned char> bytes = dibtest::ReadFileBytes(path);
    bytes.resize(bytes.size() - 8 * 10 - 3);
    dibtest::WriteFileBytes(path, bytes);
    ASSERT_TRUE(file.Open(path.c_str(), CFile::modeRead));
    EXPECT_EQ(dib.ReadImageBlock(file, 0, 0), 89);
    EXPECT_EQ(dib.GetImgBlockNline(), 89);
    EXPECT_EQ(BufferLines(dib), Range(99, 10, -1));
}

TEST_F(DibFile, ReadLineWalksDownTheImage) {
    WriteNumbered(100);
    CDib dib;
    ASSERT_EQ(dib.ReadBmpHead(file), 1);
    ASSERT_EQ(dib.AllocBuffer(10), 1);

    ASSERT_EQ(dib.LineMoveHome(file), 1);
    EXPECT_EQ(dib.GetLinePosition(file), 0);
    EXPECT_EQ(dib.ReadLine(file, 10, 1), 10);
    EXPECT_EQ(BufferLines(dib), Range(9, -1, -1));
    EXPECT_EQ(dib.GetLinePosition(file), 10);
    EXPECT_EQ(dib.ReadLine(file, 10, 1), 10);
    EXPECT_EQ(BufferLines(dib), Range(19, 9, -1));
    EXPECT_EQ(dib.GetLinePosition(file), 20);

    // One line of every three, the bottom line of each group.
    ASSERT_EQ(dib.LineMoveHome(file), 1);
    EXPECT_EQ(dib.ReadLine(file, 10, 3), 10);
    EXPECT_EQ(BufferLines(dib), Range(29, -1, -3));
    EXPECT_EQ(dib.GetLinePosition(file), 30);

    // Near the bottom only whole groups that are left are read.
    ASSERT_EQ(dib.LineMoveTo(file, 93), 1);
    EXPECT_EQ(dib.ReadLine(file, 10, 3), 2);
    EXPECT_EQ(BufferLines(dib), (std::vector<int>{98, 95}));
    EXPECT_EQ(dib.GetLinePosition(file), 99);
    EXPECT_EQ(dib.ReadLine(file, 10, 3), 0);
    EXPECT_EQ(dib.ReadLine(file, 10, 0), 0);  // no step: nothing, no division by zero

    ASSERT_EQ(dib.LineMoveEnd(file), 1);
    // The end position is one past the last line number, 99, so a read from there finds nothing.
    EXPECT_EQ(dib.GetLinePosition(file), 100);
    EXPECT_EQ(dib.ReadLine(file, 10, 1), 0);
    ASSERT_EQ(dib.LineMoveTo(file, 40), 1);
    ASSERT_EQ(dib.LineMove(file, 5), 1);
    EXPECT_EQ(dib.GetLinePosition(file), 45);
    ASSERT_EQ(dib.LineMove(file, -15), 1);
    EXPECT_EQ(dib.GetLinePosition(file), 30);
}

TEST_F(DibFile, WriteLineWritesTheImageTopBlockFirst) {
    CDib src;
    MakeNumberedImage(src, 25);

    CDib dst;
    ASSERT_EQ(dst.NewPixelBmp(8, 25, 6, 300, 300), 1);
    ASSERT_EQ(dst.AllocBuffer(10), 1);
    {
        CFile out(path.c_str(), CFile::modeCreate | CFile::modeReadWrite);
        ASSERT_EQ(dst.WriteBmpHead(out), 1);
        ASSERT_EQ(dst.LineMoveHome(out), 1);
        for (long top = 0; top < 25; top += 10) {
            const long n = std::min(10L, 25 - top);
            // The block's lines bottom one first, as they lie in the file.
            for (long i = 0; i < n; ++i)
                memcpy(dst.GetImgBuf() + i * 8, dibtest::TopLine(src, top + n - 1 - i), 8);
            EXPECT_EQ(dst.WriteLine(out, n), n);
            EXPECT_EQ(dst.GetLinePosition(out), top + n);
            // The top lines lie at the end of the file, so writing the first block there stretches
            // it to 1278 bytes before the lower lines are written.
            if (top == 0) {
                EXPECT_EQ(out.GetLength(), 1078u + 25 * 8);  // full length at once
            }
        }
        // Nothing can be written below the bottom line.
        EXPECT_EQ(dst.WriteLine(out, 0), 0);
    }
    ASSERT_TRUE(file.Open(path.c_str(), CFile::modeRead));
    CDib back;
    ASSERT_EQ(back.ReadBmp(file), 1);
    EXPECT_EQ(BufferLines(back), Range(24, -1, -1));
}

TEST_F(DibFile, WriteImageBlockPlacesLinesAndStaysInsideThePixels) {
    CDib dib;
    MakeNumberedImage(dib, 30);
    {
        // The same file object is written, read back and written again, hence the read-write mode.
        CFile out(path.c_str(), CFile::modeCreate | CFile::modeReadWrite);
        ASSERT_EQ(dib.WriteBmp(out), 1);
        ASSERT_EQ(dib.ReadImageBlock(out, 5, 4), 4);  // lines 8..5
        // Only the first byte of each line is marked, the one BufferLines looks at. The buffer now
        // starts with 108, 107, 106, 105.
        for (long i = 0; i < 4; ++i) dib.GetImgBuf()[i * 8] += 100;
        // A count of 0 stands for the four lines of the block just read, not for the 30 lines the
        // buffer has room for.
        EXPECT_EQ(dib.WriteImageBlock(out, 20, 0), 4);  // now at lines 20..23
        EXPECT_EQ(dib.WriteImageBlock(out, 28, 0), 2);  // cut at the bottom line
        EXPECT_EQ(dib.WriteImageBlock(out, -3, 0), 0);
        EXPECT_EQ(dib.WriteImageBlock(out, 30, 0), 0);
    }
    ASSERT_TRUE(file.Open(path.c_str(), CFile::modeRead));
    CDib back;
    ASSERT_EQ(back.ReadBmp(file), 1);
    std::vector<int> expected = Range(29, -1, -1);  // bottom first
    auto at = [&](int k) -> int& { return expected[29 - k]; };
    for (int k = 20; k < 24; ++k) at(k) = 85 + k;  // 105..108, line 23 first in the buffer
    at(28) = 107, at(29) = 108;                    // the bottom two lines of the four-line block
    EXPECT_EQ(BufferLines(back), expected);
}

TEST_F(DibFile, WriteBmpWithAShortBufferAnnouncesTheFullHeight) {
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(24, 40, 5, 300, 300), 1);
    ASSERT_EQ(dib.AllocBuffer(8), 1);
    {
        CFile out(path.c_str(), CFile::modeCreate | CFile::modeWrite);
        // Only the 8 buffered lines reach the file, 54 + 8 * 16 = 182 bytes, while its header
        // gives 40 lines and 640 pixel bytes.
        ASSERT_EQ(dib.WriteBmp(out), 1);
    }
    std::vector<unsigned char> bytes = dibtest::ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 54u + 8 * 16);
    BITMAPINFOHEADER bih;
    memcpy(&bih, bytes.data() + 14, sizeof bih);
    EXPECT_EQ(+bih.biHeight, 40);
    EXPECT_EQ(+bih.biSizeImage, 40u * 16);
}

TEST_F(DibFile, WriteFailuresAreReported) {
    WriteNumbered(5);  // leaves `file` open read-only
    CDib dib;
    MakeNumberedImage(dib, 5);
    EXPECT_EQ(dib.WriteBmpHead(file), 0);
    EXPECT_EQ(dib.WriteBmp(file), 0);
    EXPECT_EQ(dib.WriteImageBlock(file, 0, 0), 0);
    // Moving also works on a file opened for reading, so the 0 that follows comes from the write
    // itself.
    ASSERT_EQ(dib.LineMoveHome(file), 1);
    EXPECT_EQ(dib.WriteLine(file, 0), 0);
}

}  // namespace
