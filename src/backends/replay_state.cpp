#include "backends/replay_state.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "transport/capture/capture_state.h"

namespace lumikit::backends {

namespace {

namespace fs = std::filesystem;
using transport::capture::CaptureState;

// Removes the laid-out folder at exit.
struct StateFolder {
    std::string path;
    ~StateFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

StateFolder g_folder;

bool WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    return static_cast<bool>(out.flush());
}

bool LayOut(const CaptureState& state, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumikit-replay-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a folder for its starting state in " + pattern;
        return false;
    }
    g_folder.path = pattern;
    const std::string data = pattern + "/data", stateDir = pattern + "/state";
    std::error_code ec;
    fs::create_directories(data, ec);
    fs::create_directories(stateDir, ec);
    for (const auto& [name, contents] : state.files) {
        if (!WriteFile(data + "/" + name, contents)) {
            error = "cannot write " + data + "/" + name;
            return false;
        }
    }
    const std::string registry = pattern + "/registry.db";
    if (state.hasRegistry && !WriteFile(registry, state.registry)) {
        error = "cannot write " + registry;
        return false;
    }
    ::setenv("LUMIKIT_DATA_DIR", data.c_str(), 1);
    ::setenv("LUMIKIT_STATE_DIR", stateDir.c_str(), 1);
    ::setenv("LUMIKIT_REGISTRY", registry.c_str(), 1);
    return true;
}

}  // namespace

bool StartFromCaptureState(const std::string& captureFile, std::string& error) {
    if (!g_folder.path.empty()) return true;  // one starting point per process
    const std::string path = transport::capture::StateFileName(captureFile);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "lumikit: %s is missing; replaying from this machine's settings\n",
                     path.c_str());
        return true;
    }
    std::ostringstream s;
    s << in.rdbuf();
    CaptureState state;
    if (!transport::capture::ParseCaptureState(s.str(), state, error)) {
        error = path + ": " + error;
        return false;
    }
    return LayOut(state, error);
}

}  // namespace lumikit::backends
