// Colour calibration: tables and matrix on lines, the binary file and the control-point
// text file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dib_util.h"
#include "lumikit/calibrate.h"

namespace {

// Exercises a colour calibration made of 256-entry tables and an optional 3 by 3 matrix, filled by
// setters, from a binary file or from control-point text. Reset binds it to an image's format,
// after which Convert changes lines in place, tables first and matrix second. Tables 1, 2 and 3
// are red, green and blue, while pixel bytes run blue, green, red. The helpers copy tables and
// matrix out, so a test can compare two objects, or one object before and after a refused load.
std::vector<unsigned char> Table(CColorCalibrate& cal, short i) {
    unsigned char t[256];
    cal.GetTable(t, i);
    return std::vector<unsigned char>(t, t + 256);
}

// No matrix gives an empty vector, so two objects without one compare equal and an object with one
// differs from both.
std::vector<double> Matrix(const CColorCalibrate& cal) {
    const double* m = cal.GetMatrix();
    return m ? std::vector<double>(m, m + 9) : std::vector<double>{};
}

// A calibration with three different tables.
void Prepare(CColorCalibrate& cal) {
    unsigned char t[256];
    for (short c = 1; c <= 3; ++c) {
        // The tables end at 0, 128 and 170, so swapped tables are noticed; entry 44, for instance,
        // holds 211, 233 and 241.
        for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(255 - i / c);
        cal.SetGammaTable(t, c);
    }
}

// Writes the text byte for byte, so the line endings under test survive, and returns the result of
// ReadData. The same file name is reused, so a later call replaces the earlier text.
int ReadData(CColorCalibrate& cal, const dibtest::TempDir& dir, const std::string& text) {
    const std::string path = dir.File("points.txt");
    dibtest::WriteFileBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
    CFile f(path.c_str(), CFile::modeRead);
    return cal.ReadData(f);
}

}  // namespace

TEST(ColorCalibrate, FileRoundTripAndSizes) {
    dibtest::TempDir dir;
    const double m[9] = {1.2, -0.1, 0.0, 0.05, 0.9, 0.05, 0.0, -0.25, 1.25};
    // Three tables of 256 bytes and one flag byte make 769; nine 8-byte doubles bring it to 841.
    struct Case {
        bool matrix;
        long size;
    };
    for (const Case& c : {Case{false, 769}, Case{true, 841}}) {
        CColorCalibrate cal;
        Prepare(cal);
        if (c.matrix) cal.SetMatrix(m);
        const std::string path = dir.File(c.matrix ? "with.cal" : "without.cal");
        {
            // The inner block ends the writer's life before the file is opened again for reading.
            CFile f(path.c_str(), CFile::modeCreate | CFile::modeWrite);
            ASSERT_EQ(cal.Write(f), 1);
        }
        const auto bytes = dibtest::ReadFileBytes(path);
        ASSERT_EQ(static_cast<long>(bytes.size()), c.size);
        EXPECT_EQ(bytes[768], c.matrix ? 1 : 0);
        EXPECT_EQ(bytes[256], 255) << "green table second";
        if (c.matrix) {
            double first;
            // Offset 769 is not aligned for a double, so the bytes are copied out instead of read
            // through a cast pointer.
            memcpy(&first, &bytes[769], 8);  // little-endian on this machine
            EXPECT_EQ(first, 1.2);
        }
        CColorCalibrate back;
        CFile f(path.c_str(), CFile::modeRead);
        ASSERT_EQ(back.Read(f), 1);
        for (short i = 1; i <= 3; ++i) EXPECT_EQ(Table(back, i), Table(cal, i)) << "table " << i;
        EXPECT_EQ(Matrix(back), Matrix(cal));
    }

    // A file without a matrix keeps the matrix an object already has.
    CColorCalibrate keep;
    keep.SetMatrix(m);
    // This file was left by the first pass of the loop above; its flag byte is 0.
    CFile f(dir.File("without.cal").c_str(), CFile::modeRead);
    ASSERT_EQ(keep.Read(f), 1);
    EXPECT_EQ(Matrix(keep), std::vector<double>(m, m + 9));
}

TEST(ColorCalibrate, ShortFilesAreRefusedAndChangeNothing) {
    dibtest::TempDir dir;
    // The filler 7 occurs nowhere in Prepare's green table, whose values run from 128 to 255, so a
    // load that stored data before finding the file short would show.
    std::vector<unsigned char> full(841, 7);
    full[768] = 1;
    struct Case {
        const char* what;
        size_t size;
        unsigned char flag;
    };
    const Case cases[] = {
        {"empty", 0, 0},
        {"part of the tables", 700, 0},
        {"no flag", 768, 0},
        {"flag without matrix", 769, 1},
        {"part of the matrix", 800, 1},
        {"flag 2, matrix cut", 840, 2},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes(full.begin(), full.begin() + static_cast<long>(c.size));
        // Files of 768 bytes or fewer have no flag byte, and writing one would run past the
        // vector.
        if (c.size > 768) bytes[768] = c.flag;
        dibtest::WriteFileBytes(dir.File("short.cal"), bytes);
        CColorCalibrate cal;
        Prepare(cal);
        const auto before = Table(cal, 2);
        CFile f(dir.File("short.cal").c_str(), CFile::modeRead);
        EXPECT_EQ(cal.Read(f), 0) << c.what;
        EXPECT_EQ(Table(cal, 2), before) << c.what;
        EXPECT_EQ(cal.GetMatrix(), nullptr) << c.what;
    }
}

TEST(ColorCalibrate, ConvertTablesThenMatrixWithEightBitWrap) {
    CDib img;
    ASSERT_EQ(img.NewPixelBmp(24, 2, 2, 300, 300), 1);
    struct Case {
        const char* what;
        std::vector<double> matrix;                  // empty: none
        std::vector<unsigned char> pixel, expected;  // blue, green, red
    };
    const Case cases[] = {
        {"no matrix", {}, {10, 20, 250}, {10, 20, 250}},
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {10, 20, 250}, {10, 20, 250}},
        {"red 1.2: 300 wraps to 44", {1.2, 0, 0, 0, 1, 0, 0, 0, 1}, {10, 20, 250}, {10, 20, 44}},
        {"negative: -10 keeps its low byte", {-1, 0, 0, 0, 1, 0, 0, 0, 1}, {10, 20, 10}, {10, 20, 246}},
        {"truncation toward zero",
         {0.5, 0.5, 0, 0, 0, 1, 0, 0, 0},
         {9, 7, 6},
         {0, 9, 6}},  // (6 + 7) / 2 = 6.5
        {"huge", {1e300, 0, 0, 0, 1, 0, 0, 0, 1}, {10, 20, 250}, {10, 20, 0}},
    };
    for (const Case& c : cases) {
        CColorCalibrate cal;
        if (!c.matrix.empty()) cal.SetMatrix(c.matrix.data());
        ASSERT_EQ(cal.Reset(&img), 1);
        std::vector<unsigned char> lines(16, 0);
        for (int line = 0; line < 2; ++line)
            for (int px = 0; px < 2; ++px)
                memcpy(&lines[static_cast<size_t>(8 * line + 3 * px)], c.pixel.data(), 3);
        ASSERT_EQ(cal.Convert(lines.data(), 2), 1) << c.what;
        EXPECT_EQ(std::vector<unsigned char>(lines.begin(), lines.begin() + 3), c.expected) << c.what;
        EXPECT_EQ(std::vector<unsigned char>(lines.begin() + 11, lines.begin() + 14), c.expected) << c.what;
        EXPECT_EQ(lines[6], 0) << "padding untouched";
    }

    // Tables first (red inverted), then the matrix on the result.
    CColorCalibrate cal;
    unsigned char inv[256];
    for (int i = 0; i < 256; ++i) inv[i] = static_cast<unsigned char>(255 - i);
    cal.SetGammaTable(inv, 1);
    const double m[9] = {2, 0, 0, 0, 1, 0, 0, 0, 1};
    cal.SetMatrix(m);
    ASSERT_EQ(cal.Reset(&img), 1);
    unsigned char px[8] = {1, 2, 200};  // red 200 -> 55 -> 110
    ASSERT_EQ(cal.Convert(px, 1), 1);
    EXPECT_EQ(px[2], 110);
    EXPECT_EQ(px[1], 2);

    CDib grey;
    ASSERT_EQ(grey.NewPixelBmp(8, 1, 4, 300, 300), 1);
    ASSERT_EQ(cal.Reset(&grey), 1);
    unsigned char g[4] = {5, 5, 5, 5};
    EXPECT_EQ(cal.Convert(g, 1), 0);
    EXPECT_EQ(g[0], 5);
    CColorCalibrate unbound;
    EXPECT_EQ(unbound.Convert(g, 1), 0);
}

TEST(ColorCalibrate, TablesValuesAndCopies) {
    CColorCalibrate cal;
    Prepare(cal);
    unsigned char v[4];
    // 300 - 256 = 44. Prepare sets tables 1 to 3 only, so the first value is still 44 itself; red,
    // green and blue follow.
    cal.GetValue(v, 300);  // entry 44 of every table
    EXPECT_EQ((std::vector<int>(v, v + 4)), (std::vector<int>{44, 255 - 44, 255 - 22, 255 - 14}));
    EXPECT_EQ(cal.GetGamma(2)[44], 255 - 22);
    EXPECT_EQ(cal.GetGamma(4), nullptr);
    const double m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    cal.SetMatrix(m);
    CColorCalibrate copy(cal);
    // The copy needs its own nine numbers, or the 42 written below would reach the original too.
    ASSERT_NE(copy.GetMatrix(), cal.GetMatrix());
    EXPECT_EQ(Matrix(copy), Matrix(cal));
    copy.GetMatrix()[0] = 42;
    EXPECT_EQ(cal.GetMatrix()[0], 1);
    CColorCalibrate assigned;
    assigned = copy;
    EXPECT_EQ(Table(assigned, 3), Table(cal, 3));
    EXPECT_EQ(assigned.GetMatrix()[0], 42);
}

TEST(ColorCalibrate, ControlPointTables) {
    dibtest::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
    };
    // The first line holds the count, then each point has an input level and its red, green and
    // blue outputs. Blanks or tabs separate numbers, words set off by a blank after the needed
    // numbers are ignored, and the last line may lack its line end. All three texts describe the
    // same points, so one set of checks serves them.
    const Case cases[] = {
        {"CR LF", "3 points\r\n 64 32 64 96\r\n128 128 128 128  end\r\n192\t224 192 160\r\n"},
        {"LF only", "3\n64 32 64 96\n128 128 128 128\n192 224 192 160\n"},
        {"number forms", "  3\r\n6.4e1 32.0 +64 96\r\n1.28E+2 128 128. 128\r\n192 2240e-1 192 160"},
    };
    for (const Case& c : cases) {
        CColorCalibrate cal;
        ASSERT_EQ(ReadData(cal, dir, c.text), 1) << c.what;
        const auto red = Table(cal, 1), green = Table(cal, 2), blue = Table(cal, 3);
        // Through the points, linear between them, from (0, 0), along the last segment.
        EXPECT_EQ(red[0], 0) << c.what;
        // Halfway from (0, 0) to (64, 32). Likewise 96 lies halfway between (64, 32) and (128,
        // 128), giving 80. Beyond 192 the last slope, 96 / 64 = 1.5, continues: 224 + 63 * 1.5 =
        // 318.5.
        EXPECT_EQ(red[32], 16) << c.what;
        EXPECT_EQ(red[64], 32) << c.what;
        EXPECT_EQ(red[96], 80) << c.what;
        EXPECT_EQ(red[128], 128) << c.what;
        EXPECT_EQ(red[192], 224) << c.what;
        EXPECT_EQ(red[255], 255) << c.what;  // 318.5, limited
        for (int j = 0; j <= 192; ++j) EXPECT_EQ(green[j], j) << c.what;
        EXPECT_EQ(blue[64], 96) << c.what;
        EXPECT_EQ(blue[128], 128) << c.what;
        EXPECT_EQ(blue[255], 192) << c.what;  // 160 + 63 / 2 = 191.5, rounded
        EXPECT_EQ(Table(cal, 0), green) << "green also serves grey";
        // Rising points must not yield a falling entry, including where segments join and where
        // the upper limit sets in.
        for (int j = 1; j < 256; ++j) {
            ASSERT_GE(red[j], red[j - 1]) << c.what << " " << j;
            ASSERT_GE(blue[j], blue[j - 1]) << c.what << " " << j;
        }
    }
}

TEST(ColorCalibrate, BadControlPointFilesAreRefused) {
    dibtest::TempDir dir;
    std::string many = "26\r\n";
    // The levels rise from 0 to 225 and stay within a byte, so the count is the only thing wrong.
    for (int i = 0; i < 26; ++i) many += std::to_string(i * 9) + " 1 2 3\r\n";
    // Good by itself, and accepted when padded below, so the 4096 added spaces make size the sole
    // reason for refusal.
    const std::string valid = "1\r\n128 100 100 100\r\n";
    struct Case {
        const char* what;
        std::string text;
    };
    // A number must end at white space: "3abc" fails, although a separate "end" was accepted
    // above. Input levels must rise strictly and not be negative, so 100 twice and -5 both fail.
    const Case cases[] = {
        {"empty", ""},
        {"no count", "\r\n128 1 2 3\r\n"},
        {"zero points", "0\r\n"},
        {"more than 25 points", many},
        {"more than 4096 bytes", valid + std::string(4096, ' ')},
        {"missing number", "2\r\n10 1 2 3\r\n20 1 2\r\n"},
        {"missing line", "2\r\n10 1 2 3\r\n"},
        {"junk for a number", "1\r\n10 1 x 3\r\n"},
        {"junk glued to a number", "1\r\n10 1 2 3abc\r\n"},
        {"count with a fraction", "1.5\r\n10 1 2 3\r\n"},
        {"not a number", "1\r\nnan 1 2 3\r\n"},
        {"out of range", "1\r\n1e999 1 2 3\r\n"},
        {"hexadecimal", "1\r\n0x10 1 2 3\r\n"},
        {"input levels not rising", "2\r\n100 1 2 3\r\n100 4 5 6\r\n"},
        {"negative input level", "1\r\n-5 1 2 3\r\n"},
        {"blank line between", "2\r\n10 1 2 3\r\n\r\n20 4 5 6\r\n"},
    };
    for (const Case& c : cases) {
        CColorCalibrate cal;
        // Known tables that are not the identity let the comparison below prove that a refused
        // file changed nothing.
        Prepare(cal);
        const auto before = Table(cal, 1);
        EXPECT_EQ(ReadData(cal, dir, c.text), 0) << c.what;
        EXPECT_EQ(Table(cal, 1), before) << c.what;
    }
    // 25 points and exactly 4096 bytes are still fine.
    std::string most = "25\r\n";
    // Levels run from 0 to 240, so a first point at level 0 is allowed too.
    for (int i = 0; i < 25; ++i) most += std::to_string(i * 10) + " " + std::to_string(i * 10) + " 0 0\r\n";
    CColorCalibrate cal;
    EXPECT_EQ(ReadData(cal, dir, most), 1);
    std::string padded = valid;
    // The spaces go before the final CR LF, on the data line: 20 bytes of text and 4076 spaces
    // reach the limit exactly.
    padded.insert(padded.size() - 2, std::string(4096 - valid.size(), ' '));
    ASSERT_EQ(padded.size(), 4096u);
    EXPECT_EQ(ReadData(cal, dir, padded), 1);
}
