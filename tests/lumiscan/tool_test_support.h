// Helpers of the lumiscan tests: scratch folders, running commands, reading files.
#pragma once

#include <string>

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

}  // namespace lumiscan::test
