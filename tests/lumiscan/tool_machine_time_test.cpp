// lumiscan -v on the virtual scanner: the machine-time line has its form, its phases add
// up to its total, and each phase grows with what it stands for (the lamp's warm-up on the
// first connection, the scan with the height of the page), all in virtual seconds.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Result;

struct Line {
    double warmUp = -1, calibration = -1, travel = -1, scan = -1, total = -1;
    long pauses = -1;
};

Line Parse(const std::string& err) {
    static const std::regex form(
        R"(lumiscan: machine time: warm-up (\d+\.\d) s, calibration (\d+\.\d) s, travel (\d+\.\d) s, )"
        R"(scan (\d+\.\d) s \((\d+) pauses\), total (\d+\.\d) s\n)");
    std::smatch m;
    Line l;
    if (!std::regex_search(err, m, form)) return l;
    l.warmUp = std::stod(m[1]);
    l.calibration = std::stod(m[2]);
    l.travel = std::stod(m[3]);
    l.scan = std::stod(m[4]);
    l.pauses = std::stol(m[5]);
    l.total = std::stod(m[6]);
    return l;
}

class ToolMachineTime : public test::ToolRun {};

TEST_F(ToolMachineTime, VerboseShowsThePhasesInVirtualSeconds) {
    const Result shortPage = Tool("-v --mode Gray --resolution 150 -x 50 -y 25 -o short.png");
    ASSERT_EQ(shortPage.status, 0) << shortPage.err;
    const Line a = Parse(shortPage.err);
    ASSERT_GE(a.total, 0) << shortPage.err;
    EXPECT_NEAR(a.warmUp + a.calibration + a.travel + a.scan, a.total, 0.05);
    // The model's lamp needs 15 s from cold; the virtual clock shows them although the run
    // takes a fraction of a second.
    EXPECT_GE(a.warmUp, 10.0);
    EXPECT_GT(a.calibration, 0.0);
    EXPECT_GT(a.scan, 0.0);
    EXPECT_EQ(a.pauses, 0);

    // Four times the height: the scan's share grows with it, the set-up does not.
    const Result longPage = Tool("-v --mode Gray --resolution 150 -x 50 -y 100 -o long.png");
    ASSERT_EQ(longPage.status, 0) << longPage.err;
    const Line b = Parse(longPage.err);
    ASSERT_GE(b.total, 0) << longPage.err;
    EXPECT_NEAR(b.warmUp + b.calibration + b.travel + b.scan, b.total, 0.05);
    EXPECT_GT(b.scan, 2.5 * a.scan);
    EXPECT_NEAR(b.travel, a.travel, 0.2);

    // Without -v no such line.
    const Result quiet = Tool("--mode Gray --resolution 150 -x 50 -y 25 -o quiet.png");
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("machine time"), std::string::npos) << quiet.err;
}

// A host too slow for the lines fills the chip's memory: the pauses the machine made show.
TEST_F(ToolMachineTime, PausesOfASlowHostAreCounted) {
    const Result r = Tool("-v --resolution 600 -x 100 -y 20 -o slow.png", "LUMIKIT_VIRTUAL_HOST_DELAY=400");
    ASSERT_EQ(r.status, 0) << r.err;
    const Line l = Parse(r.err);
    ASSERT_GE(l.total, 0) << r.err;
    EXPECT_GT(l.pauses, 0) << r.err;
    EXPECT_NEAR(l.warmUp + l.calibration + l.travel + l.scan, l.total, 0.05);
}

}  // namespace
}  // namespace lumiscan
