/*
 * Makes the lock file name for a device and takes two locks in a fixed order: first the mutex,
 * then the flock on that file. Lock opens the file on first use and keeps the descriptor until
 * destruction. Unlock lets go in the reverse order.
 */
#include "transport/usb/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/syscalls.h"

namespace lumikit::transport::usb {

namespace {
constexpr uint32_t kPollMs = 5;
}

std::string LockFilePath(const std::string& deviceName) {
    std::string dir = "/tmp";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') dir = runtime;
    std::string name;
    for (char c : deviceName) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    return dir + "/lumikit-usb-" + name + ".lock";
}

DeviceLock::DeviceLock(std::string path) : m_path(std::move(path)) {}

DeviceLock::~DeviceLock() {
    if (m_fd >= 0) platform::sys::Close(m_fd);
}

bool DeviceLock::OpenFile() {
    if (m_fd >= 0) return true;
    // O_NOFOLLOW: in a shared /tmp a planted symlink must not make us create or lock
    // somebody else's file. Read-only access is enough for flock when another user
    // created the file first.
    m_fd = platform::sys::Open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (m_fd < 0) m_fd = platform::sys::Open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return m_fd >= 0;
}

bool DeviceLock::Lock(uint32_t timeoutMs) {
    if (!OpenFile()) return false;
    auto& clock = platform::CurrentClock();
    const uint32_t start = clock.TickCount();
    bool haveMutex = false;
    for (;;) {
        if (!haveMutex) haveMutex = m_mutex.try_lock();
        if (haveMutex) {
            if (platform::sys::Flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
            // EWOULDBLOCK means the flock is held elsewhere, so the loop goes on; any other
            // failure but EINTR cannot be cured by waiting.
            if (errno != EWOULDBLOCK && errno != EINTR) break;
        }
        // Checked after an attempt, so a time-out of 0 still tries once.
        if (clock.TickCount() - start >= timeoutMs) break;
        clock.Sleep(kPollMs);
    }
    if (haveMutex) m_mutex.unlock();
    return false;
}

void DeviceLock::Unlock() {
    // Released before the mutex: a thread let in earlier would use the same descriptor, and this
    // LOCK_UN would drop its flock.
    if (m_fd >= 0) platform::sys::Flock(m_fd, LOCK_UN);
    m_mutex.unlock();
}

}  // namespace lumikit::transport::usb
