// Gamma curves, the gamma file reader and writer, and the download table builders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/gamma.h"
#include "platform/syscalls.h"

namespace lumikit::engine {
namespace {

namespace fs = std::filesystem;

// Checks the gamma code without a device: curves and download tables are compared at chosen
// entries, and gamma files are written and read in a real folder. The plain tests work on local
// arrays, while those on GammaFileTest get a temporary folder that is removed afterwards. Its
// three channel tables serve as input for the writer or as output for the reader, depending on the
// test.
class GammaFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep runs side by side out of each other's folder.
        dir_ = fs::temp_directory_path() / ("lumikit-gamma-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& text) {
        const std::string path = (dir_ / "model.gam").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    fs::path dir_;
    // The fixture leaves these uninitialised, so a test has to fill them before it relies on their
    // content.
    uint8_t r_[kGammaEntries], g_[kGammaEntries], b_[kGammaEntries];
};

TEST(GammaCurve, KnownPointsOfTheCurves) {
    struct Case {
        int16_t gamma, toe;
        std::vector<std::pair<int, int>> points;  // entry, value
    };
    // Gamma 10 acts as exponent 0.5 and -10 as exponent 2: entry 1024 is a quarter of the range,
    // giving 0.5 x 255 = 127 and 0.0625 x 255 = 15, fractions dropped. These curves end at 254,
    // since entry 4095 is just short of 1. Gamma 0 is entry / 16 instead and does reach 255.
    const Case cases[] = {
        {0, 20, {{0, 0}, {15, 0}, {16, 1}, {4095, 255}}},
        {10, 20, {{0, 0}, {100, 22}, {321, 71}, {1024, 127}, {2048, 180}, {4095, 254}}},
        {-10, 20, {{1024, 15}, {2048, 63}, {4095, 254}}},
        {10, 0, {{0, 0}, {1, 3}}},
        {3, -5, {{0, 0}, {4095, 254}}},  // a negative toe means no toe
    };
    for (const auto& c : cases) {
        uint8_t table[kGammaEntries];
        CalcGammaCurve(table, 12, c.gamma, c.toe);
        for (auto [i, v] : c.points) {
            EXPECT_EQ(table[i], v) << "gamma " << c.gamma << " toe " << c.toe << " entry " << i;
        }
    }
    // Up to the end of the toe the curve is a straight line from black.
    uint8_t table[kGammaEntries];
    CalcGammaCurve(table, 12, 10, 20);
    // The line meets the curve where the toe ends, so its slope is the curve's value there over
    // the position: 0.280 / 0.0784 = 3.57. A toe of 20 ends at 20 / 255 x 4096 = 321.25, which
    // makes 321 the last entry on the line. Entry 100 gives 22.2, stored as 22.
    const double slope = std::pow(20 / 255.0, 0.5) / (20 / 255.0);
    for (int i = 0; i <= 321; ++i) {
        EXPECT_EQ(table[i], static_cast<int>(i / 4096.0 * slope * 255)) << i;
    }
    // Fewer bits fill fewer entries and never touch the rest.
    uint8_t small[kGammaEntries];
    std::fill(std::begin(small), std::end(small), 0xAB);
    // 8 bits mean 256 entries, so 255 is the last one written and 256 must keep the fill value.
    CalcGammaCurve(small, 8, 0, 0);
    EXPECT_EQ(small[255], 255);
    EXPECT_EQ(small[256], 0xAB);
    CalcGammaCurve(small, 40, 0, 0);  // clamped to a whole table, no overrun
    EXPECT_EQ(small[4095], 255);
}

TEST(GammaTables, LinearAndThresholdBuilders) {
    uint8_t t[kGammaEntries];
    LinearGamma(t, 0, 1.0);
    for (int i = 0; i < kGammaEntries; ++i) ASSERT_EQ(t[i], i / 16);
    LinearGamma(t, 2.0, 4.0);
    EXPECT_EQ(t[32], 0);      // (2 - 2) * 4
    EXPECT_EQ(t[40], 2);      // (2.5 - 2) * 4
    EXPECT_EQ(t[4095], 255);  // limited
    // Converting a NaN to an integer is undefined in C++, so the builder must settle on a value
    // itself; black is expected.
    LinearGamma(t, 0, NAN);
    EXPECT_EQ(t[100], 0);
    uint8_t stored[kGammaEntries];
    IdentityGamma(stored);
    // The threshold is compared with the stored value, not the entry number. Entry 2047 holds 127
    // and goes to 0; entry 2048 holds 128, and reaching the threshold is enough for 0xFF.
    ThresholdGamma(t, stored, 128);
    EXPECT_EQ(t[128 * 16 - 1], 0x00);
    EXPECT_EQ(t[128 * 16], 0xFF);
}

TEST(GammaTables, FilePathBesideTheIni) {
    EXPECT_EQ(GammaFilePath("/usr/share/lumikit/M470.ini", "M470"), "/usr/share/lumikit/M470.gam");
    // A drive prefix counts as the folder part even with no slash after it.
    EXPECT_EQ(GammaFilePath("C:qzdrv.ini", "M470"), "C:M470.gam");
}

TEST_F(GammaFileTest, RoundTrip) {
    for (int i = 0; i < kGammaEntries; ++i) {
        // Each channel gets its own pattern, wrapping at 256, so swapped columns would not compare
        // equal.
        r_[i] = static_cast<uint8_t>(i * 7);
        g_[i] = static_cast<uint8_t>(255 - i);
        b_[i] = static_cast<uint8_t>(i / 16);
    }
    const std::string path = (dir_ / "rt.gam").string();
    ASSERT_TRUE(WriteGammaFileTables(path.c_str(), r_, g_, b_));
    std::ifstream in(path);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first, ";Gamma Data (idx, red, green, blue)");
    EXPECT_EQ(second, "0\t0\t255\t0");
    uint8_t r[kGammaEntries], g[kGammaEntries], b[kGammaEntries];
    ASSERT_TRUE(ReadGammaFileTables(path.c_str(), r, g, b));
    EXPECT_TRUE(std::equal(r, r + kGammaEntries, r_));
    EXPECT_TRUE(std::equal(g, g + kGammaEntries, g_));
    EXPECT_TRUE(std::equal(b, b + kGammaEntries, b_));
    // No temporary file may remain beside the finished one.
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // The folder "no" was never created, so the writer has nowhere to put its file and must report
    // that.
    EXPECT_FALSE(WriteGammaFileTables((dir_ / "no" / "dir.gam").c_str(), r_, g_, b_));
    EXPECT_FALSE(ReadGammaFileTables((dir_ / "missing.gam").c_str(), r, g, b));
}

// The file is replaced whole, keeping its mode, and never rewritten in place: a folder
// that takes no new file (or a disk that is full) leaves the old curve as it was.
TEST_F(GammaFileTest, AReplacedFileKeepsItsModeAndAFailedWriteKeepsTheOldFile) {
    std::fill_n(r_, kGammaEntries, 1);
    std::fill_n(g_, kGammaEntries, 2);
    std::fill_n(b_, kGammaEntries, 3);
    const std::string path = Write("old curve");
    // Owner-only access differs from the mode a new file usually gets, so a replacement that did
    // not carry the mode over would show.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(WriteGammaFileTables(path.c_str(), r_, g_, b_));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const auto written = fs::file_size(path);

    for (platform::Syscall call : {platform::Syscall::Open, platform::Syscall::Write}) {
        SCOPED_TRACE(platform::SyscallName(call));
        platform::ScopedSyscallFault fault(
            {call, 1, true, call == platform::Syscall::Open ? EACCES : ENOSPC, ""});
        // Green's 2 is passed for all three channels, so a write that got through would change red
        // from 1 and blue from 3 in the checks below.
        EXPECT_FALSE(WriteGammaFileTables(path.c_str(), g_, g_, g_));
    }
    uint8_t r[kGammaEntries], g[kGammaEntries], b[kGammaEntries];
    ASSERT_TRUE(ReadGammaFileTables(path.c_str(), r, g, b));
    EXPECT_EQ(r[100], 1);
    EXPECT_EQ(b[100], 3);
    EXPECT_EQ(fs::file_size(path), written);
    // One entry in the folder means the failed attempts left no partial file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(GammaFileTest, MalformedLinesAreReadTolerantly) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::array<int, 4>> expect;  // idx, r, g, b
    };
    // A hundred blanks make a line longer than the reader takes in one piece, so what follows them
    // is parsed like a line of its own.
    const std::string spaces(100, ' ');
    // Index and values follow C notation: 010 is 8 and 0x10 is 16. Values keep their low 8 bits,
    // so 300 becomes 300 - 256 = 44 and -1 becomes 255. An entry expected as 0, 0, 0 is one the
    // text must not set. The binary case passes its length, 19, because the text starts with a NUL
    // that would otherwise end the string at once.
    const Case cases[] = {
        {"hex index after blanks", "  0x10 1 2 3\n", {{16, 1, 2, 3}}},
        {"numbers split over lines", "010\t4\n5 \t 6\n", {}},
        {"octal index on one line", "010\t4 5 \t 6\n", {{8, 4, 5, 6}}},
        {"comment", "; 5 9 9 9\n5 1 1 1\n", {{5, 1, 1, 1}}},
        {"index out of range", "4096 1 1 1\n-1 2 2 2\n0 3 3 3\n", {{0, 3, 3, 3}, {4095, 0, 0, 0}}},
        {"too few numbers, junk", "7 1 2\nabc\n\n\t\n7x 1 2 3\n", {{7, 0, 0, 0}}},
        {"low 8 bits", "7 300 -1 0x1ff\n", {{7, 44, 255, 255}}},
        {"huge numbers", "99999999999999999999999 1 1 1\n2 99999999999999999999 0 0\n", {{2, 255, 0, 0}}},
        {"stops after the last index", "4095 9 9 9\n11 1 1 1\n", {{4095, 9, 9, 9}, {11, 0, 0, 0}}},
        {"long line read in pieces", spaces + "8 1 2 3\n", {{8, 1, 2, 3}}},
        {"two lines in one long line", "9 1 2 3" + spaces + "10 4 5 6\n", {{9, 1, 2, 3}, {10, 4, 5, 6}}},
        {"no final newline, CRLF", "12 1 2 3\r\n13 4 5 6", {{12, 1, 2, 3}, {13, 4, 5, 6}}},
        {"header only", ";Gamma Data (idx, red, green, blue)\n", {{0, 0, 0, 0}, {4095, 0, 0, 0}}},
        {"binary junk", std::string("\0\xff\x80 1 2 3\n14 1 1 1\n", 19), {{14, 1, 1, 1}}},
    };
    for (const auto& c : cases) {
        std::fill(std::begin(r_), std::end(r_), 0x55);  // the reader must clear these
        const std::string path = Write(c.text);
        // Bad lines are skipped without failing the call, so even a file with no usable line
        // returns true.
        ASSERT_TRUE(ReadGammaFileTables(path.c_str(), r_, g_, b_)) << c.what;
        int set = 0;
        // Counting the entries with a nonzero channel catches values stored at an index the case
        // does not list; with an empty expectation the count must be 0.
        for (int i = 0; i < kGammaEntries; ++i) set += r_[i] != 0 || g_[i] != 0 || b_[i] != 0;
        int expectedSet = 0;
        for (const auto& e : c.expect) {
            EXPECT_EQ(r_[e[0]], e[1]) << c.what;
            EXPECT_EQ(g_[e[0]], e[2]) << c.what;
            EXPECT_EQ(b_[e[0]], e[3]) << c.what;
            expectedSet += e[1] != 0 || e[2] != 0 || e[3] != 0;
        }
        EXPECT_EQ(set, expectedSet) << c.what << ": entries set beyond the expected ones";
    }
}

}  // namespace
}  // namespace lumikit::engine
