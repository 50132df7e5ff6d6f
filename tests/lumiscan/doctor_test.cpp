// lumiscan doctor on a working virtual set-up, and on each broken one: the line that
// fails names the folder or file to look at.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tool_test_support.h"

namespace lumiscan::test {
namespace {

// Each test has its own folders and its own copy of the data, so it may damage a model file or
// install a rule without touching the source tree or the machine's settings.
class DoctorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running; with an empty path, Path("data")
        // would be /data at the root of the file system.
        ASSERT_FALSE(dir.path.empty());
        test::Run("cp -r '" LUMIKIT_SOURCE_DIR "/data' '" + Path("data") + "' && mkdir '" + Path("state") +
                  "' '" + Path("run") + "' '" + Path("rules") + "'");
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    // `env` comes after the defaults, and the env command lets the last assignment of a name win,
    // so a test replaces one folder by naming its variable again. `args` goes before the doctor
    // command; passing "" drops --virtual.
    Result RunDoctor(const std::string& env, const std::string& args = "--virtual") const {
        return RunCommand("env LUMIKIT_DATA_DIR='" + Path("data") + "' LUMIKIT_STATE_DIR='" + Path("state") +
                          "' LUMIKIT_REGISTRY='" + Path("none.db") + "' XDG_RUNTIME_DIR='" + Path("run") +
                          "' LUMIKIT_UDEV_RULES_DIRS='" + Path("rules") + "' " + env + " " LUMISCAN_TOOL " " +
                          args + " doctor");
    }
    // The output line that starts with `tag` and holds `text`; empty when none.
    static std::string LineWith(const std::string& out, const std::string& tag, const std::string& text) {
        // The tag must be at the very start of the line, so a word such as "ok" inside a message
        // does not count. The first matching line is returned.
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(tag, 0) == 0 && line.find(text) != std::string::npos) return line;
        return "";
    }

    TempDir dir;
};

TEST_F(DoctorTest, PassesOnAWorkingVirtualSetUpWithTheHardwareLinesAsInformation) {
    const Result r = RunDoctor("");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("a scan can work"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    // No rule installed: only information with the virtual scanner, but it says where it looked.
    EXPECT_NE(LineWith(r.out, "info", "60-lumikit.rules is not installed in " + Path("rules")), "") << r.out;
    EXPECT_NE(LineWith(r.out, "ok", "state folder: " + Path("state") + " is writable"), "") << r.out;
}

TEST_F(DoctorTest, NamesTheFolderOrFileOfEachBrokenSetUp) {
    // afile is a plain file, so no folder can be made below it. Unlike removed write permission,
    // this also stops a test run as root.
    test::Run("mkdir '" + Path("empty") + "' && touch '" + Path("afile") + "'");
    struct Case {
        const char* what;
        std::string env;
        std::string args;
        // Text that must stand in a FAIL line.
        std::string failing;
    } cases[] = {
        {"no settings", "LUMIKIT_DATA_DIR='" + Path("empty") + "'", "--virtual",
         Path("empty") + "/qzdrv.ini"},
        {"an unwritable state folder", "LUMIKIT_STATE_DIR='" + Path("afile") + "/state'", "--virtual",
         "state folder: " + Path("afile") + "/state cannot be written"},
        {"a model file without its sections", "", "--virtual",
         Path("data") + "/PictaroM470CR.ini lacks [Scanner Info]"},
        {"no udev rule on hardware", "LUMIKIT_DEVICE=usb", "",
         "udev rule: 60-lumikit.rules is not installed in " + Path("rules")},
    };
    // The order matters: the third case overwrites a model file in the data copy and leaves it
    // broken. The fourth still passes because it looks for its own udev line and does not mind
    // other failures.
    for (const Case& c : cases) {
        // The conversion to std::string compares the text; two const char* would compare
        // addresses.
        if (std::string(c.what) == "a model file without its sections")
            std::ofstream(Path("data") + "/PictaroM470CR.ini") << "[Calibration]\nROffset=3\n";
        const Result r = RunDoctor(c.env, c.args);
        EXPECT_NE(r.status, 0) << c.what << "\n" << r.out;
        EXPECT_NE(LineWith(r.out, "FAIL", c.failing), "") << c.what << "\n" << r.out;
        // Some failing line must also tell the user what to do next.
        EXPECT_NE(LineWith(r.out, "FAIL", ". Next: "), "") << c.what << "\n" << r.out;
    }
}

TEST_F(DoctorTest, SaysWhoHoldsTheScannerPortAndWhenTheRuleMissesAScanner) {
    // The tool is given the same run folder through XDG_RUNTIME_DIR, so this is the lock it meets.
    const std::string lock = Path("run") + "/lumikit-SH_QzDrvr32.lock";
    // flock belongs to the open file, so the tool, opening the path for itself, conflicts with
    // this lock. The test process is the holder, hence getpid() in the expected message.
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    Result r = RunDoctor("");
    // Drops the lock, so that the runs further down do not meet it.
    close(fd);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(LineWith(r.out, "FAIL", lock + " is held by"), "") << r.out;
    EXPECT_NE(LineWith(r.out, "FAIL", "(pid " + std::to_string(getpid()) + ")"), "") << r.out;

    // A rule from an older install that lacks a scanner of the device table.
    std::ofstream(Path("rules") + "/60-lumikit.rules")
        << "ATTR{idVendor}==\"0400\", ATTR{idProduct}==\"1000\", TAG+=\"uaccess\"\n";
    r = RunDoctor("LUMIKIT_DEVICE=usb", "");
    // The rule names 0400:1000 alone; the ids expected here are those it leaves uncovered,
    // together in one line.
    EXPECT_NE(LineWith(r.out, "FAIL",
                       Path("rules") + "/60-lumikit.rules does not match 2c5a:0831, 2c5b:0470, 2c5b:0471"),
              "")
        << r.out;
    // Replaces the old rule with the one from the data folder, after which the same check must
    // report ok, with the virtual scanner too.
    test::Run("cp '" + Path("data") + "/60-lumikit.rules' '" + Path("rules") + "/'");
    r = RunDoctor("", "--virtual");
    EXPECT_NE(
        LineWith(r.out, "ok", "udev rule: " + Path("rules") + "/60-lumikit.rules matches every scanner"), "")
        << r.out;
}

}  // namespace
}  // namespace lumiscan::test
