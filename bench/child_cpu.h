// The processor time of a whole command, for the benchmarks that compare the tool's cost
// with and without an option: the tool runs as its own process, so its own time is
// what its children used.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <string>

// The user and system time of a shell command and its children; -1 when it failed.
inline double ChildSeconds(const std::string& command) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    if (std::system(command.c_str()) != 0) return -1;
    getrusage(RUSAGE_CHILDREN, &after);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(after.ru_utime) - s(before.ru_utime) + s(after.ru_stime) - s(before.ru_stime);
}
