// CIE L*u*v* conversions and the two palette builders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lumikit/luvpalette.h"
#include "platform/message_sink.h"

namespace {

// The using-declaration makes LUVtorgb callable from the tests, which check its accept or refuse
// result and the bytes it stores.
struct Probe : CCIELUVPalette {
    using CCIELUVPalette::LUVtorgb;
};

// Plain ints, so one type serves palette bytes, five-bit 16-bit components and EXPECT_NEAR
// arithmetic. The defaulted == is what EXPECT_EQ and the white-entry searches compare with.
struct Colour {
    int r, g, b;
    bool operator==(const Colour&) const = default;
};

// Must stay in Colour's own namespace: argument-dependent lookup finds it there when a failing
// check prints a value.
std::ostream& operator<<(std::ostream& os, const Colour& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// A palette entry is four bytes, blue first, so red is read from offset 2 and the fourth byte is
// dropped. A 64-byte palette gives 16 colours and a 1024-byte one 256; a trailing partial entry is
// ignored.
std::vector<Colour> Entries(const std::vector<unsigned char>& pal) {
    std::vector<Colour> out;
    for (size_t i = 0; i + 4 <= pal.size(); i += 4) out.push_back({pal[i + 2], pal[i + 1], pal[i]});
    return out;
}

// A 24/32-bit image whose pixels cycle through `colours` (each `weight` times).
struct Image {
    CDib dib;
    std::vector<unsigned char> lines;
    // NewPixelBmp takes the height before the width, the reverse of this constructor. If weights
    // are given there must be at least one per colour, because they are indexed by colour.
    Image(unsigned short bits, long width, long height, const std::vector<Colour>& colours,
          const std::vector<int>& weights = {}) {
        dib.NewPixelBmp(bits, height, width, 300, 300);
        // Needs the line size, so it follows NewPixelBmp. The zero fill also sets what the pixel
        // loop does not write: bytes past the last pixel of a line and the fourth byte of 32-bit
        // pixels.
        lines.assign(static_cast<size_t>(height * dib.GetLineByte()), 0);
        std::vector<Colour> seq;
        for (size_t i = 0; i < colours.size(); ++i)
            seq.insert(seq.end(), weights.empty() ? 1 : weights[i], colours[i]);
        // k runs on across line ends, so the cycle is not restarted per line. With weights 5, 3,
        // 2, 1 the cycle is 11 pixels; a 50 x 4 image holds 18 cycles and two pixels more, giving
        // counts 92, 54, 36 and 18.
        long k = 0;
        for (long y = 0; y < height; ++y)
            for (long x = 0; x < width; ++x, ++k) {
                const Colour& c = seq[static_cast<size_t>(k) % seq.size()];
                unsigned char* p = &lines[y * dib.GetLineByte() + x * (bits / 8)];
                if (bits == 16) {
                    // Five bits per component, red highest, low byte stored first: {8, 8, 8}
                    // becomes 0x2108, stored as 08 21. A component above 31 would spill into its
                    // neighbour.
                    const unsigned v = (c.r << 10) | (c.g << 5) | c.b;
                    p[0] = static_cast<unsigned char>(v), p[1] = static_cast<unsigned char>(v >> 8);
                } else {
                    p[0] = static_cast<unsigned char>(c.b), p[1] = static_cast<unsigned char>(c.g),
                    p[2] = static_cast<unsigned char>(c.r);
                }
            }
    }
};

// Collects shown messages for as long as it lives. The installed sink holds this object's address,
// so the object must stay where it was built.
class MessageCapture {
public:
    MessageCapture() {
        // The text arrives as a view, so it is copied into a string that outlives the call.
        m_old = lumikit::platform::SetMessageSink([this](std::string_view t) { m_texts.emplace_back(t); });
    }
    // The destructor body runs before the members are destroyed, so the earlier sink is back
    // before m_texts goes away. Nested captures must end in reverse order for the same reason.
    ~MessageCapture() { lumikit::platform::SetMessageSink(m_old); }
    const std::vector<std::string>& Texts() const { return m_texts; }

private:
    lumikit::platform::MessageSink m_old;
    std::vector<std::string> m_texts;
};

}  // namespace

// Runs the free conversion functions there and back first, then the byte-producing LUVtorgb, whose
// in-range rule depends on the tiny errors measured in the first part.
TEST(Luv, RoundTripsAndRange) {
    double L, u, v, R, G, B;
    RGBtoLUV(255, 255, 255, L, u, v);
    EXPECT_NEAR(L, 100, 1e-9);
    EXPECT_NEAR(u, 0, 1e-6);
    EXPECT_NEAR(v, 0, 1e-6);
    RGBtoLUV(0, 0, 0, L, u, v);
    EXPECT_EQ(L, 0);
    EXPECT_EQ(u, 0);
    EXPECT_EQ(v, 0);
    LUVtoRGB(0, 0, 0, R, G, B);
    EXPECT_EQ(R, 0) << "pure black comes back with red 0, which is out of range";

    struct Case {
        double r, g, b;
        double tol;
    };
    for (const Case& c : {Case{255, 255, 255, 0.01}, Case{1, 1, 1, 2e-5}, Case{255, 0, 0, 0.01},
                          Case{0, 255, 0, 0.01}, Case{0, 0, 255, 0.01}, Case{12, 200, 77, 0.01}}) {
        RGBtoLUV(c.r, c.g, c.b, L, u, v);
        LUVtoRGB(L, u, v, R, G, B);
        EXPECT_NEAR(R, c.r, c.tol) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(G, c.g, c.tol) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(B, c.b, c.tol) << c.r << "," << c.g << "," << c.b;
    }
    // The round trip is not exact: red ends just above 1 and green just below. Truncating would
    // turn that green into 0, so the {1, 1, 1} row further down holds only if the bytes are
    // rounded.
    RGBtoLUV(1, 1, 1, L, u, v);
    LUVtoRGB(L, u, v, R, G, B);
    EXPECT_GT(R, 1.0);
    EXPECT_LT(G, 1.0);
    // Pure blue returns with tiny positive red and green. That is what gets it past the strictly
    // positive rule, and both still round to 0.
    RGBtoLUV(0, 0, 255, L, u, v);
    LUVtoRGB(L, u, v, R, G, B);
    EXPECT_GT(R, 0.0);
    EXPECT_LT(R, 0.01);
    EXPECT_GT(G, 0.0);
    EXPECT_LT(G, 0.001);

    // The in-range rule: red and green strictly positive, blue may be 0, nothing above 255.5.
    auto probe = std::make_unique<Probe>();
    struct RangeCase {
        double r, g, b;  // converted to L*u*v* and back through the rule
        int ok;
        Colour bytes;
    };
    // Black is the one refused row, since it comes back with red exactly 0. The other primaries
    // contain zeros too but are accepted.
    const RangeCase ranges[] = {
        {0, 0, 0, 0, {}},
        {1, 1, 1, 1, {1, 1, 1}},
        {255, 255, 255, 1, {255, 255, 255}},
        {0, 0, 255, 1, {0, 0, 255}},
        {255, 0, 0, 1, {255, 0, 0}},
        {0, 255, 0, 1, {0, 255, 0}},
    };
    for (const RangeCase& c : ranges) {
        RGBtoLUV(c.r, c.g, c.b, L, u, v);
        // 7 is a marker that no accepted row produces, so an output written before a refusal would
        // show.
        unsigned char r = 7, g = 7, b = 7;
        EXPECT_EQ(probe->LUVtorgb(L, u, v, r, g, b), c.ok) << c.r << "," << c.g << "," << c.b;
        if (c.ok)
            EXPECT_EQ((Colour{r, g, b}), c.bytes);
        else
            EXPECT_EQ((Colour{r, g, b}), (Colour{7, 7, 7})) << "nothing stored";
    }
    unsigned char r = 7, g = 7, b = 7;
    EXPECT_EQ(probe->LUVtorgb(50, 200, -200, r, g, b), 0) << "far outside the RGB gamut";
    // Comparisons with NaN are false, so a range check that merely looks for values too low or too
    // high would let it through. It has to be refused.
    EXPECT_EQ(probe->LUVtorgb(std::nan(""), 0, 0, r, g, b), 0);
    EXPECT_EQ(r, 7);
}

// With a single dark colour the mean of the dark pixels is that colour itself, so entry 0 can be
// compared exactly. The 16-bit case expects its five-bit values back unscaled, {8, 8, 8}.
TEST(Luv, PopularityOfAnAllDarkImageIsOneColourThenWhite) {
    struct Case {
        unsigned short bits;
        Colour pixel;
        short size;
    };
    for (const Case& c : {Case{24, {20, 20, 20}, 4}, Case{24, {20, 20, 20}, 8}, Case{32, {20, 20, 20}, 4},
                          Case{16, {8, 8, 8}, 8}}) {
        Image img(c.bits, 33, 7, {c.pixel});
        auto pal = std::make_unique<CCIELUVPalette>();
        // The order is init, then count once per block, then conclude, with the same image and
        // size throughout. The two blocks of 3 and 4 lines make up the height of 7.
        ASSERT_EQ(pal->process_init(&img.dib, c.size), 1);
        // Two blocks.
        ASSERT_EQ(pal->process_count(img.lines.data(), 3, &img.dib, c.size), 1);
        ASSERT_EQ(pal->process_count(img.lines.data() + 3 * img.dib.GetLineByte(), 4, &img.dib, c.size), 1);
        // The size is the number of bits per palette index: 4 gives 16 entries and 8 gives 256.
        const size_t n = c.size == 4 ? 16 : 256;
        std::vector<unsigned char> out(4 * n, 0xAB);
        ASSERT_EQ(pal->process_conclude(out.data(), &img.dib, c.size), 1);
        auto e = Entries(out);
        EXPECT_EQ(e[0], c.pixel) << c.bits << " bits";
        for (size_t i = 1; i < n; ++i) ASSERT_EQ(e[i], (Colour{255, 255, 255})) << "entry " << i;
        EXPECT_EQ(out[3], 0xAB) << "the fourth byte is not written";
    }
}

TEST(Luv, PopularityOrdersByCountAndFoldsSurplusBins) {
    // Three bright colours counted 5, 3 and 2 times per cycle, and a dark one.
    {
        // The dark colour has the smallest count, 18 of 200 pixels against 92, 54 and 36, yet is
        // expected in entry 0. Its place therefore does not come from its count.
        Image img(24, 50, 4, {{200, 40, 40}, {40, 200, 40}, {60, 60, 230}, {10, 10, 10}}, {5, 3, 2, 1});
        auto pal = std::make_unique<CCIELUVPalette>();
        ASSERT_EQ(pal->process_init(&img.dib, 4), 1);
        ASSERT_EQ(pal->process_count(img.lines.data(), 4, &img.dib, 4), 1);
        std::vector<unsigned char> out(64);
        ASSERT_EQ(pal->process_conclude(out.data(), &img.dib, 4), 1);
        auto e = Entries(out);
        EXPECT_EQ(e[0], (Colour{10, 10, 10})) << "the dark mean comes first";
        EXPECT_EQ(e[1], (Colour{200, 40, 40}));
        EXPECT_EQ(e[2], (Colour{40, 200, 40}));
        EXPECT_EQ(e[3], (Colour{60, 60, 230}));
        EXPECT_EQ(e[4], (Colour{255, 255, 255}));
    }
    // 40 grey levels of different lightness: 15 bins are kept and every pixel is in one
    // of them, so the 15 colours are greys spanning the levels and the rest is white.
    {
        std::vector<Colour> greys;
        std::vector<int> weights;
        // Levels run from 100 to 217 in steps of 3. The weights add up to 155, so the 1600 pixels
        // hold ten full cycles and each level occurs at least ten times.
        for (int i = 0; i < 40; ++i) {
            greys.push_back({100 + 3 * i, 100 + 3 * i, 100 + 3 * i});
            weights.push_back(1 + i % 7);
        }
        Image img(24, 160, 10, greys, weights);
        auto pal = std::make_unique<CCIELUVPalette>();
        ASSERT_EQ(pal->process_init(&img.dib, 4), 1);
        ASSERT_EQ(pal->process_count(img.lines.data(), 10, &img.dib, 4), 1);
        std::vector<unsigned char> out(64);
        ASSERT_EQ(pal->process_conclude(out.data(), &img.dib, 4), 1);
        auto e = Entries(out);
        // No pixel is dark here, so the kept colours start at entry 0 instead of following a dark
        // mean. A channel may be off by one after the trip through L*u*v*.
        for (int i = 0; i < 15; ++i) {
            EXPECT_NEAR(e[i].r, e[i].g, 1) << i;
            EXPECT_NEAR(e[i].b, e[i].g, 1) << i;
            EXPECT_GE(e[i].g, 100) << i;
            EXPECT_LE(e[i].g, 217) << i;
        }
        EXPECT_EQ(e[15], (Colour{255, 255, 255}));
    }
}

TEST(Luv, GamutOfAGreyImage) {
    // Greys from 60 to 200: a one-point grid per lightness slice between the darkest and the
    // lightest pixel, darkest first, then white.
    std::vector<Colour> greys;
    for (int g = 60; g <= 200; ++g) greys.push_back({g, g, g});
    // The width equals the number of greys, so each line carries the whole ramp once.
    Image img(24, 141, 3, greys);
    auto pal = std::make_unique<CCIELUVPalette>();
    // The second builder has its own trio, init1, count1 and conclude1, called in the same order
    // as the first.
    ASSERT_EQ(pal->process_init1(&img.dib, 8), 1);
    ASSERT_EQ(pal->process_count1(img.lines.data(), 3, &img.dib, 8), 1);
    std::vector<unsigned char> out(1024);
    ASSERT_EQ(pal->process_conclude1(out.data(), &img.dib, 8), 1);
    auto e = Entries(out);
    double Lmin, Lmax, u, v;
    RGBtoLUV(60, 60, 60, Lmin, u, v);
    RGBtoLUV(200, 200, 200, Lmax, u, v);
    // Scaling by 2.56 stretches L from 0..100 to 0..256, and truncation gives the slice number.
    // Both end slices count, hence the + 1: L from 50 to 51 would be 130 - 128 + 1 = 3 slices.
    const int slices = static_cast<int>(Lmax * 2.56) - static_cast<int>(Lmin * 2.56) + 1;
    int colours = 0;
    while (colours < 256 && !(e[colours] == Colour{255, 255, 255})) ++colours;
    // Up to two slices may yield no colour, but a grey image must not yield more than one per
    // slice.
    EXPECT_GE(colours, slices - 2);
    EXPECT_LE(colours, slices);
    for (int i = 0; i < colours; ++i) {
        EXPECT_NEAR(e[i].r, e[i].g, 1) << i;
        EXPECT_NEAR(e[i].b, e[i].g, 1) << i;
        if (i > 0) {
            EXPECT_GE(e[i].g, e[i - 1].g) << i;
        }
    }
    EXPECT_NEAR(e[0].g, 60, 2);
    EXPECT_NEAR(e[colours - 1].g, 200, 2);
    // The count above stopped at the first white entry, so this proves that no colour follows the
    // filler.
    for (int i = colours; i < 256; ++i) ASSERT_EQ(e[i], (Colour{255, 255, 255}));
}

TEST(Luv, GamutSixteenColoursFromAPaletteImage) {
    // An 8-bit image is described by its colour table (a grey ramp here): the sixteen
    // blends are greys in pairs of equal lightness, lightest first.
    CDib dib;
    ASSERT_EQ(dib.NewPixelBmp(8, 2, 4, 300, 300), 1);
    auto pal = std::make_unique<CCIELUVPalette>();
    ASSERT_EQ(pal->process_init1(&dib, 4), 1);
    // No pixel lines are needed for an 8-bit image, so a null pointer with zero lines has to be
    // accepted.
    ASSERT_EQ(pal->process_count1(nullptr, 0, &dib, 4), 1);
    std::vector<unsigned char> out(64);
    ASSERT_EQ(pal->process_conclude1(out.data(), &dib, 4), 1);
    auto e = Entries(out);
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(e[i].r, e[i].g, 1) << i;
        EXPECT_NEAR(e[i].b, e[i].g, 1) << i;
    }
    // a = 11, 9, 7, 5, 3, 1 of 12 parts of the darkest: L = 100 (12 - a) / 12.
    const int pairs[][2] = {{0, 1}, {2, 3}, {4, 7}, {8, 11}, {12, 13}, {14, 15}};
    // The ranges cover all 16 entries. Their L values are 8.3, 25, 41.7, 58.3, 75 and 91.7, so the
    // two middle groups hold four entries and the others two.
    for (auto [first, last] : pairs)
        for (int i = first + 1; i <= last; ++i) EXPECT_NEAR(e[i].g, e[first].g, 1) << i;
    for (int i = 1; i < 16; ++i) EXPECT_GE(e[i].g, e[i - 1].g) << i;
    double R, G, B;
    // The checks above are relative. This one ties entry 0 to an absolute value, the grey of L =
    // 100 / 12, which is the darkest.
    LUVtoRGB(100.0 / 12, 0, 0, R, G, B);
    EXPECT_NEAR(e[0].g, G, 1);
}

TEST(Luv, WrongApplicationIsShownAndRefused) {
    // Must be installed before the table below is built, because the refused calls run inside its
    // initialiser.
    MessageCapture capture;
    auto pal = std::make_unique<CCIELUVPalette>();
    CDib grey8, colour, bilevel;
    ASSERT_EQ(grey8.NewPixelBmp(8, 1, 4, 300, 300), 1);
    ASSERT_EQ(colour.NewPixelBmp(24, 1, 4, 300, 300), 1);
    ASSERT_EQ(bilevel.NewPixelBmp(1, 1, 4, 300, 300), 1);
    std::vector<unsigned char> line(16, 100), out(1024);
    struct Case {
        const char* what;
        int result;
    };
    const Case cases[] = {
        {"count of an 8-bit image", pal->process_count(line.data(), 1, &grey8, 4)},
        {"256 colours of an 8-bit image", pal->process_init(&grey8, 8)},
        {"256 gamut colours of an 8-bit image", pal->process_conclude1(out.data(), &grey8, 8)},
        {"size 5", pal->process_init1(&colour, 5)},
        {"1-bit image", pal->process_count1(line.data(), 1, &bilevel, 4)},
        {"no image", pal->process_conclude(out.data(), nullptr, 4)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.what;
    // One message per refused call, neither more nor fewer. This has to be an ASSERT so that the
    // count is right before the texts are compared.
    ASSERT_EQ(capture.Texts().size(), std::size(cases));
    for (const std::string& t : capture.Texts()) EXPECT_EQ(t, "Wrong application of CIELUVPalette!");
    // The depth alone does not decide: the same image is refused with size 8 above but accepted
    // with size 4, and the accepted call must add no message.
    EXPECT_EQ(pal->process_init(&grey8, 4), 1) << "16 colours of an 8-bit image are accepted";
    EXPECT_EQ(capture.Texts().size(), std::size(cases));
}
