// The state folder: shipped settings are read until the first write, which copies them
// there; later reads prefer the copy; the shipped file is never touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/ini_file.h"
#include "platform/module_path.h"
#include "platform/state_dir.h"

namespace lumikit::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so an expected text that is not empty
// also proves the file is there.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StateDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; the removal clears
        // what an earlier run with the same id left.
        root = fs::temp_directory_path() / ("state-dir-test-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "data");
        // Saved before the first change, with nullopt for a variable that was not set. All four
        // are needed because FolderChoice changes them all.
        for (const char* name : {"LUMIKIT_DATA_DIR", "LUMIKIT_STATE_DIR", "XDG_STATE_HOME", "HOME"}) {
            const char* v = std::getenv(name);
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("LUMIKIT_DATA_DIR", (root / "data").c_str(), 1);
        // Named but not created, so that its existence later shows that the code under test made
        // it.
        setenv("LUMIKIT_STATE_DIR", (root / "state").c_str(), 1);
        // The temporary stream closes at the end of the statement, so the text is on file before a
        // test reads it.
        std::ofstream(root / "data" / "model.ini") << "[Calibration]\nROffset=10\n";
    }
    void TearDown() override {
        for (auto& [name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        fs::remove_all(root);
    }
    std::string Data(const char* name) const { return (root / "data" / name).string(); }
    std::string State(const char* name) const { return (root / "state" / name).string(); }

    fs::path root;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(StateDirTest, FirstWriteCopiesTheShippedFileAndLaterReadsPreferTheCopy) {
    const std::string shipped = Data("model.ini");
    // The default -1 occurs nowhere in the file, so a missing key cannot pass for a value.
    EXPECT_EQ(IniGetInt(shipped.c_str(), "Calibration", "ROffset", -1), 10);
    EXPECT_FALSE(fs::exists(root / "state")) << "reading creates nothing";

    ASSERT_TRUE(IniWriteString(shipped.c_str(), "Calibration", "GOffset", "20"));
    EXPECT_EQ(Slurp(shipped), "[Calibration]\nROffset=10\n") << "the shipped file stays as shipped";
    // The copy is complete: it has the shipped ROffset as well as the new key, which is added to
    // the existing section.
    EXPECT_EQ(Slurp(State("model.ini")), "[Calibration]\nROffset=10\nGOffset=20\n");
    // The caller still passes the shipped path; 20 stands only in the copy, so the read was
    // redirected.
    EXPECT_EQ(IniGetInt(shipped.c_str(), "Calibration", "GOffset", -1), 20);

    // The second write changes the copy, not the shipped file.
    ASSERT_TRUE(IniWriteString(shipped.c_str(), "Calibration", "ROffset", "11"));
    EXPECT_EQ(IniGetInt(shipped.c_str(), "Calibration", "ROffset", -1), 11);
    EXPECT_EQ(Slurp(shipped), "[Calibration]\nROffset=10\n");
}

TEST_F(StateDirTest, FilesOutsideTheDataFolderAreWrittenWhereTheyAre) {
    const std::string own = (root / "elsewhere.ini").string();
    ASSERT_TRUE(IniWriteString(own.c_str(), "S", "K", "1"));
    EXPECT_EQ(Slurp(own), "[S]\nK=1\n");
    EXPECT_FALSE(fs::exists(root / "state"));
}

TEST_F(StateDirTest, WholeFilesOfTheSystemLiveInTheStateFolder) {
    EXPECT_EQ(StateFilePath(Data("model.ini")), Data("model.ini")) << "shipped: read where it is";
    EXPECT_EQ(StateFilePath(Data("ModelBw.bmp")), State("ModelBw.bmp")) << "the system's own";
    // No file has been written yet: asking for a path was enough to make the folder.
    EXPECT_TRUE(fs::is_directory(root / "state"));
}

TEST_F(StateDirTest, FolderChoice) {
    struct Case {
        const char* name;
        const char* stateDir;
        // False names a folder that does not exist instead of taking away permissions, which would
        // not stop root.
        bool dataWritable;
        const char* xdg;
        const char* home;
        std::string want;
    };
    const std::string data = (root / "data").string();
    // In order of precedence: each case drops or spoils the choice before it. A null leaves the
    // variable unset, and the slash ending "/srv/state/" is dropped from the result.
    const Case cases[] = {
        {"explicit", "/srv/state/", true, "/x", "/home/u", "/srv/state"},
        {"a writable data folder is written in place", nullptr, true, "/x", "/home/u", data},
        {"XDG state home", nullptr, false, "/x", "/home/u", "/x/lumikit"},
        {"home", nullptr, false, nullptr, "/home/u", "/home/u/.local/state/lumikit"},
        {"a relative XDG value is ignored", nullptr, false, "rel", "/home/u", "/home/u/.local/state/lumikit"},
        {"a service without a home", nullptr, false, nullptr, nullptr, "/var/lib/lumikit"},
    };
    // Every round sets or unsets all four variables, so nothing carries over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
        set("LUMIKIT_STATE_DIR", c.stateDir);
        set("LUMIKIT_DATA_DIR", c.dataWritable ? data.c_str() : "/no-such-data-folder");
        set("XDG_STATE_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(StateDirectory(), c.want);
    }
}

}  // namespace
}  // namespace lumikit::platform
