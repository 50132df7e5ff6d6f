// The queries between preview and scan: document area and skew, halftoning in memory,
// tone curves and the preview histograms.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "lumikit/service.h"
#include "lumikit/tone.h"
#include "service/service_state.h"
#include "service/skewed_page.h"

namespace lumikit::testing {
namespace {

long LineBytes(long width, int bits) { return ((width * bits + 7) / 8 + 3) / 4 * 4; }

BITMAPINFOHEADER Header(long width, long height, int bits) {
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<WORD>(bits);
    h.biXPelsPerMeter = h.biYPelsPerMeter = 1969;  // 50 dpi, a preview
    return h;
}

struct Area {
    long left = -7, top = -7, right = -7, bottom = -7;
    double angle = -99;
};

int AutoArea(std::vector<unsigned char>& image, BITMAPINFOHEADER info, Area& a, short margin = 0) {
    return SS_GetAutoArea(image.data(), &info, &a.left, &a.top, &a.right, &a.bottom, &a.angle, margin);
}

// A page turned a few degrees either way, or lying straight: its rectangle within two
// pixels of the page's corners and its angle within half a degree; the sign
// says which way it turned.
TEST(AutoArea, FindsATurnedPageOnADarkBackground) {
    constexpr long W = 300, H = 360;
    for (double degrees : {3.0, -3.0, 0.0, 1.5}) {
        SCOPED_TRACE(degrees);
        const SkewedPage page{150, 170, 190, 250, degrees};
        std::vector<unsigned char> image(LineBytes(W, 24) * H);
        page.Paint(image.data(), W, H, LineBytes(W, 24), false);
        Area a;
        ASSERT_EQ(AutoArea(image, Header(W, H, 24), a), 1);
        const auto b = page.Bounds();
        EXPECT_NEAR(a.left, b[0], 2);
        EXPECT_NEAR(a.top, b[1], 2);
        EXPECT_NEAR(a.right, b[2], 2);
        EXPECT_NEAR(a.bottom, b[3], 2);
        EXPECT_NEAR(a.angle, -degrees, 0.5);
    }
}

// A page running off the image at the left and top (and right) edges: the rectangle
// stops at the image, never outside it.
TEST(AutoArea, PageAtTheBordersIsClippedToTheImage) {
    constexpr long W = 120, H = 90;
    std::vector<unsigned char> image(LineBytes(W, 24) * H);
    SkewedPage{30, 20, 80, 60, 0}.Paint(image.data(), W, H, LineBytes(W, 24), false);
    Area a;
    ASSERT_EQ(AutoArea(image, Header(W, H, 24), a, 3), 1);
    EXPECT_EQ(a.left, 0);
    EXPECT_EQ(a.top, 0);
    EXPECT_EQ(a.right, 70);   // the last light column 69, widened by one
    EXPECT_EQ(a.bottom, 54);  // one past the last light line 49, the margin 3, widened by one

    SkewedPage{80, 45, 90, 40, 0}.Paint(image.data(), W, H, LineBytes(W, 24), false);
    ASSERT_EQ(AutoArea(image, Header(W, H, 24), a), 1);
    EXPECT_EQ(a.right, W);  // the page reaches the last column
    EXPECT_EQ(a.left, 34);
}

// Headers that describe no image the buffer could hold are refused before it is read;
// a depth the wand cannot examine gives the empty result.
TEST(AutoArea, RefusesHeadersThatDescribeNoImage) {
    std::vector<unsigned char> image(LineBytes(64, 24) * 16, 200);
    struct Case {
        long width, height;
        int bits;
    };
    for (const Case c : {Case{64, 16, 7}, Case{64, -1, 24}, Case{1000000, 16, 24}, Case{0, 16, 24},
                         Case{64, 0, 24}, Case{64, 1000000, 24}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.bits);
        Area a;
        EXPECT_EQ(AutoArea(image, Header(c.width, c.height, c.bits), a), 0);
        EXPECT_EQ(a.left, -7);
        EXPECT_EQ(a.angle, -99);
    }
    auto info = Header(64, 16, 24);
    long l, t, r, b;
    double angle;
    EXPECT_EQ(SS_GetAutoArea(nullptr, &info, &l, &t, &r, &b, &angle, 0), 0);
    EXPECT_EQ(SS_GetAutoArea(image.data(), nullptr, &l, &t, &r, &b, &angle, 0), 0);
    EXPECT_EQ(SS_GetAutoArea(image.data(), &info, &l, &t, &r, nullptr, &angle, 0), 0);

    // An 8-bit image is a valid image the wand does not examine: nothing is found.
    Area a;
    EXPECT_EQ(AutoArea(image, Header(64, 16, 8), a), 1);
    EXPECT_EQ(a.left, 0);
    EXPECT_EQ(a.top, 0);
    EXPECT_EQ(a.right, 1);
    EXPECT_EQ(a.bottom, 1);
}

// A grey 101-pixel ramp becomes a 1-bit image 96 pixels wide: black stays black, white
// stays white, and mid grey is dithered to about half its dots.
TEST(HTConvert, GreyBecomesOneBitOfWholeBytes) {
    constexpr long W = 101, H = 8;
    const long srcLine = LineBytes(W, 8);
    std::vector<unsigned char> image(srcLine * H);
    for (long y = 0; y < H; ++y) {
        unsigned char* line = image.data() + y * srcLine;
        std::memset(line, 0, 32);
        std::memset(line + 32, 128, 32);
        std::memset(line + 64, 255, W - 64);
    }
    auto info = Header(W, H, 8);
    ASSERT_EQ(SS_HTConvert(image.data(), &info, 0), 1);
    EXPECT_EQ(info.biBitCount, 1);
    EXPECT_EQ(info.biWidth, 96);
    EXPECT_EQ(info.biHeight, H);
    const long desLine = LineBytes(96, 1);
    int midOnes = 0;
    for (long y = 0; y < H; ++y) {
        const unsigned char* line = image.data() + y * desLine;
        EXPECT_EQ(line[0] | line[1] | line[2] | line[3], 0) << "black stays black, line " << y;
        EXPECT_EQ(line[8] & line[9] & line[10] & line[11], 0xFF) << "white stays white, line " << y;
        for (int i = 4; i < 8; ++i) midOnes += __builtin_popcount(line[i]);
    }
    EXPECT_NEAR(midOnes, 32 * H / 2, 32 * H / 8);
}

// The image and its header stay as they were when nothing is converted: a depth the
// halftone cannot take, a pattern without a matrix, or a header that describes no image.
TEST(HTConvert, LeavesImageAndHeaderAloneWhenNothingIsConverted) {
    struct Case {
        long width, height;
        int bits;
        short pattern;
        int result;
    };
    for (const Case c : {Case{40, 4, 16, 0, 1}, Case{40, 4, 32, 0, 1}, Case{40, 4, 1, 0, 1},
                         Case{40, 4, 8, CHalftone::GetUserdefID(), 1}, Case{40, 4, 8, 99, 1},
                         Case{40, 4, 7, 0, 0}, Case{40, -1, 8, 0, 0}, Case{1000000, 4, 8, 0, 0}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << "x" << c.bits << " pattern " << c.pattern);
        std::vector<unsigned char> image(LineBytes(40, 32) * 4, 0x5A);
        const auto before = image;
        auto info = Header(c.width, c.height, c.bits);
        const auto infoBefore = info;
        EXPECT_EQ(SS_HTConvert(image.data(), &info, c.pattern), c.result);
        EXPECT_EQ(image, before);
        EXPECT_EQ(std::memcmp(&info, &infoBefore, sizeof info), 0);
    }
    auto info = Header(40, 4, 8);
    EXPECT_EQ(SS_HTConvert(nullptr, &info, 0), 0);
}

// Colour becomes the 4-bit eight-colour image, an even number of pixels wide.
TEST(HTConvert, ColourBecomesFourBit) {
    constexpr long W = 33, H = 3;
    std::vector<unsigned char> image(LineBytes(W, 24) * H, 0);
    auto info = Header(W, H, 24);
    ASSERT_EQ(SS_HTConvert(image.data(), &info, 0), 1);
    EXPECT_EQ(info.biBitCount, 4);
    EXPECT_EQ(info.biWidth, 32);
}

TEST(ToneTable, NeutralAdjustmentsGiveIdentityAndBrightnessLightens) {
    std::array<unsigned char, 256> table{};
    ASSERT_EQ(SS_GetToneTable(table.data(), 0, 0, 0, 0, 0), 1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(table[i], i);

    ASSERT_EQ(SS_GetToneTable(table.data(), 50, 0, 0, 0, 0), 1);
    EXPECT_GT(table[128], 128);
    for (int i = 1; i < 256; ++i) ASSERT_GE(table[i], table[i - 1]) << i;

    EXPECT_EQ(SS_GetToneTable(nullptr, 0, 0, 0, 0, 0), 0);
}

class HistoQuery : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i) g_histoFilter[i].GetHistoTable(m_saved[i].data());
    }
    void TearDown() override {
        for (int i = 0; i < 4; ++i) g_histoFilter[i].SetHistoTable(m_saved[i].data());
    }
    std::array<std::array<double, 256>, 4> m_saved{};
};

// Each channel answers with its own histogram; two peaks give a threshold half-way
// between them; an empty histogram gives zero bins and threshold 0.
TEST_F(HistoQuery, EachChannelReportsItsOwnBinsAndThreshold) {
    const std::array<std::array<int, 2>, 4> peaks{{{40, 200}, {10, 90}, {100, 250}, {0, 0}}};
    std::array<std::array<double, 256>, 4> bins{};
    for (int c = 0; c < 3; ++c) {
        bins[c][peaks[c][0]] = 500;
        bins[c][peaks[c][1]] = 300;
        bins[c][(peaks[c][0] + peaks[c][1]) / 3] = 20;
    }
    for (int c = 0; c < 4; ++c) g_histoFilter[c].SetHistoTable(bins[c].data());
    const std::array<int, 4> thresholds{120, 50, 175, 0};
    for (short c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        std::array<double, 256> out;
        out.fill(-1);
        ASSERT_EQ(SS_GetHistoCount(out.data(), c), 1);
        EXPECT_EQ(out, bins[c]);
        EXPECT_EQ(SS_GetHistoAutoThreshold(c), thresholds[c]);
    }
}

TEST_F(HistoQuery, ChannelsOutsideZeroToThreeAreRefused) {
    std::array<double, 256> bins{};
    bins[7] = 3;
    for (int c = 0; c < 4; ++c) g_histoFilter[c].SetHistoTable(bins.data());
    for (short c : {-1, 4, 300, -32768}) {
        SCOPED_TRACE(c);
        std::array<double, 256> out;
        out.fill(-1);
        EXPECT_EQ(SS_GetHistoCount(out.data(), c), 0);
        EXPECT_EQ(out[0], -1);
        EXPECT_EQ(SS_GetHistoAutoThreshold(c), 0);
    }
    EXPECT_EQ(SS_GetHistoCount(nullptr, 0), 0);
}

}  // namespace
}  // namespace lumikit::testing
