// Helpers of the lumiscan tests: scratch folders, running commands, reading files.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace lumiscan::test {

// A fresh folder, removed with everything in it at the end of the test.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
};

// Runs a shell command and returns its standard output.
std::string Run(const std::string& command);
// Runs a shell command; its exit status, standard output and standard error.
struct Result {
    int status = -1;
    std::string out, err;
};
Result RunCommand(const std::string& command);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// A test that runs the built lumiscan on the virtual scanner, in a folder of its own with
// its own copy of the settings (every scan writes calibration results back).
class ToolRun : public ::testing::Test {
protected:
    void SetUp() override;
    // The environment of a run: the folder's settings, state, registry and lock, then `extra`.
    std::string Env(const std::string& extra = "") const;
    Result Tool(const std::string& args, const std::string& env = "") const;
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }

    TempDir dir;
};

}  // namespace lumiscan::test
