// The machine as a judge of the driver: the model INI file holds what the driver
// believes, the virtual machine is what it is. Each wrong belief must show what the real
// scanner would show; the right beliefs give a clean scan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/device_fixture.h"
#include "lumikit/dib.h"

namespace lumikit::testing {
namespace {

enum class Symptom {
    Clean,
    Fails,
    Flat,
    Inverted,
    Noisy,
    Interleaved,
    Misplaced,
    MorePauses,
    Corrupted,
    LevelsOff
};

const char* Name(Symptom s) {
    static const char* kNames[] = {"clean",       "fails",     "flat",        "inverted",  "noisy",
                                   "interleaved", "misplaced", "more pauses", "corrupted", "levels off"};
    return kNames[int(s)];
}

struct Belief {
    const char* section;
    const char* key;
    const char* value;
    Symptom symptom;
    double hostDelayMs = 16;  // a slow host makes the memory fill and the chip pause
};

// 300 dpi colour over the black box of the chart (4.0-6.0 x 4.0-5.0 inch) and the paper
// round it: the box spans lines 30-329 and pixels 30-629.
constexpr int kLines = 359, kPixels = 659;
SHScanParam BoxArea() { return ScannerTest::Request(0, 300, 3.9f, 3.9f, 6.1f, 5.1f); }

struct Measures {
    double paper = 0, box = 0;                         // green level
    double noise = 0;                                  // rms of the paper's green level along a line
    double evenOdd = 0;                                // mean step between neighbouring paper pixels
    int top = -1, bottom = -1, left = -1, right = -1;  // the box's dark run
};

Measures Look(const std::vector<uint8_t>& img, uint32_t lineBytes) {
    Measures m;
    auto g = [&](int line, int px) { return double(img[size_t(line) * lineBytes + 3 * px + 1]); };
    double sum = 0, sq = 0, step = 0;
    int n = 0;
    for (int k = 5; k < 25; ++k)
        for (int i = 40; i < 600; ++i) {
            const double v = g(k, i);
            sum += v, sq += v * v, ++n;
            step += std::fabs(v - g(k, i + 1));
        }
    m.paper = sum / n;
    m.noise = std::sqrt(std::max(0.0, sq / n - m.paper * m.paper));
    m.evenOdd = step / n;
    double box = 0;
    for (int k = 100; k < 200; ++k)
        for (int i = 100; i < 500; ++i) box += g(k, i);
    m.box = box / (100 * 400);
    const double half = (m.paper + m.box) / 2;
    const bool darkBox = m.box < m.paper;
    auto inside = [&](double v) { return darkBox ? v < half : v > half; };
    for (int k = 0; k < kLines; ++k)
        if (inside(g(k, 330))) {
            if (m.top < 0) m.top = k;
            m.bottom = k;
        }
    for (int i = 0; i < kPixels; ++i)
        if (inside(g(180, i))) {
            if (m.left < 0) m.left = i;
            m.right = i;
        }
    return m;
}

class Judge : public ScannerTest {
protected:
    struct Outcome {
        bool ran = false;
        std::vector<uint8_t> image;
        uint32_t lineBytes = 0;
        virt::VirtualCounters counters;
        uint64_t scanPauses = 0;  // pauses of the scan itself, after the calibration
    };
    Outcome Run(const Belief* belief, double hostDelayMs, const std::string& glass = {},
                SHScanParam p = BoxArea(),
                virt::VirtualScannerConfig config = virt::VirtualScannerConfig::Defaults()) {
        config.hostDelayMs = hostDelayMs;
        config.glassPath = glass;
        Plug(config);
        engine::SetFirstHomePending(true);
        // One line timing whatever the host: a slow one is to make the chip pause.
        SetIni("PictaroM470C.ini", "Calibration", "USB_TransferRate", "1000000");
        if (belief) SetIni("PictaroM470C.ini", belief->section, belief->key, belief->value);
        Outcome out;
        auto dev = std::make_unique<engine::CLM9831>(Path("qzdrv.ini").c_str());
        if (dev->IsScannerOn(0, 0) != 1 || dev->ConnectScanner(1) != 1) return out;
        CDib image;
        int started = 0;
        if (dev->ScanInit(&p, &image, &started) != 1) return out;
        const uint64_t pausesBefore = Scanner().Counters().pauses;  // those of the calibration
        out.lineBytes = engine::UnpaddedLineBytes(image.GetNBit(), static_cast<uint32_t>(image.GetWidth()));
        const uint32_t stride = engine::AlignedLineBytes(out.lineBytes);
        std::vector<uint8_t> block(stride * 64);
        for (int16_t got; (got = dev->Scan(block.data(), 64)) > 0;)
            for (int k = 0; k < got; ++k)
                out.image.insert(out.image.end(), block.begin() + k * stride,
                                 block.begin() + k * stride + out.lineBytes);
        dev->ScanEnd();
        out.counters = Scanner().Counters();
        out.scanPauses = out.counters.pauses - pausesBefore;
        out.ran = out.lineBytes > 0 && out.image.size() >= size_t(p.fBottom - p.fTop) * 299 * out.lineBytes;
        return out;
    }
};

class WrongBelief : public Judge, public ::testing::WithParamInterface<Belief> {};

TEST_P(WrongBelief, ShowsWhatTheRealMachineWould) {
    const Belief& b = GetParam();
    // The right beliefs behind the same host: pauses depend on how fast the host reads.
    // Each case may run in a process of its own, so the reference is made per host delay.
    static std::map<double, std::pair<Outcome, Measures>> references;
    const bool first = references.count(b.hostDelayMs) == 0;
    Outcome& reference = references[b.hostDelayMs].first;
    Measures& right = references[b.hostDelayMs].second;
    if (first) {
        reference = Run(nullptr, b.hostDelayMs);
        ASSERT_TRUE(reference.ran);
        right = Look(reference.image, reference.lineBytes);
        // The right beliefs: the box where it lies, sharp and dark on paper.
        EXPECT_NEAR(right.top, 30, 1);
        EXPECT_NEAR(right.bottom, 329, 1);
        EXPECT_NEAR(right.left, 30, 1);
        EXPECT_NEAR(right.right, 629, 1);
        EXPECT_GT(right.paper - right.box, 150);
        EXPECT_LT(right.noise, 3.0);
        EXPECT_EQ(reference.counters.linesLost, 0u);
        EXPECT_EQ(reference.counters.lostSteps, 0u);
    }
    const Outcome o = Run(&b, b.hostDelayMs);
    Symptom seen = Symptom::Clean;
    Measures m;
    if (!o.ran) {
        seen = Symptom::Fails;
    } else {
        m = Look(o.image, o.lineBytes);
        const double contrast = m.paper - m.box;
        const bool placed = std::abs(m.top - right.top) <= 1 && std::abs(m.bottom - right.bottom) <= 1 &&
                            std::abs(m.left - right.left) <= 1 && std::abs(m.right - right.right) <= 1;
        if (o.counters.overwritten > 0 || o.counters.tableBytesHit > 0)
            seen = Symptom::Corrupted;
        else if (std::fabs(contrast) < 30)  // no box: something else on the glass, or no video
            seen = std::fabs(m.paper - right.paper) < 40 ? Symptom::Misplaced : Symptom::Flat;
        else if (contrast < 0)
            seen = Symptom::Inverted;
        else if (m.evenOdd > 4 * right.evenOdd + 10)
            seen = Symptom::Interleaved;
        else if (!placed)
            seen = Symptom::Misplaced;
        else if (std::fabs(m.paper - right.paper) > 8 || std::fabs(m.box - right.box) > 3)
            seen = Symptom::LevelsOff;  // the paper or the black no longer at their level
        else if (m.noise > 1.5 * right.noise + 0.5)
            seen = Symptom::Noisy;
        else if (o.scanPauses > 2 * reference.scanPauses + 2)
            seen = Symptom::MorePauses;
    }
    EXPECT_STREQ(Name(seen), Name(b.symptom))
        << "[" << b.section << "] " << b.key << "=" << b.value << ": paper " << m.paper << ", box " << m.box
        << ", noise " << m.noise << ", box lines " << m.top << "-" << m.bottom << ", pixels " << m.left << "-"
        << m.right << ", pauses " << o.scanPauses << " (right: paper " << right.paper << ", box " << right.box
        << ", pauses " << reference.scanPauses << ")";
}

const Belief kBeliefs[] = {
    // Inverted video drives the calibration's gain and offset to the end of their range.
    {"Sensor Settings", "Input_Polarity", "Positive", Symptom::Flat},
    {"Sensor Settings", "Phi1_Status", "Disabled", Symptom::Flat},
    {"Sensor Settings", "Phi2_Status", "Disabled", Symptom::Flat},
    {"Sensor Settings", "RS_Status", "Disabled", Symptom::Flat},
    {"Sensor Settings", "TR1_Status", "Disabled", Symptom::Flat},
    {"Sensor Settings", "TR1_Polarity", "Positive", Symptom::Flat},
    {"Sensor Settings", "CDS", "Off", Symptom::Noisy},
    {"Pixel Rate Timing", "Pixl_Reference_Sample", "0", Symptom::Flat},
    {"Pixel Rate Timing", "Pixl_Signal_Sample", "5", Symptom::Flat},
    {"Sensor Settings", "Sensor_Type", "EvenOdd", Symptom::Interleaved},
    // Four times the travel per step is four times the speed, past the motor's top speed:
    // it stalls, and the scan sees what lies where the carriage stood.
    {"Stepper Motor Settings", "Stepping", "Full", Symptom::Misplaced},
    {"Stepper Motor Settings", "Phase_A_Polarity", "Negative", Symptom::Misplaced},
    {"Stepper Motor Settings", "Stepper_PWM_Duty_Cycle", "0", Symptom::Misplaced},
    {"Scanner Info", "Max_Move_Speed", "8.0", Symptom::Fails},  // the home search times out
    {"Scanner Info", "RAM_Size", "2048", Symptom::Corrupted, 400},
    {"Scanner Info", "RAM_Size", "64", Symptom::MorePauses, 100},
    {"Paper Sensor", "REG_0x58", "47", Symptom::Fails},
    // The line clamp reaching past the sensor's masked pixels takes the light of the
    // pixels under it from the whole line: white and black both clip.
    {"Misc Timing", "Optical_Black_Pixels_End", "250", Symptom::LevelsOff},
    // A sensor believed shorter than it is: its last pixels' charge spills into the next
    // line, under the clamp too, and the black clips.
    {"Scanner Info", "Total_Pixels", "4800", Symptom::LevelsOff},
    // Faster than the motor's top speed of 1.5 inch per second: the carriage slips, never
    // gets home or to its lines, and the scan fails.
    {"Scanner Info", "Max_Scan_Speed", "1.8", Symptom::Fails},
};

INSTANTIATE_TEST_SUITE_P(Settings, WrongBelief, ::testing::ValuesIn(kBeliefs));

TEST_F(Judge, SkippingTheOffsetCalibrationDarkensTheBlacks) {
    // The front end's black sits below zero at the power-on offset code: a driver that
    // never calibrates the offset clips the black's noise at 0 and reads the dark box
    // darker than it is. Run first, before any calibration has stored offset codes.
    const Belief skip{"Calibration", "Line_BlackCalibration_On", "0", Symptom::LevelsOff};
    const Outcome skipped = Run(&skip, 16);
    ASSERT_TRUE(skipped.ran);
    const Measures m = Look(skipped.image, skipped.lineBytes);
    SetIni("PictaroM470C.ini", "Calibration", "Line_BlackCalibration_On", "1");
    const Outcome reference = Run(nullptr, 16);
    ASSERT_TRUE(reference.ran);
    const Measures right = Look(reference.image, reference.lineBytes);
    EXPECT_LT(m.box, right.box - 2) << "box " << m.box << ", right " << right.box;
    EXPECT_NEAR(m.paper, right.paper, 8);
}

// A page of grey stripes across the scan direction, 150 dpi, a period of 0.04 inch: any
// line taken a fraction of a line off its place changes its level.
std::string WriteStripes(const std::string& path) {
    const int w = 600, h = 180, stride = w * 3;
    std::vector<uint8_t> f(54 + size_t(stride) * h, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) f[at + k] = uint8_t(v >> (8 * k));
    };
    f[0] = 'B', f[1] = 'M';
    put32(2, uint32_t(f.size())), put32(10, 54), put32(14, 40), put32(18, w), put32(22, h);
    f[26] = 1, f[28] = 24;
    put32(38, 5906), put32(42, 5906);  // 150 dpi
    for (int row = 0; row < h; ++row) {
        const uint8_t v = uint8_t(128 + 100 * std::sin(2 * M_PI * row / 6.0));
        std::fill_n(&f[54 + size_t(h - 1 - row) * stride], stride, v);  // bottom-up
    }
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(f.data(), 1, f.size(), out);
    std::fclose(out);
    return path;
}

// Lines that differ from the same lines of `reference` by more than 2 levels on average.
int Seams(const std::vector<uint8_t>& a, const std::vector<uint8_t>& reference, uint32_t lineBytes) {
    int seams = 0;
    for (size_t k = 0; (k + 1) * lineBytes <= std::min(a.size(), reference.size()); ++k) {
        double diff = 0;
        for (uint32_t j = 0; j < lineBytes; ++j)
            diff += std::abs(int(a[k * lineBytes + j]) - int(reference[k * lineBytes + j]));
        if (diff / lineBytes > 2.0) ++seams;
    }
    return seams;
}

// A host too slow for the chip makes it pause and restart over and over. Reversing far
// enough, the carriage is back at speed where it stopped and the lines join as if it
// had never stopped; starting again from a standstill, the belt's stretch misplaces the
// first lines after every restart.
TEST_F(Judge, PausesJoinWithoutSeamsWhenTheCarriageRunsUpAgain) {
    const std::string glass = WriteStripes(Path("stripes.bmp"));
    const SHScanParam area = Request(0, 300, 0.0f, 0.0f, 4.0f, 1.0f);
    const Outcome smooth = Run(nullptr, 0, glass, area);
    ASSERT_TRUE(smooth.ran);
    ASSERT_EQ(smooth.counters.pauses, 0u);
    struct Case {
        const char* reverse;
        bool seams;
    } cases[] = {{"40", false}, {"63", false}, {"0", true}};
    for (const Case& c : cases) {
        SetIni("PictaroM470C.ini", "Stepper Motor Settings", "Steps_To_Reverse", c.reverse);
        const Outcome paused = Run(nullptr, 400, glass, area);
        ASSERT_TRUE(paused.ran);
        EXPECT_GE(paused.counters.pauses, 2u) << c.reverse;
        EXPECT_EQ(paused.counters.linesLost, 0u);
        const int seams = Seams(paused.image, smooth.image, smooth.lineBytes);
        if (c.seams) {
            EXPECT_GE(seams, 3) << "reverse " << c.reverse;
        } else {
            EXPECT_EQ(seams, 0) << "reverse " << c.reverse;
        }
    }
}

// A system suspend and resume in the middle of a scan: the chip forgets its registers
// and tables. The scan fails saying so, and the next one, programmed again from scratch,
// is as good as one that never saw the suspend.
TEST_F(Judge, ASuspendFailsTheScanItCatchesAndTheNextIsRestored) {
    const Outcome clean = Run(nullptr, 16);
    ASSERT_TRUE(clean.ran);
    const Measures right = Look(clean.image, clean.lineBytes);
    // The same machine and driver, suspended a few transfers into the scan's data.
    Plug(virt::VirtualScannerConfig::Defaults());
    engine::SetFirstHomePending(true);
    auto dev = std::make_unique<engine::CLM9831>(Path("qzdrv.ini").c_str());
    ASSERT_EQ(dev->IsScannerOn(0, 0), 1);
    ASSERT_EQ(dev->ConnectScanner(1), 1);
    SHScanParam p = BoxArea();
    CDib image;
    int started = 0;
    ASSERT_EQ(dev->ScanInit(&p, &image, &started), 1);
    virt::VirtualFaults faults;
    faults.suspendAfterTransfers = uint32_t(Scanner().Counters().transfers + 6);
    Scanner().SetFaults(faults);
    const uint32_t stride = engine::AlignedLineBytes(
        engine::UnpaddedLineBytes(image.GetNBit(), static_cast<uint32_t>(image.GetWidth())));
    std::vector<uint8_t> block(stride * 64);
    int16_t got = 0;
    while ((got = dev->Scan(block.data(), 64)) > 0) {
    }
    EXPECT_EQ(Scanner().Counters().suspends, 1u);
    EXPECT_EQ(dev->ErrCode(), engine::kErrPowerLost);
    dev->ScanEnd();
    // The next scan: every register and table programmed again.
    Scanner().SetFaults({});
    p = BoxArea();
    ASSERT_EQ(dev->ScanInit(&p, &image, &started), 1) << "reason " << dev->ErrCode();
    const uint32_t lineBytes =
        engine::UnpaddedLineBytes(image.GetNBit(), static_cast<uint32_t>(image.GetWidth()));
    std::vector<uint8_t> again;
    while ((got = dev->Scan(block.data(), 64)) > 0)
        for (int k = 0; k < got; ++k)
            again.insert(again.end(), block.begin() + k * stride, block.begin() + k * stride + lineBytes);
    dev->ScanEnd();
    ASSERT_GE(again.size(), size_t(kLines) * lineBytes);
    const Measures m = Look(again, lineBytes);
    EXPECT_NEAR(m.paper, right.paper, 2);
    EXPECT_NEAR(m.box, right.box, 2);
    EXPECT_NEAR(m.top, right.top, 1);
    EXPECT_NEAR(m.left, right.left, 1);
}

// The chip facts the datasheet text left open, each switched to its other reading: the
// shipped engine scans clean where the reading does not touch what it relies on, and
// shows the symptom where it does (the README's table says which).
TEST_F(Judge, TheOpenChipFactsSwitchedOn) {
    const std::string glass = WriteStripes(Path("stripes.bmp"));
    const SHScanParam area = Request(0, 300, 0.0f, 0.0f, 4.0f, 1.0f);
    const Outcome smooth = Run(nullptr, 0, glass, area);
    ASSERT_TRUE(smooth.ran);
    struct Case {
        const char* what;
        void (*set)(virt::VirtualScannerConfig&);
        bool seams;  // lines that differ from the smooth scan
    } cases[] = {
        // The engine writes 0x4F = 1: the chip waits until its buffer is nearly empty.
        {"resume at 0x4F",
         [](virt::VirtualScannerConfig& c) { c.resume = virt::VirtualScannerConfig::Resume::Register; },
         false},
        // The engine's 0x55 (3) in milliseconds: every pause outlasts it.
        {"hold-current unit 1 ms", [](virt::VirtualScannerConfig& c) { c.holdUnitMs = 1; }, true},
        // Travel before the first line in full steps: the page starts four times as far in.
        {"travel in full steps",
         [](virt::VirtualScannerConfig& c) { c.travel = virt::VirtualScannerConfig::Travel::FullSteps; },
         true},
    };
    for (const Case& c : cases) {
        auto config = virt::VirtualScannerConfig::Defaults();
        c.set(config);
        const Outcome paused = Run(nullptr, 400, glass, area, config);
        ASSERT_TRUE(paused.ran) << c.what;
        EXPECT_GE(paused.counters.pauses, 2u) << c.what;
        const int seams = Seams(paused.image, smooth.image, smooth.lineBytes);
        if (c.seams) {
            EXPECT_GE(seams, 3) << c.what;
        } else {
            EXPECT_EQ(seams, 0) << c.what;
        }
    }
}

}  // namespace
}  // namespace lumikit::testing
