// lumiscan runs one after the other on the virtual scanner find the machine as the last
// run left it: a run within the lamp timer finds the lamp lit and skips the warm-up, with
// the same image as a run that waited for it; a run after the timer, or one that finds a
// damaged machine-state file, waits the full warm-up again. A lamp found lit waits what
// the engine's lamp record says its warm-up still lacks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::ReadFile;
using test::Result;

// The warm-up of `lumiscan -v`'s machine-time line; -1 without one.
double WarmUp(const std::string& err) {
    static const std::regex form(R"(machine time: warm-up (\d+\.\d) s,)");
    std::smatch m;
    return std::regex_search(err, m, form) ? std::stod(m[1]) : -1;
}

// Mean level of an 8-bit PGM; -1 for anything else.
double Mean(const std::string& pgm) {
    std::istringstream in(pgm);
    std::string magic;
    int w = 0, h = 0, max = 0;
    if (!(in >> magic >> w >> h >> max) || magic != "P5" || max != 255 || w <= 0 || h <= 0) return -1;
    const size_t start = size_t(in.tellg()) + 1;
    if (pgm.size() != start + size_t(w) * size_t(h)) return -1;
    double sum = 0;
    for (size_t i = start; i < pgm.size(); ++i) sum += static_cast<unsigned char>(pgm[i]);
    return sum / (double(w) * h);
}

class ToolWarmLamp : public test::ToolRun {
protected:
    // One small grey page; its warm-up, with the image's mean level in `mean`.
    double Page(const std::string& name, double& mean, const std::string& env = "") {
        const Result r = Tool("-v --mode Gray --resolution 150 -l 20 -t 20 -x 40 -y 15 -o " + name, env);
        EXPECT_EQ(r.status, 0) << r.err;
        mean = Mean(ReadFile(Path(name)));
        EXPECT_GE(mean, 0) << name;
        return WarmUp(r.err);
    }
    // The machine-state file of the attached machine, in the runs' runtime folder.
    std::string StateFile() const { return Path("lumikit-virtual-pictaro0.state"); }
    // The engine's record of since when the lamp is lit, in the device's state folder.
    std::string LampRecord() const { return Path("state/lamp-lit.txt"); }
    void Rewrite(const std::string& text) {
        std::ofstream(StateFile(), std::ios::binary | std::ios::trunc) << text;
    }
};

TEST_F(ToolWarmLamp, ASecondRunWithinTheLampTimerSkipsTheWarmUp) {
    double cold = 0, warm = 0, level = 0;
    EXPECT_GE(Page("cold.pgm", cold), 10.0);  // the lamp needs its 15 s from cold
    const std::string kept = ReadFile(StateFile());
    ASSERT_NE(kept.find("lumikit virtual machine state"), std::string::npos) << kept;

    const double warmUp = Page("warm.pgm", warm);
    EXPECT_GE(warmUp, 0.0);
    EXPECT_LT(warmUp, 1.0);
    // The lamp really is as warm as one that was waited for: the image is the same.
    EXPECT_NEAR(warm, cold, 1.0);

    // A lamp timer shorter than the time since: the lamp went off, the run waits again.
    EXPECT_GE(Page("timer.pgm", level, "LUMIKIT_VIRTUAL_LAMP_TIMER=0"), 10.0);
    EXPECT_NEAR(level, cold, 1.0);
}

TEST_F(ToolWarmLamp, AnExpiredOrDamagedStateFileMeansAColdMachine) {
    double level = 0, first = 0;
    ASSERT_GE(Page("first.pgm", first), 10.0);
    const std::string kept = ReadFile(StateFile());
    // The same file written two minutes earlier: the default one-minute timer has run out.
    static const std::regex savedAt(R"(saved_at (\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(kept, m, savedAt)) << kept;
    const long long aged = std::stoll(m[1]) - 120'000'000LL;
    Rewrite(std::regex_replace(kept, savedAt, "saved_at " + std::to_string(aged)));
    EXPECT_GE(Page("aged.pgm", level), 10.0);

    // Damaged files are passed over, and the run leaves a good one behind.
    for (const std::string& damaged : {kept.substr(0, kept.size() / 2), std::string("\x7f"
                                                                                    "ELF\2\1\1",
                                                                                    7)}) {
        Rewrite(damaged);
        EXPECT_GE(Page("damaged.pgm", level), 10.0);
        EXPECT_NEAR(level, first, 1.0);
        EXPECT_EQ(ReadFile(StateFile()).rfind("lumikit virtual machine state 1\n", 0), 0u);
    }
    // ... which the next run takes up.
    EXPECT_LT(Page("again.pgm", level), 1.0);
}

TEST_F(ToolWarmLamp, ALampFoundLitWaitsWhatItsRecordSaysIsStillOwed) {
    double first = 0, level = 0;
    ASSERT_GE(Page("first.pgm", first), 10.0);
    ASSERT_NE(ReadFile(LampRecord()).find("lumikit lamp lit 1 at "), std::string::npos);
    const auto now = [] {
        return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    };
    struct Case {
        const char* what;
        std::string record;
        double least, most;  // the warm-up shown
    };
    const Case cases[] = {
        // A run stopped 3 s into its warm-up a moment ago: the rest, 12 s.
        {"lit 3 s", "lumikit lamp lit 1 at " + now() + " for 3000\n", 11.0, 13.0},
        {"no record", "", 14.0, 16.0},
        {"damaged", "lumikit lamp lit 1 at x for 15000\n", 14.0, 16.0},
        {"ahead of the clock", "lumikit lamp lit 1 at 9" + now() + " for 15000\n", 14.0, 16.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.record.empty()) {
            std::remove(LampRecord().c_str());
        } else {
            std::ofstream(LampRecord(), std::ios::binary | std::ios::trunc) << c.record;
        }
        const double warmUp = Page("owed.pgm", level);
        EXPECT_GE(warmUp, c.least);
        EXPECT_LE(warmUp, c.most);
        EXPECT_NEAR(level, first, 1.0);
        // The wait leaves a record of a warm lamp: the next run waits for nothing.
        EXPECT_LT(Page("after.pgm", level), 1.0);
    }
}

}  // namespace
}  // namespace lumiscan
