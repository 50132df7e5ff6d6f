// lumiscan diag run as a user runs it, on the virtual scanner: the tool writes the test
// target, the target lies on the glass, and the table shows the figures - a speck's
// streak where the speck is; a BMP measured alone; a file it cannot measure.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Result;
using test::RunCommand;

class DiagCommand : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::copy(LUMIKIT_SOURCE_DIR "/data", dir.path + "/data"); }
    Result Diag(const std::string& args, const std::string& env = "") const {
        const std::string& d = dir.path;
        return RunCommand("cd '" + d + "' && env LUMIKIT_DATA_DIR='" + d + "/data' LUMIKIT_STATE_DIR='" + d +
                          "/state' LUMIKIT_REGISTRY='" + d + "/none.db' XDG_RUNTIME_DIR='" + d +
                          "' LUMIKIT_DEVICE=virtual " + env + " " LUMISCAN_TOOL " diag " + args);
    }
    // The value column of the row that begins with `figure`.
    static std::string Value(const std::string& table, const std::string& figure) {
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(figure, 0) == 0) return line.substr(figure.size());
        return "";
    }
    test::TempDir dir;
};

TEST_F(DiagCommand, MeasuresTheTargetOnTheGlass) {
    ASSERT_EQ(Diag("--write-target target.bmp").status, 0);
    const Result r = Diag("", "LUMIKIT_VIRTUAL_GLASS=target.bmp LUMIKIT_VIRTUAL_SPECK=glass:2400");
    ASSERT_EQ(r.status, 0) << r.err;
    // The target's edges move 3 pixels a line.
    double lo = 0, hi = 0, dev = -1;
    ASSERT_EQ(std::sscanf(Value(r.out, "start-stop stopping, band 1, green").c_str(), " %lf / %lf / %lf", &lo,
                          &hi, &dev),
              3)
        << r.out;
    EXPECT_GT(lo, 2.5);
    EXPECT_LT(hi, 3.5);
    EXPECT_GE(dev, 0.0);
    // At 600 dpi the speck at optical column 2400 is scan column 2400.
    double step = 0;
    long column = -1;
    ASSERT_EQ(std::sscanf(Value(r.out, "streak, lines 15-64, 2 columns").c_str(), " %lf at column %ld", &step,
                          &column),
              2)
        << r.out;
    EXPECT_GT(step, 3.0);
    EXPECT_GT(column, 2400 - 7);
    EXPECT_LE(column, 2401);
    EXPECT_NE(Value(r.out, "line noise, blue"), "");
    EXPECT_TRUE(test::Exists(dir.path + "/ss_stopchk.bmp"));

    // The strip scan measured alone, as columns.
    const Result file = Diag("--noise-file diag-strip.bmp --columns");
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_NE(Value(file.out, "column noise, red"), "") << file.out;
}

TEST_F(DiagCommand, RefusesAFileItCannotMeasure) {
    ASSERT_EQ(Diag("--write-target target.bmp").status, 0);  // 8-bit grey
    for (const char* name : {"target.bmp", "missing.bmp"}) {
        const Result r = Diag(std::string("--noise-file ") + name);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("Next:"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace lumiscan
