// Line recomposition: colour line alignment, vertical resampling, byte order, and the
// promise that the image does not depend on how the raw data is cut into windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/recompose.h"
#include "platform/cpu_features.h"

namespace lumikit::engine {
namespace {

// Raw line k (1-based) of a synthetic scan: every byte of line k at column i is a
// function of (k, i, byte) that no two lines share for the first 256 lines.
std::vector<uint8_t> MakeRaw(uint32_t lines, uint32_t bpl) {
    std::vector<uint8_t> raw(size_t{lines} * bpl);
    for (uint32_t k = 1; k <= lines; ++k)
        for (uint32_t i = 0; i < bpl; ++i)
            raw[size_t{k - 1} * bpl + i] = static_cast<uint8_t>(k * 7 + i * 13 + (i % 3) * 50);
    return raw;
}
uint8_t RawAt(const std::vector<uint8_t>& raw, uint32_t bpl, uint32_t k, uint32_t i) {
    return raw[size_t{k - 1} * bpl + i];
}

// Feeds `raw` through a recomposer the way the data path does: windows of at most
// `window` lines, dropping what is no longer needed before appending more, asking
// for at most `ask` output lines at a time, up to `want` lines.
std::vector<uint8_t> Recompose(const RecomposeSetup& setup, const std::vector<uint8_t>& raw, uint32_t window,
                               uint32_t ask, uint32_t want) {
    const uint32_t total = static_cast<uint32_t>(raw.size() / setup.scannedBPL);
    Recomposer r;
    r.Start(setup);
    std::vector<uint8_t> held(size_t{window} * setup.scannedBPL);
    std::vector<uint8_t> out(size_t{want} * setup.desiredBPL);
    uint32_t heldLines = 0, next = 0, made = 0;
    while (made < want) {
        const bool final = next == total;
        uint32_t n = r.Run(held.data(), heldLines, out.data() + size_t{made} * setup.desiredBPL,
                           std::min(ask, want - made), final);
        made += n;
        if (n > 0 || made == want) continue;
        if (final) break;
        const uint32_t drop = r.Consumable(heldLines);
        std::memmove(held.data(), held.data() + size_t{drop} * setup.scannedBPL,
                     size_t{heldLines - drop} * setup.scannedBPL);
        heldLines -= drop;
        r.Drop(drop);
        const uint32_t add = std::min(window - heldLines, total - next);
        EXPECT_GT(add, 0u) << "window too small to make progress";
        if (add == 0) break;
        std::memcpy(held.data() + size_t{heldLines} * setup.scannedBPL,
                    raw.data() + size_t{next} * setup.scannedBPL, size_t{add} * setup.scannedBPL);
        heldLines += add;
        next += add;
    }
    EXPECT_EQ(made, want);
    return out;
}

RecomposeSetup ColourSetup(uint32_t ppl, double step, double sep, bool bgr) {
    RecomposeSetup s;
    s.colorMode = 0;
    s.desiredPPL = ppl;
    s.desiredBPL = 3 * ppl;
    s.scannedBPL = 3 * ppl + 8;
    s.step = step;
    s.offsets[0] = -sep;
    s.offsets[1] = 0;
    s.offsets[2] = sep;
    s.bgr = bgr;
    return s;
}

RecomposeSetup GreySetup(uint32_t ppl, double step, bool lineArt = false) {
    RecomposeSetup s;
    s.colorMode = lineArt ? 2 : 1;
    s.desiredPPL = ppl;
    s.desiredBPL = lineArt ? (ppl + 7) / 8 : ppl;
    s.scannedBPL = s.desiredBPL + 4;
    s.step = step;
    return s;
}

TEST(Recompose, ColourRowsAlignAcrossTheLineSeparation) {
    // Line separation -8 at 300 dpi on a 600 dpi sensor: offsets 4, 0, -4, so the
    // positions start at 9, 5 and 1.
    const RecomposeSetup setup = ColourSetup(5, 1.0, -4.0, false);
    Recomposer r;
    r.Start(setup);
    EXPECT_DOUBLE_EQ(r.Position(0), 9.0);
    EXPECT_DOUBLE_EQ(r.Position(1), 5.0);
    EXPECT_DOUBLE_EQ(r.Position(2), 1.0);

    const auto raw = MakeRaw(20, setup.scannedBPL);
    std::vector<uint8_t> out(20 * setup.desiredBPL);
    // Line j needs red from raw line 9 + j: twenty raw lines make twelve output lines.
    EXPECT_EQ(r.Run(raw.data(), 20, out.data(), 100, false), 12u);
    for (uint32_t line = 0; line < 12; ++line)
        for (uint32_t i = 0; i < 5; ++i) {
            const uint8_t* px = &out[line * setup.desiredBPL + 3 * i];
            EXPECT_EQ(px[0], RawAt(raw, setup.scannedBPL, 9 + line, 3 * i));
            EXPECT_EQ(px[1], RawAt(raw, setup.scannedBPL, 5 + line, 3 * i + 1));
            EXPECT_EQ(px[2], RawAt(raw, setup.scannedBPL, 1 + line, 3 * i + 2));
        }
    // The raw lines before the blue row's position are no longer needed; the last
    // nine (red is eight lines ahead) are.
    EXPECT_EQ(r.Consumable(20), 12u);
}

TEST(Recompose, OrdinaryScansDeliverBlueGreenRed) {
    const auto raw = MakeRaw(30, ColourSetup(4, 1.0, -4.0, false).scannedBPL);
    const auto rgb = Recompose(ColourSetup(4, 1.0, -4.0, false), raw, 30, 100, 10);
    const auto bgr = Recompose(ColourSetup(4, 1.0, -4.0, true), raw, 30, 100, 10);
    for (size_t px = 0; px < rgb.size(); px += 3) {
        EXPECT_EQ(bgr[px], rgb[px + 2]);
        EXPECT_EQ(bgr[px + 1], rgb[px + 1]);
        EXPECT_EQ(bgr[px + 2], rgb[px]);
    }
}

TEST(Recompose, GreyResamplesBetweenRawLines) {
    // e = 1.5: positions 1, 2.5, 4, ...; the second line is raw 2 and 3 half and half.
    RecomposeSetup setup = GreySetup(6, 1.5);
    const auto raw = MakeRaw(10, setup.scannedBPL);
    const auto out = Recompose(setup, raw, 10, 100, 4);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i], RawAt(raw, setup.scannedBPL, 1, i));
        const double mix =
            RawAt(raw, setup.scannedBPL, 2, i) * 0.5 + RawAt(raw, setup.scannedBPL, 3, i) * 0.5;
        EXPECT_EQ(out[6 + i], static_cast<uint8_t>(mix));
        EXPECT_EQ(out[12 + i], RawAt(raw, setup.scannedBPL, 4, i));
    }
}

TEST(Recompose, LineArtTakesTheNearerRawLine) {
    struct Case {
        double step;
        uint32_t secondLineFrom;  // raw line the second output line copies
    } cases[] = {{1.5, 2}, {1.6, 3}, {1.4, 2}, {2.0, 3}};
    for (const Case& c : cases) {
        RecomposeSetup setup = GreySetup(20, c.step, true);
        const auto raw = MakeRaw(10, setup.scannedBPL);
        const auto out = Recompose(setup, raw, 10, 100, 2);
        EXPECT_EQ(0, std::memcmp(&out[setup.desiredBPL], &raw[(c.secondLineFrom - 1) * setup.scannedBPL],
                                 setup.desiredBPL))
            << "step " << c.step;
    }
}

TEST(Recompose, ImageDoesNotDependOnWindowsOrRequestSizes) {
    // The same raw stream cut into windows of many sizes and handed out in blocks of
    // 1, 7 and 500 lines must give byte-identical images, in every mode and for
    // resampling steps above and below one.
    struct Mode {
        RecomposeSetup setup;
        const char* name;
    } modes[] = {
        {ColourSetup(7, 1.0, -4.0, true), "colour 300"},
        {ColourSetup(7, 1.0, 16.0, true), "colour positive separation"},
        {ColourSetup(7, 2.9, -1.2, true), "colour resampled"},
        {ColourSetup(7, 0.97, -4.0, false), "colour upsampled"},
        {GreySetup(9, 1.0), "grey"},
        {GreySetup(9, 1.37), "grey resampled"},
        {GreySetup(9, 0.8), "grey upsampled"},
        {GreySetup(33, 2.25, true), "line art resampled"},
    };
    for (const Mode& m : modes) {
        const uint32_t want = 150;
        const double spread = std::fabs(m.setup.offsets[2] - m.setup.offsets[0]);
        const uint32_t rawLines = static_cast<uint32_t>(want * m.setup.step + spread) + 2;
        const auto raw = MakeRaw(rawLines, m.setup.scannedBPL);
        const auto reference = Recompose(m.setup, raw, rawLines, want, want);
        for (uint32_t window : {40u, 41u, 97u}) {
            for (uint32_t ask : {1u, 7u, 500u}) {
                const auto out = Recompose(m.setup, raw, window, ask, want);
                EXPECT_EQ(out, reference) << m.name << ", window " << window << ", blocks of " << ask;
            }
        }
    }
}

TEST(Recompose, BlendsAreTheSameOnEveryVectorLevelAndWeighedIn256ths) {
    // Lines wide enough for the vector path, in both byte orders and grey, at a step a
    // hair off one (as the motor gives it) and at one far off: every output byte is
    // its two raw lines weighed in 256ths of a line, on every level the processor has.
    struct Mode {
        RecomposeSetup setup;
        const char* name;
    } modes[] = {
        {ColourSetup(61, 0.99926, -3.997, true), "colour, bitmap order"},
        {ColourSetup(61, 1.8421, -1.228, false), "colour, chip order"},
        {GreySetup(77, 0.99926), "grey"},
    };
    for (const Mode& m : modes) {
        const RecomposeSetup& s = m.setup;
        const uint32_t want = 60;
        const auto raw = MakeRaw(static_cast<uint32_t>(want * s.step + 12), s.scannedBPL);
        const uint32_t rawLines = static_cast<uint32_t>(raw.size() / s.scannedBPL);
        const bool colour = s.colorMode == 0;
        const double lowest = std::min({s.offsets[0], s.offsets[1], s.offsets[2]});
        std::vector<uint8_t> expected(size_t{want} * s.desiredBPL);
        for (uint32_t n = 0; n < want; ++n)
            for (uint32_t k = 0; k < s.desiredBPL; ++k) {
                const int c = colour ? static_cast<int>(k % 3) : 0;
                const int j = colour && s.bgr ? 2 - c : c;
                const double p = (colour ? s.offsets[j] - lowest : 0) + 1 + n * s.step;
                uint32_t line = static_cast<uint32_t>(p);
                int w = static_cast<int>(std::lround((p - line) * 256));
                if (w == 256) {
                    ++line;
                    w = 0;
                }
                const uint32_t i = colour ? k - c + j : k;
                const int a = RawAt(raw, s.scannedBPL, line, i);
                const int b = w != 0 ? RawAt(raw, s.scannedBPL, line + 1, i) : 0;
                expected[size_t{n} * s.desiredBPL + k] = static_cast<uint8_t>((a * (256 - w) + b * w) >> 8);
            }
        for (const platform::SimdLevel level : platform::SupportedSimdLevels()) {
            const platform::ScopedSimdLevel scoped(level);
            EXPECT_EQ(Recompose(s, raw, rawLines, want, want), expected)
                << m.name << " at " << platform::SimdLevelName(level);
        }
    }
}

TEST(Recompose, LinesPastTheEndOfTheDataRepeatTheLastRawLine) {
    // Upsampling can ask for a position just past the last raw line read.
    RecomposeSetup setup = GreySetup(4, 0.9);
    const auto raw = MakeRaw(5, setup.scannedBPL);
    Recomposer r;
    r.Start(setup);
    std::vector<uint8_t> out(8 * setup.desiredBPL);
    const uint32_t inside = r.Run(raw.data(), 5, out.data(), 8, false);
    EXPECT_EQ(inside, 5u);  // positions 1, 1.9, 2.8, 3.7, 4.6
    EXPECT_EQ(r.Run(raw.data(), 5, out.data(), 2, true), 2u);
    // Position 5.5 and 6.4 both lie at or past the last line.
    EXPECT_EQ(0, std::memcmp(out.data(), &raw[4 * setup.scannedBPL], setup.desiredBPL));
    EXPECT_EQ(0, std::memcmp(&out[setup.desiredBPL], &raw[4 * setup.scannedBPL], setup.desiredBPL));
}

}  // namespace
}  // namespace lumikit::engine
