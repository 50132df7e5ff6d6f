// BMP files are exchanged with another program (ImageMagick): it reads what CDib writes
// and CDib reads what it writes, pixel for pixel, at 1, 4, 8 and 24 bits.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dib_util.h"
#include "lumikit/dib.h"

namespace {

using Rgb = std::array<int, 3>;

// At does no bounds check, so callers compare width and height first. With width 13, pixel (2, 1)
// is element 1 * 13 + 2 = 15.
struct Picture {
    long width = 0, height = 0;
    std::vector<Rgb> pixels;  // top line first
    Rgb At(long x, long y) const { return pixels[size_t(y * width + x)]; }
};

// The shell's exit status tells whether convert is on the PATH. Both tests skip when it is not, so
// a machine without it reports no failure.
bool HaveConvert() { return system("command -v convert >/dev/null 2>&1") == 0; }

// Runs a command and returns its standard output; fails the test when it fails.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    // The pipe is read to its end before pclose, so the child cannot block on a full pipe. Only
    // standard output is captured. A failed status is a non-fatal failure, and whatever was read
    // is still returned.
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return out;
}

// Reads a plain-text PPM (P3) with a maximum of 255.
Picture ParsePpm(const std::string& text) {
    // Extraction skips white space, so line breaks in the text do not matter. If the header cannot
    // be read the size stays 0 and no pixel is read; if the samples run out, the remaining pixels
    // are still added and the fail() check below reports it.
    std::istringstream in(text);
    std::string magic;
    int maxval = 0;
    Picture p;
    in >> magic >> p.width >> p.height >> maxval;
    EXPECT_EQ(magic, "P3");
    EXPECT_EQ(maxval, 255);
    for (long i = 0; i < p.width * p.height; ++i) {
        Rgb c{};
        in >> c[0] >> c[1] >> c[2];
        p.pixels.push_back(c);
    }
    EXPECT_FALSE(in.fail()) << "short PPM";
    return p;
}

Picture ViaConvert(const std::string& bmp) {
    // Depth 8 gives the maximum of 255 that ParsePpm expects, and no compression selects the
    // plain-text form.
    return ParsePpm(RunCommand("convert '" + bmp + "' -depth 8 -compress none ppm:-"));
}

// The colour of pixel (x, y), y = 0 the top line, of a CDib holding the whole image.
Rgb PixelOf(const CDib& dib, long x, long y) {
    const unsigned char* line = dibtest::TopLine(dib, y);
    int index = 0;
    switch (dib.GetNBit()) {
        // The leftmost pixel is the highest bit: pixel 10 is in byte 1, shifted right by 7 - 2 =
        // 5. At 4 bits the even pixel is the high nibble. At 24 bits the bytes are stored blue,
        // green, red and returned in the opposite order.
        case 1: index = (line[x / 8] >> (7 - x % 8)) & 1; break;
        case 4: index = x % 2 ? line[x / 2] & 0x0F : line[x / 2] >> 4; break;
        case 8: index = line[x]; break;
        case 24: return {line[3 * x + 2], line[3 * x + 1], line[3 * x]};
        default: ADD_FAILURE() << "depth " << dib.GetNBit(); return {};
    }
    const RGBQUAD& q = dib.GetRgbQuad()[index];
    return {q.rgbRed, q.rgbGreen, q.rgbBlue};
}

// The reverse of PixelOf for depths with a colour table; any other depth is left unchanged. The
// index must fit the depth, or it spills into the neighbouring pixel's bits.
void SetIndex(CDib& dib, long x, long y, int index) {
    unsigned char* line = dibtest::TopLine(dib, y);
    switch (dib.GetNBit()) {
        // For pixel 10 the mask 0x80 >> 2 = 0x20 clears one bit of byte 1 and index << 5 sets it
        // again; the other seven pixels are kept.
        case 1: line[x / 8] = uint8_t((line[x / 8] & ~(0x80 >> x % 8)) | (index << (7 - x % 8))); break;
        case 4:
            line[x / 2] =
                x % 2 ? uint8_t((line[x / 2] & 0xF0) | index) : uint8_t((line[x / 2] & 0x0F) | (index << 4));
            break;
        case 8: line[x] = uint8_t(index); break;
    }
}

TEST(DibInterop, ConvertReadsWhatCDibWrites) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    dibtest::TempDir dir;
    // The pixels of a line take 2, 7, 13 and 39 bytes at the four depths, padded to 4, 8, 16 and
    // 40.
    const long width = 13, height = 5;  // odd width: padded lines and partial bytes
    for (unsigned short bit : {1, 4, 8, 24}) {
        SCOPED_TRACE(bit);
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(bit, height, width, 300, 300), 1);
        ASSERT_EQ(dib.AllocBuffer(height), 1);
        const int colors = dib.GetPalNColor();
        if (colors) {
            // A table of real colours, so that a reader that ignored it would be caught.
            std::vector<RGBQUAD> pal(static_cast<size_t>(colors));
            // The casts wrap modulo 256. As 7 is odd, no blue value repeats among 256 entries, so
            // a wrong index gives a wrong colour. Entry 1 is red 63, green 13, blue 248.
            for (int i = 0; i < colors; ++i)
                pal[size_t(i)] = RGBQUAD{BYTE(255 - i * 7), BYTE(i * 13), BYTE(60 + i * 3), 0};
            dib.SetPalette(pal.data());
            for (long y = 0; y < height; ++y)
                for (long x = 0; x < width; ++x) SetIndex(dib, x, y, int((x * 3 + y * 5) % colors));
        } else {
            for (long y = 0; y < height; ++y)
                for (long x = 0; x < width; ++x) {
                    // No table here, so the colour goes straight into the pixel. Nothing wraps:
                    // the last pixel (12, 4) gets blue 232, green 200 and red 51.
                    unsigned char* p = dibtest::TopLine(dib, y) + 3 * x;
                    p[0] = uint8_t(x * 19 + y), p[1] = uint8_t(y * 50), p[2] = uint8_t(255 - x * 17);
                }
        }
        const std::string bmp = dir.File("cdib" + std::to_string(bit) + ".bmp");
        {
            // The inner scope destroys the CFile before the other program opens the path.
            CFile out(bmp.c_str(), CFile::modeCreate | CFile::modeWrite);
            ASSERT_EQ(dib.WriteBmp(out), 1);
        }
        Picture seen = ViaConvert(bmp);
        ASSERT_EQ(seen.width, width);
        ASSERT_EQ(seen.height, height);
        for (long y = 0; y < height; ++y)
            for (long x = 0; x < width; ++x)
                ASSERT_EQ(seen.At(x, y), PixelOf(dib, x, y)) << "pixel " << x << "," << y;
        // A BMP stores its resolution per metre, so the density is requested in inches to match
        // the 300 given to NewPixelBmp.
        EXPECT_EQ(RunCommand("identify -format '%w %h %x' -units PixelsPerInch '" + bmp + "'"), "13 5 300");
    }
}

TEST(DibInterop, CDibReadsWhatConvertWrites) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    dibtest::TempDir dir;
    const long width = 11, height = 7;
    // The number of distinct colours makes the writer choose the depth.
    struct Case {
        int colours;
        unsigned short bit;
        // The 11 x 7 image has 77 pixels, so in the last case each has its own colour. That would
        // still fit a 256-entry table, hence TrueColor to get 24 bits.
        const char* type;
    } cases[] = {{2, 1, "Palette"}, {9, 4, "Palette"}, {40, 8, "Palette"}, {77, 24, "TrueColor"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        std::ostringstream ppm;
        ppm << "P3\n" << width << " " << height << "\n255\n";
        Picture source{width, height, {}};
        for (long y = 0; y < height; ++y)
            for (long x = 0; x < width; ++x) {
                const int k = int((x + y * width) % c.colours);
                // Blue falls by 3 for each k and is still 27 at k = 76, so no two values of k
                // share a colour and the image has exactly c.colours of them.
                Rgb rgb{(k * 37) % 256, (k * 91 + 20) % 256, 255 - k * 3};
                source.pixels.push_back(rgb);
                ppm << rgb[0] << " " << rgb[1] << " " << rgb[2] << "\n";
            }
        const std::string src = dir.File("src.ppm");
        // The temporary stream is closed at the end of this statement, before convert reads the
        // file.
        std::ofstream(src) << ppm.str();
        const std::string bmp = dir.File("im" + std::to_string(c.bit) + ".bmp");
        // BMP3 asks for the 40-byte info header, and no compression avoids run-length data, which
        // CDib refuses.
        RunCommand(std::string("convert '") + src + "' -type " + c.type + " -compress none BMP3:'" + bmp +
                   "'");

        CFile file(bmp.c_str(), CFile::modeRead);
        ASSERT_TRUE(file.IsOpen());
        CDib dib;
        ASSERT_EQ(dib.ReadBmp(file), 1);
        ASSERT_EQ(dib.GetNBit(), c.bit) << "the writer chose another depth";
        ASSERT_EQ(dib.GetWidth(), width);
        ASSERT_EQ(dib.GetHeight(), height);
        // Colours are compared, not indexes, because the writer may order its table as it likes.
        for (long y = 0; y < height; ++y)
            for (long x = 0; x < width; ++x)
                ASSERT_EQ(PixelOf(dib, x, y), source.At(x, y)) << "pixel " << x << "," << y;
    }
}

}  // namespace
