// A named lock shared by every process of the machine (user), with a timed wait.
//
// It is an advisory flock() on a lock file named after the lock in $XDG_RUNTIME_DIR
// (else /tmp). The kernel drops the lock when its holder dies, so a crashed process
// never blocks the others. Each NamedLock object opens the file on its own, so two
// objects of the same name exclude each other even inside one process.
#pragma once

#include <cstdint>
#include <string>

namespace lumikit::platform {

class Clock;

class NamedLock {
public:
    // A wait of this many milliseconds never times out.
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    // Nothing is opened or locked yet.
    explicit NamedLock(std::string name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Waits up to `timeoutMs` for the lock, polling; 0 tries once. The wait sleeps on
    // `clock`, the real clock unless given: other processes live in real time, so a
    // virtual clock would make the time-out meaningless. Taking a lock this object
    // already holds succeeds and must be matched by another Unlock.
    bool Lock(uint32_t timeoutMs, Clock* clock = nullptr);
    // False when this object did not hold the lock.
    bool Unlock();
    bool IsHeld() const { return m_depth > 0; }

    const std::string& Name() const { return m_name; }
    // The lock file used for `name`: the name with every character other than
    // letters, digits, '-', '_' and '.' replaced, so it cannot leave the directory.
    static std::string LockFilePath(const std::string& name);

private:
    std::string m_name;
    int m_fd = -1;
    uint32_t m_depth = 0;
};

}  // namespace lumikit::platform
