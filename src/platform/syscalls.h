// The system-call seam: every file-system call of the library and the tools goes through
// the functions below, which take the place of the POSIX calls of the same names.
//
// The seam exists so that tests can make a call fail the way a real system does: an
// unwritable folder, a full disk, an fsync that reports an I/O error. Checking
// permissions with chmod proves nothing when the tests run as root (they do in CI), and
// a full disk cannot be made on demand at all. A fault is a rule "the n-th call of kind
// K (from when the rule was set) fails with errno E", optionally for that call and every
// later one, optionally only for calls on paths that start with a given prefix. A
// failing call does nothing and returns what the real call returns on failure, with
// errno set.
//
// Rules come from a test, through SetSyscallFault, or from the environment, read once
// at the first call: LUMIKIT_FAULT_SYSCALL=rule[,rule...] with a rule written
//     kind[@path-prefix]:n[+]:ERRNO      e.g. write:3:ENOSPC   open@/srv/out/:1+:EACCES
// where kind is one of the names of the table in syscalls.cpp (open, write, fsync,
// rename, ...), n counts from 1, "+" makes every later call fail too, and ERRNO is a
// name such as ENOSPC or a number. The environment form is for tests that run a program
// as a process; each program part that links the platform layer (the shared library, a
// tool) keeps its own counts.
//
// With no rule set, a call costs one relaxed atomic load more than the bare call. While
// a rule is set the calls take a lock, so signal handlers keep to the bare calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace lumikit::platform {

// The kinds of call the seam knows; the table in syscalls.cpp gives their names.
enum class Syscall : uint8_t {
    Open,
    Close,
    Read,
    Pread,
    Write,
    Pwrite,
    Lseek,
    Fsync,
    Fdatasync,
    Ftruncate,
    Fallocate,
    Fchmod,
    Fstat,
    Stat,
    Lstat,
    Access,
    Rename,
    Unlink,
    Mkdir,
    Realpath,
    Flock,
    Count
};

struct SyscallFault {
    Syscall call = Syscall::Open;
    unsigned nth = 1;       // the first failing call, counted from 1
    bool andLater = false;  // every call after the n-th fails too
    int error = 0;          // errno of the failure
    // Only calls on paths starting with this prefix count and fail, the path compared as
    // the caller passes it; for calls on a file descriptor, the path the descriptor was
    // opened with (descriptors opened before the rule was set have none and never
    // match). Empty: every call.
    std::string pathPrefix;
};

// Adds a rule; its count starts now. Rules for the same kind are checked in turn.
void SetSyscallFault(const SyscallFault& fault);
// Removes every rule (also those from the environment).
void ClearSyscallFaults();
// How many calls of this kind have failed through a rule since the last clear.
unsigned InjectedSyscallFailures(Syscall call);

// Parses the environment form; nullopt (with `error` saying why) when malformed.
std::optional<std::vector<SyscallFault>> ParseSyscallFaults(std::string_view rules,
                                                            std::string* error = nullptr);

// The name of a kind in the environment form ("open", "write", ...).
const char* SyscallName(Syscall call);

// Sets a rule for the life of the object, then clears every rule: for a test body.
class ScopedSyscallFault {
public:
    explicit ScopedSyscallFault(const SyscallFault& fault) { SetSyscallFault(fault); }
    ~ScopedSyscallFault() { ClearSyscallFaults(); }
    ScopedSyscallFault(const ScopedSyscallFault&) = delete;
    ScopedSyscallFault& operator=(const ScopedSyscallFault&) = delete;
};

// The calls. Same arguments, results and errno as the POSIX calls; Open and the
// read/write calls do not retry on EINTR (the callers do, as before).
namespace sys {
int Open(const char* path, int flags, mode_t mode = 0);
int Close(int fd);
ssize_t Read(int fd, void* buffer, size_t count);
ssize_t Pread(int fd, void* buffer, size_t count, off_t offset);
ssize_t Write(int fd, const void* buffer, size_t count);
ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset);
off_t Lseek(int fd, off_t offset, int whence);
int Fsync(int fd);
int Fdatasync(int fd);
int Ftruncate(int fd, off_t length);
int Fallocate(int fd, off_t offset, off_t length);  // posix_fallocate: returns the error
int Fchmod(int fd, mode_t mode);
int Fstat(int fd, struct stat* st);
int Stat(const char* path, struct stat* st);
int Lstat(const char* path, struct stat* st);
int Access(const char* path, int mode);
int Rename(const char* from, const char* to);
int Unlink(const char* path);
int Mkdir(const char* path, mode_t mode);
char* Realpath(const char* path, char* resolved);  // as realpath(3): free() the result
int Flock(int fd, int operation);
}  // namespace sys

}  // namespace lumikit::platform
