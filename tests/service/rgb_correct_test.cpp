// CRGBCorrect: the output curve, the correction file and the integer conversion.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "chart_measure.h"
#include "platform/test_tempdir.h"
#include "service/rgb_correct.h"
#include "service/service_fixture.h"

namespace lumikit::service {
namespace {

using testing_tmp = lumikit::testing::TempDir;

struct Pixel {
    unsigned char b, g, r;
};

// A correction file: input table entry of channel c for sample i from `in`, then the
// nine matrix numbers.
std::string CorrectionText(const std::function<double(int, int)>& in, const std::array<double, 9>& m) {
    std::string text;
    char line[64];
    const char* names[3] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i) {
            std::snprintf(line, sizeof line, "%s%d %.9g\n", names[c], i, in(c, i));
            text += line;
        }
    }
    for (int k = 0; k < 9; ++k) {
        std::snprintf(line, sizeof line, "M%d %.9g\n", k, m[k]);
        text += line;
    }
    return text;
}

double Neutral(int, int i) { return i; }
constexpr double kOne = 0.00390625;  // the matrix number that stands for 1.0
constexpr std::array<double, 9> kIdentity = {kOne, 0, 0, 0, kOne, 0, 0, 0, kOne};

class RgbCorrectTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_rc.Init();
        m_dib.NewPixelBmp(24, 4, 4, 300, 300);
        m_rc.SetDib(&m_dib);
    }
    int Load(const std::string& text) {
        const std::string path = m_dir.File("model.dat");
        lumikit::testing::WriteFile(path, text);
        return m_rc.ReadFile(path.c_str());
    }
    Pixel Apply(Pixel p) {
        std::vector<unsigned char> line(m_dib.GetLineByte(), 0);
        line[0] = p.b, line[1] = p.g, line[2] = p.r;
        m_rc.Convert(line.data(), 1);
        return {line[0], line[1], line[2]};
    }

    testing_tmp m_dir;
    CDib m_dib;
    CRGBCorrect m_rc;
};

void ExpectPixel(Pixel got, Pixel want) {
    EXPECT_EQ(got.b, want.b);
    EXPECT_EQ(got.g, want.g);
    EXPECT_EQ(got.r, want.r);
}

TEST_F(RgbCorrectTest, NeutralSettingsDarkenEverySampleSlightly) {
    m_rc.SetOutput(1.0, 1.0);
    ExpectPixel(Apply({10, 128, 255}), {9, 127, 254});
    ExpectPixel(Apply({0, 1, 2}), {0, 0, 1});
    // The output curve: entry i = truncate(i / 8191 x 255), never 255.
    const unsigned char* out = m_rc.OutTable();
    for (int i : {0, 32, 4096, 8160}) EXPECT_EQ(out[i], static_cast<int>(i / 8191.0 * 255)) << i;
    EXPECT_EQ(out[8191], 254);  // the accumulated step stays just below 1.0
}

TEST_F(RgbCorrectTest, OutputCurveFollowsGammaAndHighlight) {
    m_rc.SetOutput(2.0, 1.0);
    // (4096 / 8191)^(1/2) x 255 = 180.3
    EXPECT_EQ(m_rc.OutTable()[4096], 180);
    ExpectPixel(Apply({128, 128, 128}), {180, 180, 180});
    m_rc.SetOutput(1.0, 2.0);
    ExpectPixel(Apply({10, 128, 200}), {19, 255, 255});
    // Highlight 0 maps everything to black; odd values never crash and stay in range.
    m_rc.SetOutput(1.0, 0.0);
    for (Pixel p : {Pixel{0, 0, 0}, Pixel{255, 255, 255}, Pixel{10, 128, 255}})
        ExpectPixel(Apply(p), {0, 0, 0});
    m_rc.SetOutput(0.0, 1.0);
    m_rc.SetOutput(-1.0, -3.0);
    ExpectPixel(Apply({255, 255, 255}), {0, 0, 0});
}

TEST_F(RgbCorrectTest, FileSetsTablesAndMatrix) {
    // Input entries truncate toward zero: 2.9 x 4 = 11.6 -> 11, -0.3 x 4 = -1.2 -> -1.
    auto in = [](int c, int i) { return i == 7 ? (c == 0 ? 2.9 : -0.3) : i * 1.0; };
    ASSERT_EQ(Load(CorrectionText(in, kIdentity)), 1);
    EXPECT_EQ(m_rc.IsIdentity(), 1);
    EXPECT_EQ(m_rc.InTable(0)[7], 11);
    EXPECT_EQ(m_rc.InTable(1)[7], -1);
    EXPECT_EQ(m_rc.InTable(2)[200], 800);
    EXPECT_EQ(m_rc.Matrix()[0], 4096);

    // Red and blue swapped, green half of itself plus a quarter of red.
    ASSERT_EQ(Load(CorrectionText(Neutral, {0, 0, kOne, kOne / 4, kOne / 2, 0, kOne, 0, 0})), 1);
    EXPECT_EQ(m_rc.IsIdentity(), 0);
    EXPECT_EQ(m_rc.Matrix()[2], 4096);
    EXPECT_EQ(m_rc.Matrix()[3], 1024);
    m_rc.SetOutput(1.0, 1.0);
    // red' = B = 40 -> 13-bit 320 -> 9; green' = (4 x 255) / 4 + (4 x 128) / 2 = 511 -> 4088 -> 127
    ExpectPixel(Apply({10, 128, 255}), {254, 127, 9});
}

TEST_F(RgbCorrectTest, SumsSaturateAndNegativesGiveBlack) {
    struct Case {
        std::function<double(int, int)> table;
        std::array<double, 9> matrix;
        Pixel in, out;
    };
    const Case cases[] = {
        // 2 x 1020 x 4096 = 8,355,840 > 0x3FFFFF: white; 2 x 400 x 4096 = 3,276,800 -> 6400 -> 199
        {Neutral, {2 * kOne, 0, 0, 0, 2 * kOne, 0, 0, 0, 2 * kOne}, {255, 100, 200}, {255, 199, 255}},
        // red input 1024 gives exactly 0x400000 and saturates; 1023 gives 0x3FF000 -> 8184 -> 254
        {[](int c, int i) { return c == 0 && i == 9 ? 256.0 : (c == 0 && i == 8 ? 255.75 : i); },
         kIdentity,
         {0, 0, 9},
         {0, 0, 255}},
        {[](int c, int i) { return c == 0 && i == 9 ? 256.0 : (c == 0 && i == 8 ? 255.75 : i); },
         kIdentity,
         {0, 0, 8},
         {0, 0, 254}},
        // a negative sum is black; a sum of zero too
        {Neutral, {-kOne, 0, 0, 0, kOne, -kOne, 0, 0, kOne}, {50, 40, 30}, {49, 0, 0}},
        {Neutral, {kOne, -kOne, 0, 0, kOne, 0, 0, 0, kOne}, {0, 90, 90}, {0, 89, 0}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Load(CorrectionText(c.table, c.matrix)), 1);
        m_rc.SetOutput(1.0, 1.0);
        SCOPED_TRACE(&c - cases);
        ExpectPixel(Apply(c.in), c.out);
    }
}

TEST_F(RgbCorrectTest, UnusableFileKeepsPreviousTables) {
    const std::array<double, 9> custom = {kOne, kOne / 8, 0, 0, kOne, 0, 0, 0, kOne};
    const std::string good = CorrectionText([](int, int i) { return i * 0.5; }, custom);
    ASSERT_EQ(Load(good), 1);
    const std::string shortFile = good.substr(0, good.rfind("M8"));
    std::string wordy = good;
    wordy.replace(wordy.find("G10 ") + 4, 2, "ten");
    std::string glued = good;
    glued.replace(glued.find("M4 ") + 3, 1, "x");
    const std::string cases[] = {
        "",
        "   \n\t\n",
        shortFile,
        wordy,
        glued,
        CorrectionText([](int c, int i) { return c == 2 && i == 3 ? std::nan("") : i; }, kIdentity),
        CorrectionText([](int c, int i) { return c == 1 && i == 0 ? 1e12 : i * 1.0; }, kIdentity),
        CorrectionText(Neutral, {kOne, 0, 0, 0, 5000.0, 0, 0, 0, kOne}),
        std::string(100000, 'x'),
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(Load(text), 0) << text.substr(0, 40);
        EXPECT_EQ(m_rc.IsIdentity(), 0);
        EXPECT_EQ(m_rc.Matrix()[1], 512);
        EXPECT_EQ(m_rc.InTable(0)[255], 510);
        EXPECT_EQ(m_rc.InTable(2)[3], 6);
    }
    EXPECT_EQ(m_rc.ReadFile(m_dir.File("missing.dat").c_str()), 0);
    EXPECT_EQ(m_rc.Matrix()[1], 512);
    // Trailing words after the 1,033 pairs are not part of the correction.
    EXPECT_EQ(Load(CorrectionText(Neutral, kIdentity) + "extra words 1 2 3\n"), 1);
    EXPECT_EQ(m_rc.IsIdentity(), 1);
}

TEST_F(RgbCorrectTest, ConvertsWholeLinesAtTheirStride) {
    // Width 5: 15 pixel bytes padded to 16; the padding byte stays as it was.
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(24, 3, 5, 300, 300), 1);
    ASSERT_EQ(dib.GetLineByte(), 16);
    m_rc.SetDib(&dib);
    ASSERT_EQ(Load(CorrectionText(Neutral, {0, kOne, 0, kOne, 0, 0, 0, 0, kOne})), 1);  // red <-> green
    m_rc.SetOutput(1.0, 2.0);  // doubles: sample s -> truncate(8s x 8 / 8191 x 510)
    std::vector<unsigned char> buf(3 * 16);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 3);
    const std::vector<unsigned char> before = buf;
    ASSERT_EQ(m_rc.Convert(buf.data(), 3), 1);
    auto doubled = [&](unsigned char s) { return m_rc.OutTable()[4 * s * 4096 >> 9]; };
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            const size_t p = y * 16 + x * 3;
            EXPECT_EQ(buf[p], doubled(before[p]));
            EXPECT_EQ(buf[p + 1], doubled(before[p + 2]));
            EXPECT_EQ(buf[p + 2], doubled(before[p + 1]));
        }
        EXPECT_EQ(buf[y * 16 + 15], before[y * 16 + 15]);
    }
}

// The shipped correction of the model, on a scan of the chart: the colour patches come
// out closer to their true colours with it than without.
class ShippedCorrectionTest : public lumikit::testing::ServiceTest {};

TEST_F(ShippedCorrectionTest, BringsTheChartsColoursCloserToTheTruth) {
    std::vector<chart::Patch> raw, corrected;
    std::string error;
    ASSERT_TRUE(chart::MeasureChart(75, false, raw, error)) << error;
    ASSERT_EQ(SH_CanScanner(1018), 1) << "the model's settings grant the correction";
    ASSERT_TRUE(chart::MeasureChart(75, true, corrected, error)) << error;
    const double off = chart::MeanColourError(raw);
    const double on = chart::MeanColourError(corrected);
    RecordProperty("delta_e_without", std::to_string(off));
    RecordProperty("delta_e_with", std::to_string(on));
    EXPECT_LT(on, off);
    // Within what an eye can barely tell apart; refitting after an optical change keeps it so.
    EXPECT_LT(on, 3.0);
    // Neutral steps stay neutral: no channel strays from the others by more than a few levels.
    for (const chart::Patch& p : corrected) {
        if (p.kind != "grey") continue;
        const auto [lo, hi] = std::minmax({p.measured[0], p.measured[1], p.measured[2]});
        EXPECT_LT(hi - lo, 4.0) << p.reflectance[0];
    }
}

}  // namespace
}  // namespace lumikit::service
