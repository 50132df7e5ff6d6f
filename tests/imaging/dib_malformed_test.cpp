// BMP files CDib cannot represent are refused, and the object keeps the image it had.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dib_util.h"
#include "lumikit/dib.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the value in the host's byte order, which must be little-endian to match the BMP fields.
// Callers name T because it sets how many bytes are overwritten: a plain 8 would be an int and
// spill past a 16-bit field. The offset is not checked against the size.
template <typename T>
void Put(Bytes& b, size_t at, T value) {
    memcpy(b.data() + at, &value, sizeof value);
}

// A valid 8-bit BMP of 5 x 3 pixels (8 line bytes) with the full 256-entry table.
Bytes ValidBmp() {
    // File header, info header and 256 entries of 4 bytes: the pixels start at 1078 and the file
    // is 1102 bytes long.
    const uint32_t offBits = 14 + 40 + 1024;
    Bytes b(offBits + 3 * 8, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put<uint32_t>(b, 2, uint32_t(b.size()));
    Put<uint32_t>(b, 10, offBits);
    Put<uint32_t>(b, 14, 40);     // biSize
    Put<int32_t>(b, 18, 5);       // biWidth
    Put<int32_t>(b, 22, 3);       // biHeight
    Put<uint16_t>(b, 26, 1);      // biPlanes
    Put<uint16_t>(b, 28, 8);      // biBitCount
    Put<uint32_t>(b, 34, 3 * 8);  // biSizeImage
    Put<uint32_t>(b, 46, 256);    // biClrUsed
    // Equal blue, green and red make a grey ramp, which the IsGray8 check on the unspoiled file
    // relies on.
    for (int i = 0; i < 256; ++i) b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = uint8_t(i);
    // Each pixel byte is its own file offset modulo 256, so a read from the wrong place shows up
    // as a wrong value.
    for (size_t i = offBits; i < b.size(); ++i) b[i] = uint8_t(i);
    return b;
}

// spoil edits a fresh copy of ValidBmp in place and may also change its length.
struct Malformed {
    const char* name;
    std::function<void(Bytes&)> spoil;
};

const std::vector<Malformed>& MalformedCases() {
    // Several cases sit just past a limit. An offset of 14 + 39 = 53 leaves the info header one
    // byte short, and a height of 4 needs 32 pixel bytes where the file has 24.
    static const std::vector<Malformed> cases = {
        {"empty file", [](Bytes& b) { b.clear(); }},
        {"shorter than the file header", [](Bytes& b) { b.resize(10); }},
        {"not BM", [](Bytes& b) { b[1] = 'A'; }},
        {"offset inside the file header", [](Bytes& b) { Put<uint32_t>(b, 10, 10); }},
        {"info block shorter than 40 bytes", [](Bytes& b) { Put<uint32_t>(b, 10, 14 + 39); }},
        {"offset beyond the file", [](Bytes& b) { Put<uint32_t>(b, 10, uint32_t(b.size() + 1)); }},
        {"offset far beyond the file", [](Bytes& b) { Put<uint32_t>(b, 10, 0xFFFFFFF0u); }},
        {"info header size below 40", [](Bytes& b) { Put<uint32_t>(b, 14, 12); }},
        {"info header larger than the gap", [](Bytes& b) { Put<uint32_t>(b, 14, 5000); }},
        {"file ends inside the info block", [](Bytes& b) { b.resize(40); }},
        {"unknown bit count", [](Bytes& b) { Put<uint16_t>(b, 28, 2); }},
        {"zero bit count", [](Bytes& b) { Put<uint16_t>(b, 28, 0); }},
        {"run-length compression", [](Bytes& b) { Put<uint32_t>(b, 30, 1); }},
        {"bit fields", [](Bytes& b) { Put<uint32_t>(b, 30, 3); }},
        {"zero width", [](Bytes& b) { Put<int32_t>(b, 18, 0); }},
        {"negative width", [](Bytes& b) { Put<int32_t>(b, 18, -5); }},
        {"zero height", [](Bytes& b) { Put<int32_t>(b, 22, 0); }},
        {"top-down image", [](Bytes& b) { Put<int32_t>(b, 22, -3); }},
        {"height beyond the pixel data", [](Bytes& b) { Put<int32_t>(b, 22, 4); }},
        {"huge height", [](Bytes& b) { Put<int32_t>(b, 22, 0x7FFFFFFF); }},
        {"huge width", [](Bytes& b) { Put<int32_t>(b, 18, 0x7FFFFFFF); }},
        {"huge 32-bit width",
         [](Bytes& b) {
             // A line would need 2147483647 * 4 = 8589934588 bytes, which does not fit in 32 bits,
             // so a size computed in 32 bits would wrap to a smaller one.
             Put<int32_t>(b, 18, 0x7FFFFFFF);
             Put<uint16_t>(b, 28, 32);
         }},
        {"last line cut short", [](Bytes& b) { b.pop_back(); }},
        {"pixel data missing", [](Bytes& b) { b.resize(14 + 40 + 1024); }},
    };
    return cases;
}

TEST(DibMalformed, RefusedWithoutTouchingTheImage) {
    dibtest::TempDir dir;
    const std::string path = dir.File("bad.bmp");
    for (const Malformed& c : MalformedCases()) {
        SCOPED_TRACE(c.name);
        Bytes bytes = ValidBmp();
        c.spoil(bytes);
        dibtest::WriteFileBytes(path, bytes);

        CDib dib;
        // This image differs from the fixture in depth, width and height, so a header taken over
        // even in part fails the checks below.
        ASSERT_EQ(dib.NewPixelBmp(24, 2, 7, 300, 300), 1);
        ASSERT_EQ(dib.AllocBuffer(2), 1);
        // The addresses are kept so that the checks cover which header and buffer the object
        // holds, not only their contents.
        const BITMAPINFOHEADER* info = dib.GetInfoHeader();
        const unsigned char* buf = dib.GetImgBuf();

        CFile file(path.c_str(), CFile::modeRead);
        ASSERT_TRUE(file.IsOpen());
        // Both calls must refuse, the second on an object that has already been through one
        // refusal.
        EXPECT_EQ(dib.ReadBmpHead(file), 0);
        EXPECT_EQ(dib.ReadBmp(file), 0);
        EXPECT_EQ(dib.GetInfoHeader(), info);
        EXPECT_EQ(dib.GetImgBuf(), buf);
        EXPECT_EQ(dib.GetNBit(), 24);
        EXPECT_EQ(dib.GetWidth(), 7);
        EXPECT_EQ(dib.GetHeight(), 2);
        EXPECT_EQ(dib.GetBufNLine(), 2);
    }
}

TEST(DibMalformed, TheUnspoiledFixtureIsRead) {
    // Guards the table above: each case fails for its own defect, not the fixture's.
    dibtest::TempDir dir;
    const std::string path = dir.File("good.bmp");
    dibtest::WriteFileBytes(path, ValidBmp());
    CFile file(path.c_str(), CFile::modeRead);
    CDib dib;
    ASSERT_EQ(dib.ReadBmp(file), 1);
    EXPECT_EQ(dib.GetWidth(), 5);
    EXPECT_EQ(dib.GetHeight(), 3);
    EXPECT_EQ(dib.IsGray8(), 1);
    // 1078 is 4 * 256 + 54, so the first buffer byte must be 54, the byte stored at the pixel
    // offset.
    EXPECT_EQ(dib.GetImgBuf()[0], uint8_t(1078));
}

TEST(DibMalformed, ShortTablesAndLongHeadersAreReadSafely) {
    dibtest::TempDir dir;
    const std::string path = dir.File("odd.bmp");

    // A 8-bit file with a two-entry colour table: the table is complete in memory (the
    // missing entries black), and the header is written back as it was read.
    {
        Bytes b = ValidBmp();
        // Drops entries 2 to 255, 1016 bytes, so the pixels now start at 62 and the file is 86
        // bytes long. The offset and colour count are patched to match.
        b.erase(b.begin() + 54 + 8, b.begin() + 54 + 1024);
        Put<uint32_t>(b, 10, 14 + 40 + 8);
        Put<uint32_t>(b, 46, 2);
        b[54 + 4] = 0x10, b[55 + 4] = 0x20, b[56 + 4] = 0x30;
        dibtest::WriteFileBytes(path, b);
        CFile file(path.c_str(), CFile::modeRead);
        CDib dib;
        ASSERT_EQ(dib.ReadBmp(file), 1);
        const RGBQUAD* q = dib.GetRgbQuad();
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q[1].rgbRed, 0x30);
        // The pixel values start at 54, past the two stored entries, so looking up their colours
        // depends on the entries filled in by the reader.
        EXPECT_EQ(q[255].rgbRed, 0);
        EXPECT_EQ(dib.IsGray8(), 0);
        EXPECT_EQ(dib.GetLogPalette(0)->palPalEntry[255].peGreen, 0);
        EXPECT_EQ(dib.GetImgBuf()[0], b[62]);
        file.Close();

        const std::string copy = dir.File("copy.bmp");
        CFile out(copy.c_str(), CFile::modeCreate | CFile::modeWrite);
        ASSERT_EQ(dib.WriteBmp(out), 1);
        // Closed first so that the whole copy is on disk when it is read back.
        out.Close();
        // The size field at offset 2 was not patched and still says 1102, so equality also
        // requires that field to be written back unchanged.
        EXPECT_EQ(dibtest::ReadFileBytes(copy), b);
    }

    // A version 5 header (124 bytes) with a 4-bit table: the table is found behind it.
    {
        Bytes b = ValidBmp();
        // The bytes after offset 54 keep the old grey ramp, now inside the longer header. A reader
        // that took the table from there would see red 1 in entry 1 instead of 3.
        b.resize(14 + 124 + 64 + 3 * 4);
        Put<uint32_t>(b, 10, 14 + 124 + 64);
        Put<uint32_t>(b, 14, 124);
        Put<uint16_t>(b, 28, 4);
        // Zero colours used means the full table for the depth: 16 entries, 64 bytes.
        Put<uint32_t>(b, 46, 0);
        for (int i = 0; i < 16; ++i) b[14 + 124 + 4 * i + 2] = uint8_t(i * 3);  // red
        dibtest::WriteFileBytes(path, b);
        CFile file(path.c_str(), CFile::modeRead);
        CDib dib;
        ASSERT_EQ(dib.ReadBmp(file), 1);
        EXPECT_EQ(dib.GetInfoHeader()->biSize, 40u);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(dib.GetRgbQuad()[i].rgbRed, i * 3);
        // Five 4-bit pixels take 3 bytes, padded to 4.
        EXPECT_EQ(dib.GetLineByte(), 4);
        ASSERT_EQ(dib.AllocBuffer(3), 1);
        // The header in memory now says 40 bytes, so an offset worked out from it would be 14 + 40
        // + 64 = 118; the pixels are at 202. The buffer for three lines has to be allocated first.
        EXPECT_EQ(dib.ReadImageBlock(file, 0, 0), 3);  // pixels still found at bfOffBits
        EXPECT_EQ(dib.GetImgBuf()[0], b[14 + 124 + 64]);
    }
}

}  // namespace
