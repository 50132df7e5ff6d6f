// The lock that serialises transfers to one scanner: an in-process mutex (threads of
// this process) plus an flock on a per-device lock file (other processes; the kernel
// drops it when a process dies). Both are waited for by polling, within one time-out,
// on the process clock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace lumikit::transport::usb {

// The lock file of a device: lumikit-usb-<name>.lock in $XDG_RUNTIME_DIR, or in /tmp
// when that is unset. Characters other than letters, digits, '.', '-' and '_' in the
// name become '_'.
std::string LockFilePath(const std::string& deviceName);

class DeviceLock {
public:
    explicit DeviceLock(std::string path);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // False when the lock could not be had within timeoutMs (or the lock file cannot
    // be opened at all).
    bool Lock(uint32_t timeoutMs);
    void Unlock();

private:
    bool OpenFile();

    std::string m_path;
    int m_fd = -1;
    std::mutex m_mutex;
};

}  // namespace lumikit::transport::usb
