/*
 * Builds a complete log entry in memory and sends it through one open, write and close of the
 * file. A process-wide atomic flag chooses between truncating and appending, and a failed open
 * leaves that choice unchanged for the next call.
 */
#include "engine/log.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>

#include "platform/syscalls.h"

namespace lumikit::engine {

namespace {

std::atomic<bool> g_logStarted{false};

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = platform::sys::Write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A result of zero also counts as failure, since retrying without progress could loop
        // forever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int WriteEngineLog(int logSwitch, const char* text, const RegisterDump& dump) {
    if (!logSwitch) return 0;
    const int mode = g_logStarted.load() ? O_APPEND : O_TRUNC;
    const int fd = platform::sys::Open(kLogFileName, O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666);
    if (fd < 0) return 0;
    // Set before writing, so a failed write does not make the next call truncate.
    g_logStarted = true;
    // Written as data, not as a format: log texts carry settings and file names.
    std::string line = text ? text : "";
    line += '\n';
    if (dump) line += dump();
    const bool ok = WriteAll(fd, line);
    platform::sys::Close(fd);
    return ok ? 1 : 0;
}

void ResetEngineLogForTesting() { g_logStarted = false; }

}  // namespace lumikit::engine
