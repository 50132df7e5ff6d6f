// What the scanning benchmarks share: processor time of the calling thread, and a
// private copy of the shipped settings with the virtual scanner selected.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace lumikit::bench {

inline double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Copies the shipped INI files into a new private folder, points the library's data,
// registry, lock files and current folder at it and selects the virtual scanner, so a
// benchmark never writes calibration results into the source tree. The folder, or ""
// when it cannot be made.
inline std::string PrivateVirtualSettings() {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/lk-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return {};
    const fs::path data = LUMIKIT_SHIPPED_DATA_DIR;
    std::error_code ec;
    for (const char* name : {"qzdrv.ini", "PictaroM470C.ini", "PictaroM470CR.ini"})
        fs::copy_file(data / name, fs::path(pattern) / name, ec);
    setenv("LUMIKIT_DATA_DIR", pattern, 1);
    setenv("LUMIKIT_DEVICE", "virtual", 1);
    setenv("LUMIKIT_REGISTRY", (std::string(pattern) + "/registry.db").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", pattern, 1);
    if (chdir(pattern) != 0) return {};
    return pattern;
}

}  // namespace lumikit::bench
