/*
 * Turns a test's arguments into one shell line, with Env's folder change and variables before the
 * program, and collects its output through a pipe and its errors through a file.
 */
#include "tool_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/wait.h>

namespace lumiscan::test {

TempDir::TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/lumiscan-test-XXXXXX";
    // On failure path stays empty, which SetUp rejects and the destructor skips.
    if (char* made = mkdtemp(pattern.data())) path = made;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The appended 2> covers only the last command of a list or pipeline.
Result RunCommand(const std::string& command) {
    TempDir dir;
    std::string err = dir.path + "/stderr";
    Result r;
    FILE* p = popen((command + " 2>'" + err + "'").c_str(), "r");
    if (!p) return r;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int status = pclose(p);
    // A shell killed by signal 15 gives 143; a failed popen leaves -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read after pclose has waited, so the file is complete.
    r.err = ReadFile(err);
    return r;
}

std::string Run(const std::string& command) { return RunCommand(command).out; }

void ToolRun::SetUp() {
    ASSERT_FALSE(dir.path.empty());
    // Without the recursive option, subfolders are not copied.
    std::filesystem::copy(LUMIKIT_SOURCE_DIR "/data", dir.path + "/data");
}

std::string ToolRun::Env(const std::string& extra) const {
    // `extra` comes last so that its LUMIKIT_DEVICE=usb overrides virtual.
    return "cd '" + dir.path + "' && env LUMIKIT_DATA_DIR='" + dir.path + "/data' LUMIKIT_STATE_DIR='" +
           dir.path + "/state' LUMIKIT_REGISTRY='" + dir.path + "/registry.db' XDG_RUNTIME_DIR='" + dir.path +
           "' LUMIKIT_DEVICE=virtual " + extra + " ";
}

Result ToolRun::Tool(const std::string& args, const std::string& env) const {
    return RunCommand(Env(env) + LUMISCAN_TOOL " " + args);
}

}  // namespace lumiscan::test
