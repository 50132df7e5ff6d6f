// Pixel calibration: the correction rule, black-only tables, the position table, the
// reference file and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dib_util.h"
#include "lumikit/calibrate.h"

namespace {

struct RefPixel {
    unsigned char black[3];  // blue, green, red
    unsigned char white[3];
};

// Reference lines for SetBlackWhite: black line, then white line, each padded to 4.
std::vector<unsigned char> RefLines(const std::vector<RefPixel>& px) {
    const size_t stride = (3 * px.size() + 3) / 4 * 4;
    std::vector<unsigned char> data(2 * stride, 0);
    for (size_t i = 0; i < px.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            data[3 * i + c] = px[i].black[c];
            data[stride + 3 * i + c] = px[i].white[c];
        }
    return data;
}

// Corrects one 24-bit pixel (blue, green, red) against a one-pixel reference.
std::vector<int> Correct24(const RefPixel& ref, std::vector<unsigned char> sample, short black,
                           std::vector<short> whites, int blackOnly = 0) {
    CPixelCalibrate cal;
    auto data = RefLines({ref});
    cal.SetBlackWhite(data.data(), 1, 300);
    cal.SetRefBW(black, whites.data());
    CDib img;
    EXPECT_EQ(img.NewPixelBmp(24, 1, 1, 300, 300), 1);
    EXPECT_EQ(cal.Reset(&img, 0, 0, blackOnly), 1);
    sample.resize(4);
    EXPECT_EQ(cal.Convert(sample.data(), 1), 1);
    return {sample[0], sample[1], sample[2]};
}

int CorrectGrey(const RefPixel& ref, unsigned char sample, short channel, std::vector<short> whites,
                int blackOnly = 0) {
    CPixelCalibrate cal;
    auto data = RefLines({ref});
    cal.SetBlackWhite(data.data(), 1, 300);
    cal.SetRefBW(0, whites.data());
    CDib img;
    EXPECT_EQ(img.NewPixelBmp(8, 1, 1, 300, 300), 1);
    EXPECT_EQ(cal.Reset(&img, 0, channel, blackOnly), 1);
    unsigned char line[4] = {sample, 0, 0, 0};
    EXPECT_EQ(cal.Convert(line, 1), 1);
    return line[0];
}

}  // namespace

TEST(PixelCalibrate, GeneralRule) {
    // Targets: grey 200, red 250, green 240, blue 230. Pixel bytes are blue, green, red.
    const std::vector<short> whites = {200, 250, 240, 230};
    struct Case {
        const char* what;
        RefPixel ref;
        std::vector<unsigned char> sample;
        short black;
        std::vector<int> expected;
    };
    const Case cases[] = {
        // red: 0 + 250 * (110 - 10) / 200 = 125
        {"red example", {{0, 0, 10}, {0, 0, 210}}, {0, 0, 110}, 0, {0, 0, 125}},
        // every channel with its own target: blue 230 * 100 / 200, green 240 * 50 / 100
        {"channel targets", {{0, 0, 0}, {200, 100, 255}}, {100, 50, 255}, 0, {115, 120, 250}},
        {"equal references", {{20, 20, 20}, {20, 20, 20}}, {0, 100, 255}, 5, {5, 5, 5}},
        // 10 + (230 - 10) * (30 - 50) / 150 = 10 - 29: limited at 0
        {"below black", {{50, 50, 50}, {200, 200, 200}}, {30, 50, 255}, 10, {0, 10, 255}},
        {"above white", {{10, 10, 10}, {100, 100, 100}}, {200, 10, 100}, 0, {255, 0, 250}},
        // a black level above 99 is lowered to 99: 250 * (150 - 99) / 101 = 126 on red
        {"black capped", {{0, 0, 150}, {255, 255, 200}}, {0, 0, 150}, 0, {0, 0, 126}},
    };
    for (const Case& c : cases) EXPECT_EQ(Correct24(c.ref, c.sample, c.black, whites), c.expected) << c.what;
}

TEST(PixelCalibrate, GreyImagesByChannel) {
    const std::vector<short> whites = {200, 250, 240, 230};
    const RefPixel ref = {{10, 20, 30}, {200, 210, 220}};  // blue, green, red
    struct Case {
        short channel;
        int blackOnly;
        unsigned char sample;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 115, 100},  // averages 20 and 210: 200 * 95 / 190
        {1, 0, 125, 125},  // red: 250 * 95 / 190
        {2, 0, 115, 120},  // green: 240 * 95 / 190
        {3, 0, 105, 115},  // blue: 230 * 95 / 190
        {0, 1, 20, 0},     // black-only takes the green black level: 20 -> 0
        {0, 1, 255, 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CorrectGrey(ref, c.sample, c.channel, whites, c.blackOnly), c.expected)
            << "channel " << c.channel << " black-only " << c.blackOnly << " sample " << int(c.sample);
}

TEST(PixelCalibrate, BlackOnlyTables) {
    const std::vector<short> whites = {255, 255, 255, 255};
    const RefPixel ref = {{99, 99, 99}, {0, 0, 0}};  // white line not used
    struct Case {
        unsigned char sample;
        int expected;
    };
    for (const Case& c : {Case{99, 0}, Case{255, 255}, Case{177, 127}, Case{50, 0}}) {
        const std::vector<int> want(3, c.expected);
        EXPECT_EQ(Correct24(ref, {c.sample, c.sample, c.sample}, 0, whites, 1), want) << int(c.sample);
    }
    // With a black output of 40 the tables start there: 40 + (177 - 99) * 215 / 156
    EXPECT_EQ(Correct24(ref, {177, 99, 255}, 40, whites, 1), (std::vector<int>{147, 40, 255}));
}

TEST(PixelCalibrate, PositionTableAndResolution) {
    // Twelve reference pixels at 600 dpi, pixel i with black i and white i + 100 in every
    // channel; target 255, black output 0, so a sample s becomes 255 * (s - i) / 100.
    std::vector<RefPixel> px;
    for (unsigned char i = 0; i < 12; ++i)
        px.push_back({{i, i, i}, {static_cast<unsigned char>(i + 100), 0, 0}});
    for (auto& p : px) p.white[1] = p.white[2] = p.white[0];
    auto data = RefLines(px);
    CPixelCalibrate cal;
    cal.SetBlackWhite(data.data(), 12, 600);
    CDib half, same, finer, bilevel, deep, grey;
    ASSERT_EQ(half.NewPixelBmp(24, 1, 6, 300, 300), 1);
    ASSERT_EQ(finer.NewPixelBmp(24, 1, 6, 1200, 1200), 1);
    ASSERT_EQ(bilevel.NewPixelBmp(1, 1, 6, 300, 300), 1);
    ASSERT_EQ(deep.NewPixelBmp(16, 1, 6, 300, 300), 1);
    ASSERT_EQ(grey.NewPixelBmp(8, 1, 6, 300, 300), 1);

    // 600 -> 300 dpi picks reference pixels 1, 3, 5, 7, 9, 11; from position 2 on the image
    // uses 5, 7, 9, 11 and its last two pixels lie past the table.
    ASSERT_EQ(cal.Reset(&half, 2, 0, 0), 1);
    std::vector<unsigned char> line(20, 60);
    ASSERT_EQ(cal.Convert(line.data(), 1), 1);
    const int want[6] = {
        255 * (60 - 5) / 100, 255 * (60 - 7) / 100, 255 * (60 - 9) / 100, 255 * (60 - 11) / 100, 60, 60};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(line[static_cast<size_t>(3 * k)], want[k]) << "pixel " << k;

    // Refused: a finer image, other depths, a channel outside 0 ... 3. The previous
    // binding stays in force.
    struct Case {
        const char* what;
        CDib* dib;
        short channel;
    };
    for (const Case& c :
         {Case{"1200 dpi image on a 600 dpi reference", &finer, 0}, Case{"1-bit", &bilevel, 0},
          Case{"16-bit", &deep, 0}, Case{"grey channel 4", &grey, 4}, Case{"grey channel -1", &grey, -1},
          Case{"no image", nullptr, 0}})
        EXPECT_EQ(cal.Reset(c.dib, 0, c.channel, 0), 0) << c.what;
    line.assign(20, 60);
    ASSERT_EQ(cal.Convert(line.data(), 1), 1);
    EXPECT_EQ(line[0], want[0]);
    EXPECT_EQ(line[12], 60);

    // The same resolution maps one to one; a negative start leaves the pixels before the
    // reference alone.
    ASSERT_EQ(same.NewPixelBmp(24, 1, 6, 600, 600), 1);
    ASSERT_EQ(cal.Reset(&same, -2, 0, 0), 1);
    line.assign(20, 60);
    ASSERT_EQ(cal.Convert(line.data(), 1), 1);
    EXPECT_EQ(line[0], 60);
    EXPECT_EQ(line[3], 60);
    EXPECT_EQ(line[6], 255 * 60 / 100);
    EXPECT_EQ(line[15], 255 * (60 - 3) / 100);

    // A 300 dpi reference refuses a 600 dpi image.
    CPixelCalibrate low;
    auto lowData = RefLines(px);
    low.SetBlackWhite(lowData.data(), 12, 300);
    EXPECT_EQ(low.Reset(&same, 0, 0, 0), 0);
}

TEST(PixelCalibrate, WithoutReference) {
    CPixelCalibrate cal;
    CDib img;
    ASSERT_EQ(img.NewPixelBmp(24, 1, 2, 300, 300), 1);
    EXPECT_EQ(cal.Reset(&img, 0, 0, 0), 0);
    unsigned char line[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(cal.Convert(line, 1), 1);
    EXPECT_EQ(line[0], 1);
    EXPECT_EQ(cal.HasRef(), 0);
    dibtest::TempDir dir;
    CFile out(dir.File("none.bmp").c_str(), CFile::modeCreate | CFile::modeWrite);
    EXPECT_EQ(cal.Write(out), 0);
}

TEST(PixelCalibrate, ReferenceFile) {
    dibtest::TempDir dir;
    // A reference whose black line holds 150 loads with 99 there; writing and reading it
    // back corrects the same way.
    CDib ref;
    ASSERT_EQ(ref.NewPixelBmp(24, 2, 3, 300, 300), 1);
    ASSERT_EQ(ref.AllocBuffer(2), 1);
    unsigned char* buf = ref.GetImgBuf();
    for (int i = 0; i < 9; ++i) buf[i] = i == 4 ? 150 : 10;
    for (int i = 0; i < 9; ++i) buf[ref.GetLineByte() + i] = 210;
    {
        CFile f(dir.File("ref.bmp").c_str(), CFile::modeCreate | CFile::modeWrite);
        ASSERT_EQ(ref.WriteBmp(f), 1);
    }
    CPixelCalibrate cal;
    {
        CFile f(dir.File("ref.bmp").c_str(), CFile::modeRead);
        ASSERT_EQ(cal.Read(f), 1);
    }
    EXPECT_EQ(cal.GetRefDib().GetImgBuf()[4], 99);
    EXPECT_EQ(cal.GetRefDib().GetImgBuf()[3], 10);
    {
        CFile f(dir.File("copy.bmp").c_str(), CFile::modeCreate | CFile::modeWrite);
        ASSERT_EQ(cal.Write(f), 1);
    }
    CPixelCalibrate back;
    {
        CFile f(dir.File("copy.bmp").c_str(), CFile::modeRead);
        ASSERT_EQ(back.Read(f), 1);
    }
    CDib img;
    ASSERT_EQ(img.NewPixelBmp(24, 1, 3, 300, 300), 1);
    const short whites[4] = {250, 250, 250, 250};
    cal.SetRefBW(0, whites);
    back.SetRefBW(0, whites);
    ASSERT_EQ(cal.Reset(&img, 0, 0, 0), 1);
    ASSERT_EQ(back.Reset(&img, 0, 0, 0), 1);
    std::vector<unsigned char> a(12, 110), b(12, 110);
    ASSERT_EQ(cal.Convert(a.data(), 1), 1);
    ASSERT_EQ(back.Convert(b.data(), 1), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], 125);
    EXPECT_EQ(a[4], 250 * (110 - 99) / (210 - 99));

    // Not a reference: each is refused and the loaded one stays.
    CDib grey, thin;
    ASSERT_EQ(grey.NewPixelBmp(8, 2, 3, 300, 300), 1);
    ASSERT_EQ(grey.AllocBuffer(2), 1);
    ASSERT_EQ(thin.NewPixelBmp(24, 1, 3, 300, 300), 1);
    ASSERT_EQ(thin.AllocBuffer(1), 1);
    for (auto [name, dib] : {std::pair{"grey.bmp", &grey}, std::pair{"thin.bmp", &thin}}) {
        CFile f(dir.File(name).c_str(), CFile::modeCreate | CFile::modeWrite);
        ASSERT_EQ(dib->WriteBmp(f), 1);
    }
    dibtest::WriteFileBytes(dir.File("junk.bmp"), {'B', 'M', 1, 2, 3});
    for (const char* name : {"grey.bmp", "thin.bmp", "junk.bmp"}) {
        CFile f(dir.File(name).c_str(), CFile::modeRead);
        EXPECT_EQ(cal.Read(f), 0) << name;
        EXPECT_EQ(cal.HasRef(), 1) << name;
    }
    EXPECT_EQ(cal.GetRefDib().GetWidth(), 3);
    a.assign(12, 110);
    ASSERT_EQ(cal.Convert(a.data(), 1), 1);
    EXPECT_EQ(a[0], 125);
}

TEST(PixelCalibrate, CopiesOwnTheirTablesAndFollowLaterLevels) {
    std::vector<RefPixel> px(4, RefPixel{{10, 10, 10}, {210, 210, 210}});
    auto data = RefLines(px);
    CPixelCalibrate cal;
    cal.SetBlackWhite(data.data(), 4, 300);
    CDib img;
    ASSERT_EQ(img.NewPixelBmp(24, 2, 4, 300, 300), 1);
    const short whites[4] = {250, 250, 250, 250};
    cal.SetRefBW(0, whites);
    ASSERT_EQ(cal.Reset(&img, 0, 0, 1), 1);  // black-only
    CPixelCalibrate copy;
    copy = cal;
    ASSERT_EQ(cal.Reset(&img, 0, 0, 0), 1);  // the original changes to the general rule
    std::vector<unsigned char> a(32, 110), b(32, 110);
    ASSERT_EQ(cal.Convert(a.data(), 2), 1);
    ASSERT_EQ(copy.Convert(b.data(), 2), 1);
    EXPECT_EQ(a[0], 125);
    EXPECT_EQ(b[0], 255 * 100 / 245) << "the copy keeps the black-only tables";
    EXPECT_EQ(b[12 + 9], b[0]) << "second line";

    // Levels changed after Reset take effect at the next Convert.
    const short lower[4] = {200, 200, 200, 200};
    cal.SetRefBW(0, lower);
    a.assign(32, 110);
    ASSERT_EQ(cal.Convert(a.data(), 2), 1);
    EXPECT_EQ(a[0], 100);
}
