/*
 * Finds the process behind a named lock by matching the inode of its lock file against the
 * kernel's lock table, then reads that process's name from /proc. The lock itself is never tried,
 * so the answer is a snapshot that can be out of date at once.
 */
#include "platform/lock_holder.h"

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "platform/named_lock.h"
#include "platform/syscalls.h"

namespace lumikit::platform {

namespace {

// The pid of the flock holder on the file with inode `inode`, from /proc/locks:
// "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF" (waiters carry "->").
std::string HolderPid(const std::string& inode) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, where;
        if (!(fields >> id >> kind) || kind == "->") continue;
        if (!(fields >> mode >> access >> pid >> where)) continue;
        const size_t colon = where.rfind(':');
        // In "00:1a:5678" the inode is the part after the last colon, "5678".
        if (colon != std::string::npos && where.substr(colon + 1) == inode) return pid;
    }
    return {};
}

}  // namespace

std::string NamedLockHolder(const std::string& name) {
    struct stat st {};
    if (sys::Stat(NamedLock::LockFilePath(name).c_str(), &st) != 0) return {};
    const std::string pid = HolderPid(std::to_string(st.st_ino));
    if (pid.empty()) return {};
    std::string program;
    // If the process has ended meanwhile, nothing is read and the name falls back to "process".
    std::ifstream("/proc/" + pid + "/comm") >> program;
    return (program.empty() ? std::string("process") : program) + " (pid " + pid + ")";
}

}  // namespace lumikit::platform
