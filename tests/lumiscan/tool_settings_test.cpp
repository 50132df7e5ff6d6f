// Damaged settings and failed connections as a user meets them: each ends with its own
// exit code and names its real cause (the settings, the lock, the transfer, the output),
// and nothing is written where it does not belong (the shipped data, the current folder).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Exists;
using test::ReadFile;
using test::Result;

class ToolSettings : public test::ToolRun {
protected:
    // Replaces the whole file, byte for byte, so a later ReadFile can be compared with the text.
    // The temporary stream closes at the end of the statement, before the tool is started.
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // Sets `key` of [section] in the data folder's copy of the model settings.
    void SetModelKey(const std::string& section, const std::string& key, const std::string& value) const {
        const std::string ini = ReadFile(Path("data/PictaroM470C.ini"));
        // A missing section gives npos, from which the next search finds nothing either, so the
        // one assertion covers both. The search does not stop at the section's end, so name a key
        // that the section really has.
        const size_t at = ini.find("[" + section + "]");
        // The leading line break ties the key to the start of a line, so a longer key ending in
        // the same letters does not match.
        const size_t line = ini.find("\n" + key + "=", at);
        // A failed assertion leaves this helper but not the test that called it, which goes on
        // with the file unchanged.
        ASSERT_NE(line, std::string::npos) << key;
        const size_t end = ini.find('\n', line + 1);
        // The cut at line + 1 keeps the line break before the key and ini.substr(end) the one
        // after it, so just this line changes: GammaFile_On=0 becomes GammaFile_On=1.
        Write("data/PictaroM470C.ini", ini.substr(0, line + 1) + key + "=" + value + ini.substr(end));
    }
    // The mean grey level of an image, 0..1.
    double Mean(const std::string& name) const {
        // If identify prints no number the mean stays -1, which fails a check for a bright image
        // instead of passing as a level.
        double mean = -1;
        std::sscanf(test::Run("identify -format '%[fx:mean]' '" + Path(name) + "'").c_str(), "%lf", &mean);
        return mean;
    }
};

TEST_F(ToolSettings, FailedConnectionsNameTheirCause) {
    // The lock folder has to exist, so that its case fails through the injected EACCES and not
    // because the folder is missing.
    std::filesystem::create_directories(Path("run"));
    struct Case {
        const char* name;
        std::string args, env;
        int status;
        const char* says;
    };
    // The exit codes tell the causes apart: 5 for a held device, 9 for a transfer, 6 for the
    // carriage, 10 for the output. The two transfer cases break off at different points, 3 and 40,
    // yet must give the same message.
    const Case cases[] = {
        {"device lock held elsewhere", "-n", "LUMIKIT_VIRTUAL_FAULTS=lock-fails", 5, "USB device is held by"},
        {"transfer fails while connecting", "-n", "LUMIKIT_VIRTUAL_FAULTS=fail-transfer=3", 9,
         "a transfer to the scanner failed while connecting"},
        {"transfer fails while homing", "-n", "LUMIKIT_VIRTUAL_FAULTS=fail-transfer=40", 9,
         "a transfer to the scanner failed while connecting"},
        {"carriage stuck", "-n", "LUMIKIT_VIRTUAL_FAULTS=never-home", 6, "did not reach its home"},
        {"lock folder not writable", "-n",
         "XDG_RUNTIME_DIR=" + Path("run") + " LUMIKIT_FAULT_SYSCALL=open@" + Path("run") + "/:1+:EACCES", 1,
         "lock file"},
        {"diag into a missing folder", "diag --dir nowhere", "", 10, "cannot be written into nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Tool(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Next:"), std::string::npos) << r.err;
    }
}

TEST_F(ToolSettings, UnusableModelSettingsAreASettingsError) {
    // Read once before the loop, because the cases overwrite this file; read inside it, the next
    // case would be built from damaged text.
    const std::string ini = ReadFile(Path("data/PictaroM470C.ini"));
    struct Case {
        const char* name;
        std::string text;
    };
    // The chip case swaps one entry for another of equal length; 11 is the length of LM9831=9831.
    // The shipped settings must contain that entry for the splice to work.
    const Case cases[] = {
        {"cut at half its length", ini.substr(0, ini.size() / 2)},
        {"another chip's",
         ini.substr(0, ini.find("LM9831=9831")) + "LM9831=9830" + ini.substr(ini.find("LM9831=9831") + 11)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings kept in the state folder by an earlier run must not take the place of the
        // damaged ones under test.
        std::filesystem::remove_all(Path("state"));
        Write("data/PictaroM470C.ini", c.text);
        const Result r = Tool("--resolution 50 -x 10 -y 10 -o x.png");
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_NE(r.err.find("settings in " + Path("data") + " are unusable"), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(Path("x.png")));
    }
    // Nothing was written into the shipped settings' folder or the current one.
    EXPECT_FALSE(Exists(Path("data/PictaroM470C.gam")));
    EXPECT_FALSE(Exists(Path("LM9831Log.txt")));
}

TEST_F(ToolSettings, GammaFileThatHoldsNoCurveIsSaidAndNotScannedBlack) {
    SetModelKey("Calibration", "GammaFile_On", "1");
    // Three ways to hold no curve: an empty file, a heading without values, and bytes that are not
    // numbers.
    for (const char* content :
         {"", ";Gamma Data (idx, red, green, blue)\n", "garbage\n\x01\x02 not numbers\n"}) {
        SCOPED_TRACE(content);
        // With the gamma file switched on, a scan can leave a curve of its own in the state
        // folder, so the passes must not share one.
        std::filesystem::remove_all(Path("state"));
        Write("data/PictaroM470C.gam", content);
        const Result r = Tool("--mode Gray --resolution 50 -o grey.png");
        // A useless gamma file is a warning and not an error: the scan still ends with 0 and
        // writes its image.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(
            r.err.find("gamma file " + Path("data/PictaroM470C.gam") + " holds no complete gamma curve"),
            std::string::npos)
            << r.err;
        EXPECT_GT(Mean("grey.png"), 0.5);  // the chart is mostly white, not all black
        EXPECT_EQ(ReadFile(Path("data/PictaroM470C.gam")), content);  // the user's file is left as it was
    }
}

// Here the switch is on but the test supplies no gamma file, so the scanner writes one itself; the
// shipped data folder must stay without it.
TEST_F(ToolSettings, GammaFileWrittenByTheScannerGoesToTheStateFolder) {
    SetModelKey("Calibration", "GammaFile_On", "1");
    const Result r = Tool("--resolution 50 -x 10 -y 10 -o x.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists(Path("state/PictaroM470C.gam")));
    EXPECT_FALSE(Exists(Path("data/PictaroM470C.gam")));
}

TEST_F(ToolSettings, ColourCorrectionFileThatDoesNotReadIsSaid) {
    // The first entry reads and the second does not, so the file fails part of the way through and
    // not at its first line.
    Write("data/PictaroM470C.dat", "Red000 1.75\nRed001 nonsense\n");
    // No mode is given because --rgb-correction applies to Color, the default.
    const Result r = Tool("--resolution 50 -x 10 -y 10 --rgb-correction -o x.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("colour correction file " + Path("data/PictaroM470C.dat") + " cannot be read"),
              std::string::npos)
        << r.err;
}

TEST_F(ToolSettings, ModelLookupThatFailsLeavesNoLogFile) {
    const Result r = Tool("-n", "LUMIKIT_VIRTUAL_MODEL=6");
    // The same code as for unusable model settings, since the lookup fails on the settings and not
    // on the connection.
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_FALSE(Exists(Path("LM9831Log.txt")));
}

TEST_F(ToolSettings, CalibrateRunsTheCalibrationAndKeepsItsResults) {
    // Zeroed beforehand, so a value above 0 in the state folder must come from the calibration and
    // cannot be a copy of the shipped one.
    for (const char* key : {"ROffset", "GOffset", "BOffset", "RGain", "GGain", "BGain"})
        SetModelKey("Calibration", key, "0");
    const Result r = Tool("calibrate");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kept in " + Path("state/PictaroM470C.ini")), std::string::npos) << r.out;
    const std::string stored = ReadFile(Path("state/PictaroM470C.ini"));
    for (const char* key : {"\nROffset=", "\nGGain="}) {
        const size_t at = stored.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        // Skips the line break, the key and its equals sign, 9 characters for ROffset, and reads
        // the number behind them. Text that is no number reads as 0 and fails too.
        EXPECT_GT(std::atoi(stored.c_str() + at + std::string(key).size()), 0) << key;  // measured, not 0
    }
}

TEST_F(ToolSettings, StateFolderThatCannotBeWrittenIsSaid) {
    // A plain file where a parent folder is needed makes creating the state folder fail even for
    // root, whom permissions would not stop.
    Write("in-the-way", "a file where the state folder's parent should be");
    const Result r = Tool("-n", "LUMIKIT_STATE_DIR=" + Path("in-the-way/state"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("state folder " + Path("in-the-way/state") + " cannot be written"),
              std::string::npos)
        << r.err;
    // The counter-check: with the usual state folder the warning stays away.
    EXPECT_EQ(Tool("-n").err.find("state folder"), std::string::npos);
}

TEST_F(ToolSettings, SettingsInADeepFolderScan) {
    // Each step adds 41 characters, so a 30-character path grows to 235 in five steps. The length
    // is spread over several folders because a single name of that size would near the usual limit
    // of 255.
    std::string deep = Path("data");
    while (deep.size() < 200) deep += "/" + std::string(40, 'd');
    std::filesystem::create_directories(deep);
    // The deep folder lies inside the one being listed, so the test for regular files also keeps
    // its first part out of the copy.
    for (const auto& e : std::filesystem::directory_iterator(Path("data")))
        if (e.is_regular_file())
            std::filesystem::copy_file(e.path(), deep + "/" + e.path().filename().string());
    const Result r = Tool("--resolution 50 -x 10 -y 10 -o deep.png", "LUMIKIT_DATA_DIR=" + deep);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists(Path("deep.png")));
}

TEST_F(ToolSettings, VirtualScannerWarningsComeOnce) {
    // Both bad values go into one run, which must still succeed; they are worth a warning each and
    // do not stop the tool.
    const Result r = Tool("-n", "LUMIKIT_VIRTUAL_GLASS=missing.bmp LUMIKIT_VIRTUAL_SEED=abc");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* warning : {"cannot open glass image", "LUMIKIT_VIRTUAL_SEED: bad value"}) {
        const size_t first = r.err.find(warning);
        EXPECT_NE(first, std::string::npos) << r.err;
        // Searching again from just behind the first hit finds a repeat. Had the warning been
        // missing, first + 1 would wrap to 0 and this check would pass, leaving the one above to
        // report it.
        EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << r.err;
    }
}

TEST_F(ToolSettings, NoiseOfAScanTheToolWroteAsBmp) {
    // The scan has to come first, as its file is the input of diag. It is made in the default
    // Color mode, so there is a green channel to report on.
    ASSERT_EQ(Tool("--resolution 100 -x 50 -y 30 -o scan.bmp").status, 0);  // top line first
    const Result r = Tool("diag --noise-file scan.bmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("line noise, green"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace lumiscan
