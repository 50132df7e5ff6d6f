/*
 * Forwards file calls to POSIX, unless a fault rule makes one fail first. Each wrapper in sys asks
 * Injected, which loads the environment rules once, tests g_armed without locking, and goes to
 * CheckRules only when rules exist. Rules, counts and descriptor paths sit in one FaultState under
 * one mutex, and the two atomic flags mirror it for the unlocked fast path. Open and Close keep
 * the descriptor table up to date, so that calls on a descriptor can be matched by path.
 */
#include "platform/syscalls.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>
#include <unordered_map>

namespace lumikit::platform {

namespace {

// The table of calls: the name of each kind in the environment form, in enum order.
constexpr const char* kCallNames[] = {"open",  "close",    "read",      "pread",     "write",     "pwrite",
                                      "lseek", "fsync",    "fdatasync", "ftruncate", "fallocate", "fchmod",
                                      "fstat", "stat",     "lstat",     "access",    "rename",    "unlink",
                                      "mkdir", "realpath", "flock"};
// Catches a missing or surplus name, but not a wrong order: a new kind needs its name at the same
// position as in the enum.
static_assert(sizeof kCallNames / sizeof kCallNames[0] == static_cast<size_t>(Syscall::Count));

struct ErrnoName {
    const char* name;
    int value;
};
constexpr ErrnoName kErrnoNames[] = {
    {"ENOSPC", ENOSPC},   {"EDQUOT", EDQUOT}, {"EACCES", EACCES}, {"EPERM", EPERM},
    {"EROFS", EROFS},     {"EIO", EIO},       {"ENOENT", ENOENT}, {"EEXIST", EEXIST},
    {"EINTR", EINTR},     {"EAGAIN", EAGAIN}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE},
    {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"EBUSY", EBUSY},   {"EXDEV", EXDEV},
    {"EFBIG", EFBIG},     {"EBADF", EBADF},   {"EINVAL", EINVAL}, {"ENAMETOOLONG", ENAMETOOLONG},
};

// A rule with its own progress; `seen` counts the matching calls since the rule was added and
// keeps rising after it has fired.
struct Rule {
    SyscallFault fault;
    unsigned seen = 0;
};

// The mutex guards every other member. The failure counts are kept per kind of call, not per rule.
struct FaultState {
    std::mutex mutex;
    std::vector<Rule> rules;
    std::unordered_map<int, std::string> fdPaths;  // only while a rule has a path prefix
    unsigned failures[static_cast<size_t>(Syscall::Count)] = {};
};

// Never destroyed: file calls may run while static objects are torn down at exit.
FaultState& TheState() {
    static FaultState* state = new FaultState;
    return *state;
}

// Copies of facts held in FaultState, so that an unarmed call needs no lock. UpdateFlags must run
// after each change to the rules.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_trackFds{false};

// The caller holds the state's mutex.
void UpdateFlags(const FaultState& state) {
    bool track = false;
    for (const Rule& r : state.rules) track = track || !r.fault.pathPrefix.empty();
    // Relaxed order is enough, because the flags only decide whether to look; the rules themselves
    // are read under the mutex.
    g_trackFds.store(track, std::memory_order_relaxed);
    g_armed.store(!state.rules.empty(), std::memory_order_relaxed);
}

// Does not load the environment itself: LoadEnvironment calls this while the static in
// LoadEnvironmentOnce is still being initialised, and entering that again would be undefined.
void AddRule(const SyscallFault& fault) {
    FaultState& state = TheState();
    std::lock_guard lock(state.mutex);
    state.rules.push_back({fault, 0});
    UpdateFlags(state);
}

// The result carries no information; it exists to initialise the static in LoadEnvironmentOnce.
bool LoadEnvironment() {
    const char* rules = std::getenv("LUMIKIT_FAULT_SYSCALL");
    if (rules == nullptr || *rules == '\0') return true;
    std::string error;
    auto faults = ParseSyscallFaults(rules, &error);
    if (!faults) {
        // A test that meant to inject a fault must not pass because of a typing error.
        std::fprintf(stderr, "LUMIKIT_FAULT_SYSCALL ignored: %s\n", error.c_str());
        // One malformed rule drops the whole list, so the program runs with no environment faults.
        return true;
    }
    for (const SyscallFault& f : *faults) AddRule(f);
    return true;
}

void LoadEnvironmentOnce() {
    // A static's initialiser runs once, and other threads arriving meanwhile wait for it, so no
    // call gets past before the rules are in place.
    static const bool loaded = LoadEnvironment();
    (void)loaded;
}

// Decides whether a call falls under a rule's prefix. Path calls supply one or two paths,
// descriptor calls only the remembered one; a match on any of them is enough.
bool Matches(const SyscallFault& f, const char* path, const char* path2, const std::string* fdPath) {
    if (f.pathPrefix.empty()) return true;
    auto starts = [&](const char* p) {
        return p != nullptr && std::string_view(p).starts_with(f.pathPrefix);
    };
    return starts(path) || starts(path2) || (fdPath != nullptr && fdPath->starts_with(f.pathPrefix));
}

int CheckRules(Syscall call, const char* path, const char* path2, int fd) {
    FaultState& state = TheState();
    std::lock_guard lock(state.mutex);
    const std::string* fdPath = nullptr;
    if (fd >= 0) {
        auto it = state.fdPaths.find(fd);
        // The pointer into the map is used only while the lock is held, so no other thread can
        // erase the entry under it.
        if (it != state.fdPaths.end()) fdPath = &it->second;
    }
    int error = 0;
    // The loop runs on after a rule fires, because later rules must count this call too. With
    // write:1:EIO and write:2:ENOSPC, the first write fails with EIO and brings both counts to 1;
    // the second brings both to 2 and fails with ENOSPC.
    for (Rule& r : state.rules) {
        if (r.fault.call != call || !Matches(r.fault, path, path2, fdPath)) continue;
        ++r.seen;
        // For n = 3 a plain rule fires on the third match alone, one with "+" on the third, fourth
        // and so on.
        const bool fires = r.seen == r.fault.nth || (r.fault.andLater && r.seen > r.fault.nth);
        // When several rules fire on the same call, the one added first supplies the errno.
        if (fires && error == 0) error = r.fault.error;
    }
    // Counts the failed call once, however many rules fired.
    if (error != 0) ++state.failures[static_cast<size_t>(call)];
    return error;
}

// 0 when the call goes ahead; otherwise the errno it fails with.
inline int Injected(Syscall call, const char* path = nullptr, const char* path2 = nullptr, int fd = -1) {
    // Must come before the flag test: until the environment is read the flag is false, and the
    // first call would escape its rule.
    LoadEnvironmentOnce();
    if (!g_armed.load(std::memory_order_relaxed)) return 0;
    return CheckRules(call, path, path2, fd);
}

void TrackOpen(int fd, const char* path) {
    // Descriptors are remembered only while some rule has a prefix; failed opens have nothing to
    // remember.
    if (fd < 0 || !g_trackFds.load(std::memory_order_relaxed)) return;
    FaultState& state = TheState();
    std::lock_guard lock(state.mutex);
    // Assignment rather than insertion, so a reused descriptor number takes the new path.
    state.fdPaths[fd] = path;
}

void TrackClose(int fd) {
    if (!g_trackFds.load(std::memory_order_relaxed)) return;
    FaultState& state = TheState();
    std::lock_guard lock(state.mutex);
    state.fdPaths.erase(fd);
}

// The failure result of a call whose rule fired: errno set, `result` returned.
template <typename T>
T Fail(int error, T result) {
    errno = error;
    return result;
}

// Reads the count: "3" sets nth to 3, and "3+" also sets andLater. A lone "+" fails because no
// digits remain, and "0" fails because counting starts at 1.
bool ParseCount(std::string_view text, SyscallFault& f) {
    if (!text.empty() && text.back() == '+') {
        f.andLater = true;
        text.remove_suffix(1);
    }
    // Nine digits give at most 999999999, which fits a 32-bit unsigned, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 9) return false;
    unsigned n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    f.nth = n;
    return n >= 1;
}

// Tries the names first, in exact upper case, then a decimal number of up to four digits.
bool ParseErrno(std::string_view text, int& error) {
    for (const ErrnoName& e : kErrnoNames) {
        if (text == e.name) {
            error = e.value;
            return true;
        }
    }
    if (text.empty() || text.size() > 4) return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    error = n;
    // Zero is refused because CheckRules uses 0 for "no failure", so such a rule would never take
    // effect.
    return n > 0;
}

bool ParseKind(std::string_view text, SyscallFault& f) {
    // The first '@' separates kind and prefix, so the prefix may contain further ones.
    const size_t at = text.find('@');
    if (at != std::string_view::npos) {
        f.pathPrefix = std::string(text.substr(at + 1));
        text = text.substr(0, at);
        // "open@" is an error rather than a rule for every path.
        if (f.pathPrefix.empty()) return false;
    }
    for (size_t i = 0; i < static_cast<size_t>(Syscall::Count); ++i) {
        if (text == kCallNames[i]) {
            f.call = static_cast<Syscall>(i);
            return true;
        }
    }
    return false;
}

std::optional<SyscallFault> ParseRule(std::string_view rule) {
    // The path prefix may hold ':', so the count and errno are taken from the right.
    const size_t second = rule.rfind(':');
    // For "open@/a:b:1+:EACCES" the last colon precedes EACCES and the one before it precedes
    // "1+", which leaves "open@/a:b" as the kind. The test for position 0 keeps second - 1 from
    // wrapping around.
    const size_t first = second == std::string_view::npos || second == 0 ? std::string_view::npos
                                                                         : rule.rfind(':', second - 1);
    if (first == std::string_view::npos) return std::nullopt;
    SyscallFault f;
    if (!ParseKind(rule.substr(0, first), f) || !ParseCount(rule.substr(first + 1, second - first - 1), f) ||
        !ParseErrno(rule.substr(second + 1), f.error))
        return std::nullopt;
    return f;
}

}  // namespace

void SetSyscallFault(const SyscallFault& fault) {
    // Loading first puts the environment's rules ahead of this one, where they win if both fire.
    LoadEnvironmentOnce();
    AddRule(fault);
}

void ClearSyscallFaults() {
    // Without this, a clear made before any file call would be undone when the first call loaded
    // the environment's rules.
    LoadEnvironmentOnce();
    FaultState& state = TheState();
    std::lock_guard lock(state.mutex);
    state.rules.clear();
    state.fdPaths.clear();
    for (unsigned& n : state.failures) n = 0;
    // Disarms the fast path, so later calls skip the lock again.
    UpdateFlags(state);
}

unsigned InjectedSyscallFailures(Syscall call) {
    FaultState& state = TheState();
    std::lock_guard lock(state.mutex);
    return state.failures[static_cast<size_t>(call)];
}

const char* SyscallName(Syscall call) {
    return call < Syscall::Count ? kCallNames[static_cast<size_t>(call)] : "?";
}

// Splits the text at commas and parses each piece. An empty text gives an empty list and a
// trailing comma is harmless, but an empty piece between two commas is an error. Since the split
// comes first, a path prefix cannot contain a comma.
std::optional<std::vector<SyscallFault>> ParseSyscallFaults(std::string_view rules, std::string* error) {
    std::vector<SyscallFault> faults;
    while (!rules.empty()) {
        const size_t comma = rules.find(',');
        // Without a comma the length is npos, which takes the whole rest.
        const std::string_view rule = rules.substr(0, comma);
        std::optional<SyscallFault> f = ParseRule(rule);
        if (!f) {
            if (error) *error = "\"" + std::string(rule) + "\" is not kind[@path]:n[+]:ERRNO";
            return std::nullopt;
        }
        faults.push_back(std::move(*f));
        rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    }
    return faults;
}

namespace sys {

int Open(const char* path, int flags, mode_t mode) {
    // An injected failure returns before the real call, so O_CREAT creates nothing.
    if (int e = Injected(Syscall::Open, path)) return Fail(e, -1);
    const int fd = ::open(path, flags, mode);
    TrackOpen(fd, path);
    return fd;
}

int Close(int fd) {
    TrackClose(fd);
    // The descriptor is gone either way, as with a real close that fails.
    if (int e = Injected(Syscall::Close, nullptr, nullptr, fd)) return ::close(fd), Fail(e, -1);
    return ::close(fd);
}

ssize_t Read(int fd, void* buffer, size_t count) {
    if (int e = Injected(Syscall::Read, nullptr, nullptr, fd)) return Fail<ssize_t>(e, -1);
    return ::read(fd, buffer, count);
}

ssize_t Pread(int fd, void* buffer, size_t count, off_t offset) {
    if (int e = Injected(Syscall::Pread, nullptr, nullptr, fd)) return Fail<ssize_t>(e, -1);
    return ::pread(fd, buffer, count, offset);
}

ssize_t Write(int fd, const void* buffer, size_t count) {
    // An injected write transfers no bytes. A rule such as write:1:EINTR exercises a caller's
    // retry: StagedFile::Write goes round again, and its second call gets through.
    if (int e = Injected(Syscall::Write, nullptr, nullptr, fd)) return Fail<ssize_t>(e, -1);
    return ::write(fd, buffer, count);
}

ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (int e = Injected(Syscall::Pwrite, nullptr, nullptr, fd)) return Fail<ssize_t>(e, -1);
    return ::pwrite(fd, buffer, count, offset);
}

off_t Lseek(int fd, off_t offset, int whence) {
    if (int e = Injected(Syscall::Lseek, nullptr, nullptr, fd)) return Fail<off_t>(e, -1);
    return ::lseek(fd, offset, whence);
}

int Fsync(int fd) {
    if (int e = Injected(Syscall::Fsync, nullptr, nullptr, fd)) return Fail(e, -1);
    return ::fsync(fd);
}

int Fdatasync(int fd) {
    if (int e = Injected(Syscall::Fdatasync, nullptr, nullptr, fd)) return Fail(e, -1);
    return ::fdatasync(fd);
}

int Ftruncate(int fd, off_t length) {
    if (int e = Injected(Syscall::Ftruncate, nullptr, nullptr, fd)) return Fail(e, -1);
    return ::ftruncate(fd, length);
}

int Fallocate(int fd, off_t offset, off_t length) {
    // Returns the error directly instead of through Fail, as posix_fallocate does;
    // StagedFile::Reserve compares this result with errno values.
    if (int e = Injected(Syscall::Fallocate, nullptr, nullptr, fd)) return e;
    return ::posix_fallocate(fd, offset, length);
}

int Fchmod(int fd, mode_t mode) {
    if (int e = Injected(Syscall::Fchmod, nullptr, nullptr, fd)) return Fail(e, -1);
    return ::fchmod(fd, mode);
}

int Fstat(int fd, struct stat* st) {
    if (int e = Injected(Syscall::Fstat, nullptr, nullptr, fd)) return Fail(e, -1);
    return ::fstat(fd, st);
}

int Stat(const char* path, struct stat* st) {
    // An injected failure leaves *st unfilled, and with ENOENT an existing file looks missing to
    // the caller.
    if (int e = Injected(Syscall::Stat, path)) return Fail(e, -1);
    return ::stat(path, st);
}

int Lstat(const char* path, struct stat* st) {
    if (int e = Injected(Syscall::Lstat, path)) return Fail(e, -1);
    return ::lstat(path, st);
}

int Access(const char* path, int mode) {
    if (int e = Injected(Syscall::Access, path)) return Fail(e, -1);
    return ::access(path, mode);
}

int Rename(const char* from, const char* to) {
    // Both names are passed on, so a prefix may match the source or the destination.
    if (int e = Injected(Syscall::Rename, from, to)) return Fail(e, -1);
    return ::rename(from, to);
}

int Unlink(const char* path) {
    // The file stays on disk when the failure is injected.
    if (int e = Injected(Syscall::Unlink, path)) return Fail(e, -1);
    return ::unlink(path);
}

int Mkdir(const char* path, mode_t mode) {
    // Injecting EEXIST imitates another process creating the folder first, which MakeFolders takes
    // as success.
    if (int e = Injected(Syscall::Mkdir, path)) return Fail(e, -1);
    return ::mkdir(path, mode);
}

char* Realpath(const char* path, char* resolved) {
    // Failure is a null pointer here, not -1, so there is nothing to free.
    if (int e = Injected(Syscall::Realpath, path)) return Fail<char*>(e, nullptr);
    return ::realpath(path, resolved);
}

int Flock(int fd, int operation) {
    // An injected failure leaves the lock state of the descriptor as it was.
    if (int e = Injected(Syscall::Flock, nullptr, nullptr, fd)) return Fail(e, -1);
    return ::flock(fd, operation);
}

}  // namespace sys

}  // namespace lumikit::platform
