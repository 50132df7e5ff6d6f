// The chip held to its datasheet: each fact, broken the way a faulty driver would break
// it through the registers, gives the symptom the real chip would; the same scan
// programmed right on the same machine does not.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "bus.h"

namespace lumikit::virt::testing {
namespace {

constexpr uint16_t kStsAt3_5In = 360 + 2100;  // carriage steps to glass y = 3.5 inch
constexpr uint32_t kLines = 120;

// What one run of a case gives: the image data and the machine's counters.
struct Outcome {
    std::vector<uint8_t> data;
    VirtualCounters counters;
    std::vector<uint8_t> gammaGreen;
};

// Reads `lines` lines; `pauseMs` > 0 makes the host stop that long after every
// `every` lines, so that the chip fills its memory and pauses.
std::vector<uint8_t> ReadLines(Bus& bus, const ScanSetup& s, uint32_t lines, uint32_t every,
                               uint32_t pauseMs) {
    EXPECT_TRUE(bus.Write1(0x07, 3));
    for (int polls = 0; polls < 100000 && bus.Read1(0x01) == 0; ++polls) {
    }
    std::vector<uint8_t> data;
    for (uint32_t done = 0; done < lines;) {
        const uint32_t n = std::min(every, lines - done);
        if (pauseMs) bus.Sleep(pauseMs);
        const auto part = bus.Read(0x00, n * LineBytes(s));
        data.insert(data.end(), part.begin(), part.end());
        done += n;
        if (part.size() < n * LineBytes(s)) break;
    }
    EXPECT_TRUE(bus.Write1(0x07, 0));
    return data;
}

double Mean(const std::vector<uint8_t>& d, size_t from, size_t to) {
    if (to <= from || to > d.size()) return -1;
    return std::accumulate(d.begin() + long(from), d.begin() + long(to), 0.0) / double(to - from);
}

struct Fact {
    const char* what;
    std::function<void(VirtualScannerConfig&)> machine;  // the machine's own settings
    std::function<void(ScanSetup&)> setup;               // the scan both runs make
    std::function<void(Bus&, const ScanSetup&)> wrong;   // what the faulty driver does
    uint32_t every = kLines, pauseMs = 0;                // how the host reads
    // The symptom, from the right and the wrong run; empty when it is not there.
    std::function<std::string(const Outcome& right, const Outcome& wrong, const ScanSetup& s)> symptom;
};

Outcome Make(const Fact& f, bool wrong) {
    VirtualScannerConfig config = VirtualScannerConfig::Defaults();
    if (f.machine) f.machine(config);
    Bus bus(config);
    bus.IdentityGamma();
    ScanSetup s;
    s.sts = kStsAt3_5In;
    s.width = 1.0;
    if (f.setup) f.setup(s);
    Program(bus, s);
    if (wrong && f.wrong) f.wrong(bus, s);
    Outcome r;
    r.data = ReadLines(bus, s, kLines, f.every, f.pauseMs);
    r.counters = bus.scanner->Counters();
    r.gammaGreen = bus.scanner->Memory(2, 1);
    return r;
}

std::string Unless(bool seen, const std::string& what) { return seen ? std::string() : what; }

const Fact kFacts[] = {
    {"a pause threshold past the 296 KB line buffer runs over unread lines", nullptr,
     [](ScanSetup& s) { s.width = 3.0, s.pause = 140; },
     [](Bus& bus, const ScanSetup&) { ASSERT_TRUE(bus.Write1(0x4E, 200)); },  // 400 KB
     kLines, 4000,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup&) {
         return Unless(
             right.counters.overwritten == 0 && wrong.counters.overwritten > 0 && right.data != wrong.data,
             "no lines overwritten");
     }},
    {"a dropped transfer pulse (0x27) doubles each colour's exposure", nullptr,
     [](ScanSetup& s) { s.duty = 1200; },
     [](Bus& bus, const ScanSetup&) { ASSERT_TRUE(bus.Write1(0x27, 0x15)); }, kLines, 0,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup& s) {
         const size_t lb = LineBytes(s), at = 10 * lb;  // paper left of the black box
         const double a = Mean(right.data, at, at + 3 * 120), b = Mean(wrong.data, at, at + 3 * 120);
         return Unless(b > 1.7 * a && b < 2.3 * a,
                       "levels " + std::to_string(a) + " and " + std::to_string(b));
     }},
    {"a resume threshold (0x4F) above the pause threshold restarts the full chip at once",
     [](VirtualScannerConfig& c) { c.resume = VirtualScannerConfig::Resume::Register; },
     [](ScanSetup& s) { s.pause = 20; },
     [](Bus& bus, const ScanSetup&) { ASSERT_TRUE(bus.Write1(0x4F, 30)); }, 2, 200,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup&) {
         return Unless(wrong.counters.pauses > 2 * right.counters.pauses + 4,
                       "pauses " + std::to_string(right.counters.pauses) + " and " +
                           std::to_string(wrong.counters.pauses));
     }},
    {"a hold-current time-out (0x55) shorter than the pauses lets the rotor fall to a full step",
     [](VirtualScannerConfig& c) { c.holdUnitMs = 10; },
     // Three steps a line: the carriage stops between full steps.
     [](ScanSetup& s) { s.pause = 20, s.stepSize = 451; },
     [](Bus& bus, const ScanSetup&) { ASSERT_TRUE(bus.Write1(0x55, 3 << 3)); },  // 30 ms
     2, 200,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup&) {
         return Unless(
             right.counters.holdReleases == 0 && wrong.counters.holdReleases > 0 && right.data != wrong.data,
             "no seam: " + std::to_string(wrong.counters.holdReleases) + " releases, pauses " +
                 std::to_string(wrong.counters.pauses));
     }},
    {"data pixels ending less than 20 periods before the line end read the gate's feed-through", nullptr,
     [](ScanSetup& s) { s.left = (4799 - 200) / 600.0; },  // DPE 5399, 9 past the limit
     nullptr, kLines, 0,
     [](const Outcome&, const Outcome& wrong, const ScanSetup& s) {
         const size_t lb = LineBytes(s), last = lb - 3 - 2;  // last pixel's red, before the word
         bool all = true;
         for (uint32_t k = 0; k < kLines; ++k) all = all && wrong.data[k * lb + last] == 255;
         const bool before = wrong.data[50 * lb + last - 3 * 8] < 200;
         return Unless(all && before, "the window's end reads as video");
     }},
    {"data pixels before the active pixels start (0x1E) are not sampled", nullptr, nullptr,
     [](Bus& bus, const ScanSetup& s) { ASSERT_TRUE(bus.Write16(0x1E, uint16_t(200 + s.left * 600 + 60))); },
     kLines, 0,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup& s) {
         const size_t lb = LineBytes(s);
         return Unless(Mean(wrong.data, 50 * lb, 50 * lb + 3 * 29) == 0 &&
                           Mean(right.data, 50 * lb, 50 * lb + 87) > 100,
                       "the pixels before the active start are sampled");
     }},
    {"more than 1 M pixels a second do not all reach the memory", nullptr,
     [](ScanSetup& s) { s.left = 1.0, s.width = 6.0, s.hdivCode = 0; },
     [](Bus& bus, const ScanSetup&) {
         ASSERT_TRUE(bus.Write1(0x08, 0));  // divider 1: 3600 pixels in 2.7 ms
         ASSERT_TRUE(bus.Write16(0x48, 834));
         ASSERT_TRUE(bus.Write16(0x46, 2031));
     },
     kLines, 0,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup& s) {
         const size_t lb = LineBytes(s), tail = 50 * lb + lb - 200;
         return Unless(right.counters.memoryRateLines == 0 && wrong.counters.memoryRateLines > 0 &&
                           Mean(wrong.data, tail, tail + 190) == 0 && Mean(right.data, tail, tail + 190) > 50,
                       "the line's end was stored");
     }},
    {"a line clamp (0x1C-0x1D) over lit pixels takes their light from the whole line", nullptr, nullptr,
     [](Bus& bus, const ScanSetup&) { ASSERT_TRUE(bus.Write1(0x1D, 250)); }, kLines, 0,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup& s) {
         const size_t lb = LineBytes(s), at = 10 * lb;
         const double a = Mean(right.data, at, at + 360), b = Mean(wrong.data, at, at + 360);
         return Unless(b < a - 20, "levels " + std::to_string(a) + " and " + std::to_string(b));
     }},
    {"no line clamp at all lets the black level wander from line to line", nullptr,
     [](ScanSetup& s) { s.lamp = false, s.offset = 0x1F; },
     [](Bus& bus, const ScanSetup&) { ASSERT_TRUE(bus.Write1(0x1D, 15)); }, kLines, 0,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup& s) {
         auto spread = [&](const Outcome& r) {  // of the line means
             const size_t lb = LineBytes(s);
             double lo = 1e9, hi = -1e9;
             for (uint32_t k = 0; k < kLines; ++k) {
                 const double m = Mean(r.data, k * lb, k * lb + lb - 2);
                 lo = std::min(lo, m), hi = std::max(hi, m);
             }
             return hi - lo;
         };
         return Unless(
             spread(wrong) > 1.0 && spread(right) < 0.3,
             "line means spread " + std::to_string(spread(right)) + " and " + std::to_string(spread(wrong)));
     }},
    {"a line end (0x20) short of the sensor's 5410 pixels spills the rest into the next line", nullptr,
     nullptr, [](Bus& bus, const ScanSetup&) { ASSERT_TRUE(bus.Write16(0x20, 4800)); }, kLines, 0,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup& s) {
         const size_t lb = LineBytes(s), at = 10 * lb;
         const double a = Mean(right.data, at, at + 360), b = Mean(wrong.data, at, at + 360);
         return Unless(b < 0.6 * a, "levels " + std::to_string(a) + " and " + std::to_string(b));
     }},
    {"a black level below zero at the power-on offset code clips without an offset",
     [](VirtualScannerConfig& c) { c.darkLevel = -12; },
     [](ScanSetup& s) { s.lamp = false, s.offset = 0x1F; },  // +46 counts lift it clear
     [](Bus& bus, const ScanSetup&) {
         ASSERT_TRUE(bus.Write(0x38, {0x20, 0x20, 0x20}));
     },
     kLines, 0,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup&) {
         const size_t n = right.data.size();
         return Unless(Mean(wrong.data, 0, n) < 0.05 && Mean(right.data, 0, n) > 0.3, "no clipping");
     }},
    {"a scan step past the motor's top speed loses steps", nullptr, nullptr,
     [](Bus& bus, const ScanSetup&) { ASSERT_TRUE(bus.Write16(0x46, 100)); },  // 2.8 in/s
     kLines, 0,
     [](const Outcome& right, const Outcome& wrong, const ScanSetup&) {
         return Unless(right.counters.lostSteps == 0 && wrong.counters.lostSteps > 0,
                       "steps lost " + std::to_string(right.counters.lostSteps) + " and " +
                           std::to_string(wrong.counters.lostSteps) + ", lines " +
                           std::to_string(wrong.data.size()));
     }},
};

void PrintTo(const Fact& f, std::ostream* os) { *os << f.what; }

class ChipFact : public ::testing::TestWithParam<Fact> {};

TEST_P(ChipFact, BrokenTheWayAFaultyDriverWouldShowsItsSymptom) {
    const Fact& f = GetParam();
    const Outcome right = Make(f, false), wrong = Make(f, true);
    ASSERT_FALSE(right.data.empty());
    ScanSetup s;
    s.width = 1.0;
    if (f.setup) f.setup(s);
    EXPECT_EQ(f.symptom(right, wrong, s), "") << f.what;
}

INSTANTIATE_TEST_SUITE_P(Datasheet, ChipFact, ::testing::ValuesIn(kFacts));

// The data port reaches the tables in 16-bit words, only after an address, and never
// while the chip scans.
TEST(ChipFactTables, TheDataPortCountsWordsNeedsAnAddressAndWaitsForTheScan) {
    std::vector<uint8_t> pattern(256);
    for (int i = 0; i < 256; ++i) pattern[i] = uint8_t(255 - i);
    auto load = [&](Bus& bus, uint8_t select, std::vector<uint8_t> address) {
        ASSERT_TRUE(bus.Write1(0x03, select));
        if (!address.empty()) {
            ASSERT_TRUE(bus.Write(0x04, address));
        }
        for (size_t at = 0; at < pattern.size(); at += 60)
            ASSERT_TRUE(bus.Write(
                0x06, {pattern.begin() + long(at), pattern.begin() + long(std::min(at + 60, pattern.size()))},
                false));
    };
    auto slice = [](const std::vector<uint8_t>& v, size_t from) {
        return std::vector<uint8_t>(v.begin() + long(from), v.begin() + long(from + 256));
    };
    {  // a byte address taken for a word address lands twice as far in
        Bus bus;
        load(bus, 2 | 4, {0x00, 0x80});  // meant as byte 128
        EXPECT_NE(slice(bus.scanner->Memory(2, 1), 128), pattern);
        EXPECT_EQ(slice(bus.scanner->Memory(2, 1), 256), pattern);
    }
    {  // no address after the select: the counter runs on from the last table's end
        Bus bus;
        bus.IdentityGamma();
        load(bus, 2 | 4, {});
        EXPECT_NE(slice(bus.scanner->Memory(2, 1), 0), pattern);
        EXPECT_GT(bus.scanner->Counters().portMisuses, 0u);
    }
    {  // while scanning the line writes own the memory
        Bus bus;
        ScanSetup s;
        Program(bus, s);
        ASSERT_TRUE(bus.Write1(0x07, 3));
        load(bus, 2 | 4, {0x00, 0x00});
        ASSERT_TRUE(bus.Write1(0x07, 0));
        EXPECT_NE(slice(bus.scanner->Memory(2, 1), 0), pattern);
        EXPECT_GT(bus.scanner->Counters().portMisuses, 0u);
        load(bus, 2 | 4, {0x00, 0x00});  // idle again: it works
        EXPECT_EQ(slice(bus.scanner->Memory(2, 1), 0), pattern);
    }
}

// The last word of every stored line is the fill as the line was written, in the units
// of register 0x01 (2 KB with 4 Mbit): it rises while the host does not read.
TEST(ChipFactTables, EachLineEndsWithTheFillItWasWrittenAt) {
    Bus bus;
    ScanSetup s;
    s.sts = kStsAt3_5In;
    Program(bus, s);
    const auto d = ReadLines(bus, s, 20, 20, 400);  // all 20 are stored before the first read
    const size_t lb = LineBytes(s);
    ASSERT_EQ(d.size(), 20 * lb);
    for (uint32_t k = 0; k < 20; ++k) {
        const unsigned word = d[k * lb + lb - 2] << 8 | d[k * lb + lb - 1];
        EXPECT_EQ(word, ((k + 1) * lb + 2047) / 2048) << "line " << k;
    }
}

}  // namespace
}  // namespace lumikit::virt::testing
