#include "platform/named_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/syscalls.h"

namespace lumikit::platform {

namespace {

constexpr uint32_t kPollMs = 5;
// Room for prefix, hash and suffix below the 255-byte name limit of file systems.
constexpr size_t kMaxNameChars = 160;

bool IsSafeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string LockDirectory() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir && *dir == '/') return dir;
    return "/tmp";
}

int OpenLockFile(const std::string& path) {
    // No symbolic links: in a shared /tmp somebody else could plant one.
    int fd = sys::Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && (errno == EACCES || errno == EPERM))
        fd = sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // flock needs no write access
    return fd;
}

}  // namespace

NamedLock::NamedLock(std::string name) : m_name(std::move(name)) {}

NamedLock::~NamedLock() {
    if (m_fd >= 0) sys::Close(m_fd);  // closing the description drops the lock
}

std::string NamedLock::LockFilePath(const std::string& name) {
    std::string safe = name;
    std::replace_if(
        safe.begin(), safe.end(), [](char c) { return !IsSafeChar(c); }, '_');
    // Sanitising maps different names onto one; a hash of the real name keeps them
    // apart whenever anything had to be replaced or cut.
    if (safe != name || safe.size() > kMaxNameChars) {
        safe.resize(std::min(safe.size(), kMaxNameChars));
        char hash[20];
        std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(Fnv1a(name)));
        safe += hash;
    }
    return LockDirectory() + "/lumikit-" + safe + ".lock";
}

bool NamedLock::Lock(uint32_t timeoutMs, Clock* clock) {
    if (m_depth > 0) {
        ++m_depth;
        return true;
    }
    static RealClock realClock;
    Clock& waitClock = clock ? *clock : realClock;
    if (m_fd < 0) {
        m_fd = OpenLockFile(LockFilePath(m_name));
        if (m_fd < 0) return false;
    }
    const uint64_t start = waitClock.NowMicros();
    for (;;) {
        if (sys::Flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_depth = 1;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        uint64_t waitedMs = (waitClock.NowMicros() - start) / 1000;
        if (timeoutMs != kInfinite && waitedMs >= timeoutMs) return false;
        uint64_t left = timeoutMs == kInfinite ? kPollMs : timeoutMs - waitedMs;
        waitClock.Sleep(static_cast<uint32_t>(std::min<uint64_t>(kPollMs, left)));
    }
}

bool NamedLock::Unlock() {
    if (m_depth == 0) return false;
    if (--m_depth == 0) sys::Flock(m_fd, LOCK_UN);
    return true;
}

}  // namespace lumikit::platform
