/*
 * Turns a stop signal either into an immediate end with cleanup or into a flag that normal code
 * polls. The handler and the normal code share two flags and a fixed table of paths in static
 * storage, so the handler needs neither memory allocation nor a lock. The two guard classes change
 * what a signal does for as long as they live. Temporary names carry the process id, which lets a
 * later run tell abandoned files from those of a running process.
 */
#include "interrupt.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "platform/syscalls.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

constexpr size_t kSlots = 8, kPathBytes = 4096;

struct Slot {
    volatile sig_atomic_t used = 0;
    char path[kPathBytes] = {};
};

std::array<Slot, kSlots> g_temporaries;
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_deferred = 0;

const char* SignalName(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

void WriteText(const char* text) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Only async-signal-safe calls from here on.
void OnSignal(int sig) {
    // Read before g_signal is overwritten. Under deferral a first SIGINT finds 0 and only returns;
    // the next one finds 2, removes the files and exits with 130.
    const bool second = g_signal != 0;
    g_signal = sig;
    if (g_deferred && !second) return;
    for (Slot& slot : g_temporaries)
        if (slot.used) ::unlink(slot.path);
    WriteText("lumiscan: interrupted by ");
    WriteText(SignalName(sig));
    WriteText("; nothing was written\n");
    ::_exit(128 + sig);
}

// The pid of a name "...tmp-PID-N", 0 when it is not one.
long TemporaryOwner(const std::string& name) {
    // For "scan.pdf.tmp-1234-2" the last dash is at 17 and ".tmp-" at 8, so the pid is the four
    // characters from 13, "1234", and the count is "2".
    const size_t dash = name.rfind('-');
    const size_t tmp = name.rfind(".tmp-", dash);
    if (dash == std::string::npos || tmp == std::string::npos || dash + 1 == name.size()) return 0;
    const std::string pid = name.substr(tmp + 5, dash - tmp - 5), count = name.substr(dash + 1);
    auto digits = [](const std::string& s) {
        // At most nine digits, so std::stol cannot overflow even where long has 32 bits.
        return !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    return digits(pid) && digits(count) ? std::stol(pid) : 0;
}

bool ProcessGone(long pid) {
    // Signal 0 delivers nothing and only tests for the process. Any error but ESRCH, such as EPERM
    // for another user's process, counts as still running.
    return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void SetHandlers(bool restart) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART a blocked read goes on after the handler returns; without it the read fails
    // with EINTR.
    action.sa_flags = restart ? SA_RESTART : 0;
    for (int sig : kStopSignals) sigaction(sig, &action, nullptr);
}

}  // namespace

void InstallSignalHandlers() {
    std::signal(SIGXFSZ, SIG_IGN);
    SetHandlers(true);
}

InterruptibleReads::InterruptibleReads() { SetHandlers(false); }
InterruptibleReads::~InterruptibleReads() { SetHandlers(true); }

int PendingSignal() { return g_signal; }

void StopIfInterrupted(const std::string& where) {
    // Read once, so that the test, the exit code and the message agree even if another signal
    // arrives meanwhile.
    const int sig = g_signal;
    if (sig == 0) return;
    Fail(128 + sig, std::string("interrupted by ") + SignalName(sig) + (where.empty() ? "" : " " + where));
}

DeferredInterrupts::DeferredInterrupts() { g_deferred = 1; }
// Clears the flag outright and keeps no count, so these objects must not be nested: the end of an
// inner one would end the outer one's deferral.
DeferredInterrupts::~DeferredInterrupts() { g_deferred = 0; }

void RegisterTemporary(const std::string& path) {
    if (path.size() >= kPathBytes) return;
    for (Slot& slot : g_temporaries) {
        if (slot.used) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        // Marked only after the copy; in the reverse order a signal in between could unlink a
        // half-written path.
        slot.used = 1;
        return;
    }
}

void UnregisterTemporary(const std::string& path) {
    for (Slot& slot : g_temporaries)
        if (slot.used && path == slot.path) slot.used = 0;
}

void RemoveStaleTemporaries(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec)) {
        const std::string name = entry.path().filename().string();
        const long pid = TemporaryOwner(name);
        // The test for a positive pid matters: kill with 0 addresses the caller's whole process
        // group.
        if (pid > 0 && entry.is_regular_file(ec) && ProcessGone(pid))
            lumikit::platform::sys::Unlink(entry.path().c_str());
    }
}

}  // namespace lumiscan
