// Scans of the built-in chart through hand-written register images: the geometry, the
// colour rows, the pixel formats and the analogue and digital chain of the chip.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numeric>

#include "bus.h"
#include "edge.h"

namespace lumikit::virt::testing {
namespace {

constexpr uint16_t kStsAt3_5In = 360 + 2100;  // carriage steps to glass y = 3.5 inch

// First and last line (of `lines`) whose sample at byte `at` is darker than half way
// between the lightest and darkest sample there.
std::pair<int, int> DarkRun(const std::vector<uint8_t>& d, uint32_t lineBytes, uint32_t at, int lines) {
    int lo = 255, hi = 0;
    for (int k = 0; k < lines; ++k) {
        lo = std::min<int>(lo, d[size_t(k) * lineBytes + at]);
        hi = std::max<int>(hi, d[size_t(k) * lineBytes + at]);
    }
    EXPECT_GT(hi - lo, 40) << "no edge in this column";
    const int threshold = (lo + hi) / 2;
    int first = -1, last = -1;
    for (int k = 0; k < lines; ++k) {
        if (d[size_t(k) * lineBytes + at] < threshold) {
            if (first < 0) first = k;
            last = k;
        }
    }
    return {first, last};
}

struct RowCase {
    int model;
    int lead[3];  // optical lines each colour row lies behind the leading one
};

class ColourRows : public ::testing::TestWithParam<RowCase> {};

// The black box (4.0-6.0 inch across, 4.0-5.0 inch down) scanned at 300 dpi from 3.5
// inch: with 2 steps per line, line k of the leading row is centred on glass y =
// 3.5 + (2k + 1) / 600, so the box starts at line 150; a row lying n optical lines
// behind meets it n/2 lines later.
TEST_P(ColourRows, ColourScanHasTheChartGeometryAndRowDisplacement) {
    VirtualScannerConfig config;
    config.modelNumber = GetParam().model;
    Bus bus(config);
    bus.IdentityGamma();
    ScanSetup s;
    s.sts = kStsAt3_5In;
    Program(bus, s);
    const uint32_t lb = LineBytes(s);
    ASSERT_EQ(lb, 2702u);
    const auto d = Scan(bus, s, 600);
    ASSERT_EQ(d.size(), size_t(600) * lb);
    for (int c = 0; c < 3; ++c) {
        const int behind = GetParam().lead[c];
        const auto [top, bottom] = DarkRun(d, lb, 3 * 450 + c, 600);  // column at x = 5.0 inch
        EXPECT_NEAR(top, 150 + behind / 2, 1) << "channel " << c;
        EXPECT_NEAR(bottom, 449 + behind / 2, 1) << "channel " << c;
        // Across a line in the middle of the box: dark from pixel 150 (x = 4.0) to 749.
        const uint8_t* mid = &d[size_t(300) * lb];
        const int threshold = (mid[3 * 50 + c] + mid[3 * 450 + c]) / 2;  // paper and box
        int left = -1, right = -1;
        for (int i = 0; i < 900; ++i)
            if (mid[3 * i + c] < threshold) {
                if (left < 0) left = i;
                right = i;
            }
        EXPECT_NEAR(left, 150, 1);
        EXPECT_NEAR(right, 749, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ColourRows,
                         ::testing::Values(RowCase{2, {16, 8, 0}},    // blue leads
                                           RowCase{3, {0, 8, 16}}));  // red leads

TEST(VirtualImage, GreyAndLineArtDeliverOneChannelInTheirFormats) {
    Bus bus;
    ScanSetup s;
    s.sts = kStsAt3_5In;
    s.colour = false;
    s.greyChannel = 1;
    bus.IdentityGamma();
    Program(bus, s);
    ASSERT_EQ(LineBytes(s), 902u);
    const auto grey = Scan(bus, s, 600);
    ASSERT_EQ(grey.size(), size_t(600) * 902);
    const auto [top, bottom] = DarkRun(grey, 902, 450, 600);
    EXPECT_NEAR(top, 154, 1);  // the green row lies 8 optical lines behind
    EXPECT_NEAR(bottom, 453, 1);

    // Line art: threshold tables in the gamma memory, one bit per pixel from the most
    // significant bit; 900 pixels make 112 bytes (896 pixels), plus the chip's closing
    // word, which carries the memory's fill and no pixels.
    std::vector<uint8_t> threshold(4096);
    for (int i = 0; i < 4096; ++i) threshold[i] = i >= 600 ? 0xFF : 0x00;
    for (int c = 0; c < 3; ++c) bus.WriteMemory(2, c, threshold);
    s.bits = 1;
    s.sts = kStsAt3_5In;
    bus.scanner->PlaceCarriage(0);
    Program(bus, s);
    ASSERT_EQ(LineBytes(s), 114u);
    const auto art = Scan(bus, s, 600);
    ASSERT_EQ(art.size(), size_t(600) * 114);
    const uint8_t* mid = &art[size_t(300) * 114];
    for (int i = 0; i < 896; ++i) {
        const bool white = (mid[i / 8] >> (7 - i % 8)) & 1;
        const bool inBox = i >= 150 && i < 750;
        ASSERT_EQ(white, !inBox) << "pixel " << i;
    }
}

// Stationary 16-bit capture over the calibration strip at home: mean 12-bit level per
// channel over the window.
struct Levels {
    double v[3];
};
Levels Capture(Bus& bus, ScanSetup s, int lines = 10) {
    s.bits = 16;
    s.motor = false;
    s.sts = 0;
    s.left = 2.0;
    s.width = 1.0;
    s.hdivCode = 0;
    s.duty = 800;
    Program(bus, s);
    const uint32_t lb = LineBytes(s);
    const auto d = Scan(bus, s, lines);
    Levels out{{0, 0, 0}};
    for (int k = 0; k < lines; ++k)
        for (int i = 0; i < 600; ++i)
            for (int c = 0; c < 3; ++c) {
                const uint8_t* p = &d[size_t(k) * lb + 2 * (3 * i + c)];
                out.v[c] += (p[0] << 8 | p[1]) / 16.0;
            }
    for (double& v : out.v) v /= lines * 600.0;
    return out;
}

TEST(VirtualImage, GainCodesScaleTheSignalAsEncoded) {
    Bus bus;
    bus.WarmUp();
    struct Case {
        uint8_t code;
        double gain;
    };
    const Case cases[] = {{0x00, 0.93}, {0x0A, 1.60}, {0x1F, 3.007}, {0x20, 2.79}, {0x25, 3.795}};
    double base = 0;
    for (const Case& c : cases) {
        ScanSetup on, off;
        on.gain = off.gain = c.code;
        off.lamp = false;
        const Levels white = Capture(bus, on), dark = Capture(bus, off);
        for (int ch = 0; ch < 3; ++ch) {
            const double signal = white.v[ch] - dark.v[ch];
            ASSERT_GT(signal, 100) << int(c.code);
            if (c.code == 0 && ch == 1) base = signal / c.gain;
            if (ch == 1) {
                EXPECT_NEAR(signal / (base * c.gain), 1.0, 0.01) << "code " << int(c.code);
            }
        }
    }
}

// The lamp gives a fifth less light when just lit and reaches full light within
// seconds, which is what a warm-up wait after a cold start is for.
TEST(VirtualImage, ALampJustLitIsDimmer) {
    Bus bus;
    ScanSetup on, off;
    off.lamp = false;
    const Levels dark = Capture(bus, off);
    ASSERT_TRUE(bus.Write1(0x29, 0));
    const Levels cold = Capture(bus, on, 2);  // Program() lights it again
    bus.Sleep(30000);
    const Levels warm = Capture(bus, on, 2);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR((cold.v[c] - dark.v[c]) / (warm.v[c] - dark.v[c]), 0.8, 0.02);
}

TEST(VirtualImage, OffsetCodesShiftTheBlackLevelBySignAndMagnitude) {
    // One code step moves the black level by 1.5 counts of 12 bits; a weak DAC moves it a
    // quarter of that, a stuck one not at all.
    const struct {
        VirtualFaults::OffsetDac dac;
        double countsPerStep;
    } dacs[] = {{VirtualFaults::OffsetDac::Working, 1.5},
                {VirtualFaults::OffsetDac::Weak, 0.375},
                {VirtualFaults::OffsetDac::Stuck, 0}};
    for (const auto& d : dacs) {
        VirtualScannerConfig config = VirtualScannerConfig::Defaults();
        config.faults.offsetDac = d.dac;
        config.darkLevel = 39;  // above zero, so that the steps down can be seen
        Bus bus(config);
        ScanSetup dark;
        dark.lamp = false;
        dark.offset = 0x20;
        const Levels zero = Capture(bus, dark);
        dark.offset = 0x00;
        const Levels alsoZero = Capture(bus, dark);
        const struct {
            uint8_t code;
            int steps;
        } cases[] = {{0x05, 5}, {0x25, -5}, {0x1F, 31}, {0x2C, -12}};
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(alsoZero.v[ch], zero.v[ch], 0.5);
        for (const auto& c : cases) {
            dark.offset = c.code;
            const Levels l = Capture(bus, dark);
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(l.v[ch] - zero.v[ch], d.countsPerStep * c.steps, 0.5)
                    << "DAC " << int(d.dac) << ", code " << int(c.code);
        }
    }
}

TEST(VirtualImage, OffsetShadingAndGammaMemoriesApplyAsWritten) {
    Bus bus;
    bus.WarmUp();
    bus.IdentityGamma();
    ScanSetup s;
    s.corrections = 0x20;
    // Per pixel halves: left 300 pixels neutral, right 300 pixels corrected.
    auto halves = [](uint16_t a, uint16_t b) {
        std::vector<uint8_t> t;
        for (int i = 0; i < 602; ++i) {
            const uint16_t v = i < 300 ? a : b;
            t.push_back(uint8_t(v >> 8));
            t.push_back(uint8_t(v));
        }
        return t;
    };
    auto half = [&](ScanSetup setup, int which) {
        setup.bits = 16;
        Levels sum{{0, 0, 0}};
        setup.motor = false, setup.left = 2.0, setup.width = 1.0, setup.hdivCode = 0, setup.duty = 800;
        Program(bus, setup);
        const auto d = Scan(bus, setup, 10);
        const uint32_t lb = LineBytes(setup);
        for (int k = 0; k < 10; ++k)
            for (int i = which * 300; i < which * 300 + 300; ++i)
                for (int c = 0; c < 3; ++c) {
                    const uint8_t* p = &d[size_t(k) * lb + 2 * (3 * i + c)];
                    sum.v[c] += (p[0] << 8 | p[1]);
                }
        for (double& v : sum.v) v /= 3000.0;
        return sum;
    };
    const Levels plainL = half(s, 0), plainR = half(s, 1);
    for (int c = 0; c < 3; ++c) bus.WriteMemory(0, c, halves(0, 1600));
    s.corrections = 0x24;
    const Levels offL = half(s, 0), offR = half(s, 1);
    for (int c = 0; c < 3; ++c) bus.WriteMemory(1, c, halves(0x4000, 0x6000));
    s.corrections = 0x22;  // shading alone
    const Levels shL = half(s, 0), shR = half(s, 1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(offL.v[c], plainL.v[c], 16);
        EXPECT_NEAR(plainR.v[c] - offR.v[c], 1600, 16);
        EXPECT_NEAR(shL.v[c], plainL.v[c], 16);
        EXPECT_NEAR(shR.v[c] / plainR.v[c], 1.5, 0.01);
    }

    // Gamma: an inverted table turns every delivered level round.
    ScanSetup g8;
    g8.motor = false, g8.left = 2.0, g8.width = 1.0, g8.hdivCode = 0, g8.duty = 800;
    auto mean8 = [&]() {
        Program(bus, g8);
        const auto d = Scan(bus, g8, 10);
        return std::accumulate(d.begin(), d.end(), 0.0) / d.size();
    };
    const double identity = mean8();
    std::vector<uint8_t> inverted(4096);
    for (int i = 0; i < 4096; ++i) inverted[i] = uint8_t(255 - i / 16);
    for (int c = 0; c < 3; ++c) bus.WriteMemory(2, c, inverted);
    const double turned = mean8();
    EXPECT_GT(identity, 30);
    EXPECT_NEAR(identity + turned, 255.0, 1.5);  // the closing word is sampled too
}

TEST(VirtualImage, SameSeedSameBytesOtherSeedOtherNoise) {
    auto run = [](uint64_t seed) {
        VirtualScannerConfig c;
        c.seed = seed;
        Bus bus(c);
        bus.IdentityGamma();
        ScanSetup s;
        s.sts = kStsAt3_5In;
        Program(bus, s);
        return Scan(bus, s, 40);
    };
    const auto a = run(7), b = run(7), other = run(8);
    ASSERT_EQ(a.size(), size_t(40) * 2702);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
}

// A pause limit of one unit makes the chip stop after every line; the lines still
// follow each other on the glass because the stepper's count survives every stop.
TEST(VirtualImage, PausingOnAFullMemoryKeepsGeometryAndLosesNothing) {
    for (uint8_t reverse : {uint8_t(40), uint8_t(0)}) {
        Bus bus;
        bus.IdentityGamma();
        ScanSetup s;
        s.sts = kStsAt3_5In;
        s.pause = 1;  // 2 KB: less than one line
        Program(bus, s);
        ASSERT_TRUE(bus.Write1(0x50, reverse));
        const auto d = Scan(bus, s, 600);
        ASSERT_EQ(d.size(), size_t(600) * 2702);
        const auto [top, bottom] = DarkRun(d, 2702, 3 * 450 + 1, 600);
        EXPECT_NEAR(top, 154, 1) << "reverse " << int(reverse);
        EXPECT_NEAR(bottom, 453, 1);
        const VirtualCounters n = bus.scanner->Counters();
        EXPECT_GT(n.pauses, 100u);
        EXPECT_EQ(n.linesLost, 0u);
    }
}

}  // namespace
}  // namespace lumikit::virt::testing

namespace lumikit::virt::testing {
namespace {

// Without a pause limit a host that does not read finds its lines overwritten: the chip
// keeps about 296 KB of its 512 KB for lines, writes on round that ring over lines not
// yet read, and its fill count, as wide as the ring, wraps round with it.
TEST(VirtualImage, WithoutAPauseLimitTheLineBufferRunsOverUnreadLines) {
    Bus bus;
    ScanSetup s;
    s.pause = 0;
    s.hdivCode = 0;
    Program(bus, s);
    ASSERT_TRUE(bus.Write1(0x07, 3));
    bus.Sleep(3000);
    EXPECT_LT(bus.scanner->FifoBytes(), size_t(296 * 1024));
    const VirtualCounters n = bus.scanner->Counters();
    EXPECT_GT(n.overwritten, 0u);
    EXPECT_EQ(n.tableBytesHit, 0u);  // a chip told of its 4 Mbit keeps off its tables
    EXPECT_EQ(n.pauses, 0u);
}

}  // namespace
}  // namespace lumikit::virt::testing

namespace lumikit::virt::testing {
namespace {

// The sensor's timing as the chip drives it, one register changed at a time, over the
// black box: paper at pixel 30 (x = 3.6 inch), the box from pixel 150 (x = 4.0 inch).
struct TimingCase {
    const char* what;
    uint8_t reg, andMask, orMask;
    enum { Clean, Inverted, Flat, Noisier, Difference, Interleaved } symptom;
    uint8_t signalSample = 1;  // register 0x18
};

class SensorTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(SensorTiming, ShowsTheRealSymptom) {
    const TimingCase c = GetParam();
    Bus bus;
    bus.WarmUp();
    bus.IdentityGamma();
    ScanSetup s;
    s.sts = kStsAt3_5In;
    Program(bus, s);
    ASSERT_TRUE(bus.Write1(0x18, c.signalSample));
    ASSERT_TRUE(bus.Write1(c.reg, uint8_t((bus.scanner->Register(c.reg) & c.andMask) | c.orMask)));
    const uint32_t lb = LineBytes(s);
    const auto d = Scan(bus, s, 320);
    ASSERT_EQ(d.size(), size_t(320) * lb);
    // Green at line 300 (in the box's rows), averaged over 10 lines.
    auto at = [&](int px) {
        double v = 0;
        for (int k = 295; k < 305; ++k) v += d[size_t(k) * lb + 3 * px + 1];
        return v / 10;
    };
    double paper = 0, box = 0, sq = 0, step = 0;
    for (int px = 20; px < 120; ++px) paper += at(px) / 100, box += at(px + 300) / 100;
    for (int px = 20; px < 120; ++px) {
        const double v = d[size_t(300) * lb + 3 * px + 1];
        sq += (v - paper) * (v - paper) / 100;
        step += std::fabs(at(px) - at(px + 1)) / 100;
    }
    // The box's edges: dark from pixel 150, light again from 750.
    const double noise = std::sqrt(sq),
                 edge = std::max(std::fabs(at(150) - at(148)), std::fabs(at(750) - at(748)));
    switch (c.symptom) {
        case TimingCase::Clean:
            EXPECT_GT(paper - box, 100) << c.what;
            EXPECT_LT(noise, 3) << c.what;
            break;
        case TimingCase::Inverted: EXPECT_GT(box - paper, 50) << c.what; break;
        case TimingCase::Flat:
            EXPECT_LT(std::fabs(paper - box), 3) << c.what;
            EXPECT_LT(edge, 5) << c.what;
            break;
        case TimingCase::Noisier:
            EXPECT_GT(paper - box, 60) << c.what;
            EXPECT_GT(noise, 2) << c.what;
            break;
        case TimingCase::Difference:  // flat inside, a spike where the box begins
            EXPECT_LT(std::fabs(paper - box), 3) << c.what;
            EXPECT_GT(edge, 40) << c.what;
            break;
        case TimingCase::Interleaved: EXPECT_GT(step, 40) << c.what; break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Registers, SensorTiming,
    ::testing::Values(
        TimingCase{"as the sensor needs", 0x0B, 0xFF, 0x00, TimingCase::Clean},
        TimingCase{"positive video", 0x0B, 0xFF, 0x01, TimingCase::Inverted},
        TimingCase{"no double sampling", 0x0B, 0xFD, 0x00, TimingCase::Noisier},
        TimingCase{"even/odd sensor", 0x0B, 0xFF, 0x04, TimingCase::Interleaved},
        TimingCase{"Phi1 off", 0x0D, 0xFE, 0x00, TimingCase::Flat},
        TimingCase{"Phi2 off", 0x0D, 0xFD, 0x00, TimingCase::Flat},
        TimingCase{"reset off", 0x0D, 0xFB, 0x00, TimingCase::Flat},
        TimingCase{"transfer gate off", 0x0D, 0xDF, 0x00, TimingCase::Flat},
        TimingCase{"transfer gate active high", 0x0C, 0xDF, 0x00, TimingCase::Flat},
        TimingCase{"Phi1 inverted", 0x0C, 0xFF, 0x01, TimingCase::Flat},
        TimingCase{"both samples on the previous pixel", 0x17, 0x00, 0x00, TimingCase::Flat},
        TimingCase{"reference sampled on the previous pixel", 0x17, 0x00, 0x00, TimingCase::Difference, 20},
        TimingCase{"signal sampled late in its own period", 0x0B, 0xFF, 0x00, TimingCase::Clean, 20},
        TimingCase{"signal sampled on the reference level", 0x18, 0x00, 0x05, TimingCase::Flat}));

}  // namespace
}  // namespace lumikit::virt::testing

namespace lumikit::virt::testing {
namespace {

// Green at `px` of line `k`.
int Green(const std::vector<uint8_t>& d, uint32_t lb, int k, int px) {
    return d[size_t(k) * lb + 3 * px + 1];
}

// The diagnostic artefacts: off unless set, clearly visible when on, varied by the seed.
TEST(VirtualArtefacts, FlickerMakesLinesDifferInLevel) {
    auto lineSpread = [](double flicker, uint64_t seed) {
        VirtualScannerConfig config;
        config.flicker = flicker;
        config.seed = seed;
        Bus bus(config);
        bus.WarmUp();
        bus.IdentityGamma();
        ScanSetup s;
        s.motor = false;  // the white strip at home, line after line
        s.width = 1.0;
        Program(bus, s);
        const uint32_t lb = LineBytes(s);
        const auto d = Scan(bus, s, 100);
        std::vector<double> means;
        for (int k = 0; k < 100; ++k) {
            double m = 0;
            for (int px = 0; px < 300; ++px) m += Green(d, lb, k, px) / 300.0;
            means.push_back(m);
        }
        return means;
    };
    auto spread = [](const std::vector<double>& m) {
        const auto [lo, hi] = std::minmax_element(m.begin(), m.end());
        return *hi - *lo;
    };
    EXPECT_LT(spread(lineSpread(0, 1)), 0.5);
    const auto a = lineSpread(0.03, 1), b = lineSpread(0.03, 2);
    EXPECT_GT(spread(a), 4.0);
    EXPECT_NE(a, b);
}

TEST(VirtualArtefacts, SpecksMarkTheirColumn) {
    struct Case {
        VirtualScannerConfig::Speck where;
        bool onStrip;  // scanned at home over the strip, else over the paper
    } cases[] = {{VirtualScannerConfig::Speck::None, false},  {VirtualScannerConfig::Speck::None, true},
                 {VirtualScannerConfig::Speck::Glass, false}, {VirtualScannerConfig::Speck::Strip, true},
                 {VirtualScannerConfig::Speck::Glass, true},  {VirtualScannerConfig::Speck::Strip, false}};
    for (const Case& c : cases) {
        VirtualScannerConfig config;
        config.speck = c.where;
        config.speckColumn = 2150;  // output pixel 50 of a window from 3.5 inch at 600 dpi
        Bus bus(config);
        bus.WarmUp();
        bus.IdentityGamma();
        ScanSetup s;
        s.hdivCode = 0;
        s.width = 0.2;
        s.motor = !c.onStrip;
        s.sts = c.onStrip ? 0 : kStsAt3_5In;
        Program(bus, s);
        const uint32_t lb = LineBytes(s);
        const auto d = Scan(bus, s, 40);
        double mark = 0, beside = 0;
        for (int k = 0; k < 40; ++k) {
            mark += (Green(d, lb, k, 50) + Green(d, lb, k, 51)) / 80.0;
            beside += (Green(d, lb, k, 40) + Green(d, lb, k, 60)) / 80.0;
        }
        const bool marked = (c.where == VirtualScannerConfig::Speck::Glass && !c.onStrip) ||
                            (c.where == VirtualScannerConfig::Speck::Strip && c.onStrip);
        EXPECT_EQ(mark < 0.75 * beside, marked)
            << int(c.where) << " " << c.onStrip << ": " << mark << " / " << beside;
    }
}

// A pause limit of one unit stops and restarts the carriage after every line: with
// jitter on, the lines over the box's top edge come out misplaced.
TEST(VirtualArtefacts, JitterMisplacesLinesAfterEachRestart) {
    auto scan = [](double jitter) {
        VirtualScannerConfig config;
        config.jitterLines = jitter;
        Bus bus(config);
        bus.IdentityGamma();
        ScanSetup s;
        s.sts = kStsAt3_5In;
        s.pause = 1;
        s.width = 1.0;
        Program(bus, s);
        return Scan(bus, s, 200);
    };
    const auto still = scan(0), shaken = scan(0.5);
    const uint32_t lb = LineBytes(ScanSetup{.width = 1.0});
    ASSERT_EQ(still.size(), shaken.size());
    int edge = 0, paper = 0;
    for (int px = 0; px < 300; ++px) {
        for (int k = 148; k < 158 && px > 160 && px < 290; ++k)
            edge = std::max(edge, std::abs(Green(still, lb, k, px) - Green(shaken, lb, k, px)));
        paper = std::max(paper, std::abs(Green(still, lb, 50, px) - Green(shaken, lb, 50, px)));
    }
    EXPECT_GT(edge, 12);  // a quarter of a line on an edge some 100 levels a line steep
    EXPECT_LE(paper, 6);
}

}  // namespace
}  // namespace lumikit::virt::testing

namespace lumikit::virt::testing {
namespace {

// The optics: at 600 dpi the 1-pixel bars of the chart (x = 1.0 inch on, 7.0-8.0 inch
// down) are resolved with the contrast a real pixel aperture and lens leave, and an edge
// rises over about a pixel; at 150 dpi, where four pixels are joined, they are grey.
TEST(VirtualOptics, FineBarsAndEdgesAsARealSensorSeesThem) {
    auto scan = [](int hdivCode) {
        Bus bus;
        bus.WarmUp();
        bus.IdentityGamma();
        ScanSetup s;
        s.hdivCode = hdivCode;
        s.left = 1.0;
        s.width = 3.0;
        s.sts = 360 + 4320;  // 7.2 inch down: inside the bar groups
        Program(bus, s);
        const uint32_t lb = LineBytes(s);
        auto d = Scan(bus, s, 20);
        std::vector<double> mean(d.size() / 20 / 3, 0.0);
        for (int k = 0; k < 20; ++k)
            for (size_t i = 0; i < mean.size(); ++i) mean[i] += Green(d, lb, k, int(i)) / 20.0;
        return mean;
    };
    const auto fine = scan(0);
    ASSERT_GE(fine.size(), 1700u);
    // Paper between the groups; black in the middle of a 6-pixel bar (groups every 400
    // pixels, bars of 1, 2, 3, 4, 6 pixels).
    const double paper = fine[250], black = (fine[1602] + fine[1603]) / 2;
    // 1-pixel bars from pixel 0: bars on even pixels.
    double bars = 0, gaps = 0;
    for (int b = 0; b < 8; ++b) bars += fine[2 * b] / 8, gaps += fine[2 * b + 1] / 8;
    const double modulation = (gaps - bars) / (paper - black);
    EXPECT_GT(modulation, 0.3);
    EXPECT_LT(modulation, 0.85);
    // The 6-pixel group's first bar edge (pixel 1600): the lens spills a little light
    // over it each way, not a clean step.
    int between = 0;
    for (int i = 1596; i < 1605; ++i) {
        const double f = (paper - fine[i]) / (paper - black);
        if (f > 0.03 && f < 0.97) ++between;
    }
    EXPECT_GE(between, 1);
    EXPECT_LE(between, 3);
    // 150 dpi: the first four output pixels cover the 1-pixel group half bar, half gap.
    const auto coarse = scan(4);
    for (int i = 0; i < 3; ++i) {
        const double f = (paper - coarse[i]) / (paper - black);
        EXPECT_NEAR(f, 0.5, 0.15) << i;
    }
}

// Line-rate colour (mode 1 in register 0x26): the chip takes red, green and blue one
// after the other, each over its third of the line, while in pixel-rate colour it takes
// all three together. With the carriage moving a step a line, red is taken 1/3 step
// before the line's middle and blue 1/3 step after it, so on the black box's top edge
// (4.0 inch down) red meets it 1/3 line later and blue 1/3 line earlier than in
// pixel-rate colour; green, taken in the middle, not at all. (A step a line, so that
// each line's aperture spans the whole line and the edge's centroid is exact.)
TEST(VirtualOptics, LineRateColourTakesEachColourAtItsOwnTime) {
    auto edges = [](bool lineRate) {
        Bus bus;
        bus.WarmUp();
        bus.IdentityGamma();
        ScanSetup s;
        s.left = 4.5;  // inside the box across
        s.width = 1.0;
        s.sts = 360 + 2370;  // 3.95 inch down: the leading row meets the edge after 30 lines
        s.stepSize = 2 * 677;
        Program(bus, s);
        if (lineRate) {
            // A third of the pixel period per sample: the line-rate sample points, and
            // step sizes three times the count for the same speed.
            EXPECT_TRUE(bus.Write1(0x26, 1));
            EXPECT_TRUE(bus.Write(0x11, {0, 1}));
            EXPECT_TRUE(bus.Write(0x17, {4, 0}));
            EXPECT_TRUE(bus.Write16(0x46, uint16_t(3 * s.stepSize)));
            EXPECT_TRUE(bus.Write16(0x48, 3 * 278));
        }
        const uint32_t lb = LineBytes(s), lines = 70;
        const auto d = Scan(bus, s, lines);
        EXPECT_EQ(d.size(), size_t(lines) * lb);
        std::array<double, 3> at{-1, -1, -1};
        if (d.size() != size_t(lines) * lb) return at;
        for (int c = 0; c < 3; ++c) {
            std::vector<double> profile(lines, 0.0);
            for (uint32_t k = 0; k < lines; ++k)
                for (int px = 0; px < 300; ++px) profile[k] += d[size_t(k) * lb + 3 * px + c] / 300.0;
            const double paper = profile[0], box = profile[lines - 1];
            EXPECT_GT(paper - box, 60) << "channel " << c;
            at[c] = ::lumikit::testing::EdgeAt(profile, ::lumikit::testing::Crossing(profile, 0, paper, box));
        }
        return at;
    };
    const auto pixelRate = edges(false), lineRate = edges(true);
    // Blue leads, green lies 8 lines and red 16 lines behind it.
    EXPECT_NEAR(pixelRate[1] - pixelRate[2], 8.0, 0.03);
    EXPECT_NEAR(pixelRate[0] - pixelRate[2], 16.0, 0.03);
    EXPECT_NEAR(lineRate[0] - pixelRate[0], 1.0 / 3, 0.03);
    EXPECT_NEAR(lineRate[1] - pixelRate[1], 0.0, 0.03);
    EXPECT_NEAR(lineRate[2] - pixelRate[2], -1.0 / 3, 0.03);
}

}  // namespace
}  // namespace lumikit::virt::testing
