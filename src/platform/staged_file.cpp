/*
 * Stages new content in a temporary file and swaps it in with one rename. Create settles the
 * target and opens the temporary file, Write and Reserve work on its descriptor, and Commit or
 * CommitAs closes and renames it. Failed commits and the destructor end in Discard. Two members
 * carry the state: m_fd is open while the file can still be written, and a non-empty m_temp means
 * a file on disk has yet to be moved or removed.
 */
#include "platform/staged_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/syscalls.h"

namespace lumikit::platform {

namespace {

// Shared by every StagedFile of the process, so two objects staging the same target at once get
// different names; the process id in the name keeps processes apart.
std::atomic<unsigned> g_stagedCounter{0};

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "scan.ini" gives ".", "/scan.ini" gives "/" and "/a/scan.ini" gives "/a".
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A link is replaced through what it points at, never turned into a file itself.
bool ResolveTarget(const std::string& path, std::string& target) {
    target = path;
    struct stat lst {};
    if (sys::Lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return true;
    char* real = sys::Realpath(path.c_str(), nullptr);
    if (!real) return false;  // dangling link
    target = real;
    std::free(real);
    return true;
}

// Makes the rename itself durable.
void SyncFolder(const std::string& folder) {
    const int fd = sys::Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    sys::Fsync(fd);
    sys::Close(fd);
}

// The replaced file's permission bits go to its successor; a new name keeps the
// temporary file's own.
bool TakeModeOf(const std::string& name, int fd) {
    struct stat old {};
    // ENOENT just means there is no predecessor; any other error stops the commit, since the old
    // mode is unknown.
    if (sys::Stat(name.c_str(), &old) != 0) return errno == ENOENT;
    return sys::Fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

StagedFile::~StagedFile() { Discard(); }

bool StagedFile::Create(const std::string& target) {
    Discard();
    if (target.empty() || !ResolveTarget(target, m_target)) return false;
    struct stat st {};
    if (sys::Stat(m_target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp =
            m_target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_stagedCounter++);
        // O_EXCL refuses an existing name, so a leftover file is never reused.
        const int fd = sys::Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            m_fd = fd;
            m_temp = std::move(temp);
            return true;
        }
        // A taken name is worth another try with the next counter value; other errors would only
        // repeat.
        if (errno != EEXIST) return false;
    }
    return false;
}

bool StagedFile::Write(std::string_view bytes) {
    if (m_fd < 0) return false;
    while (!bytes.empty()) {
        const ssize_t n = sys::Write(m_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // After a short write, say 10 of 25 bytes, the loop goes on with the remaining 15.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool StagedFile::Reserve(uint64_t bytes) {
    if (m_fd < 0) return false;
    // The error comes back as the result, not in errno. A request for zero bytes yields EINVAL,
    // which is accepted below, and the file is then cut to length 0.
    const int err = sys::Fallocate(m_fd, 0, static_cast<off_t>(bytes));
    // The length is set exactly, also where nothing could be reserved ahead (holes read
    // zero) and where an earlier reservation was larger.
    const bool ok = err == 0 || err == EOPNOTSUPP || err == EINVAL;
    return ok && sys::Ftruncate(m_fd, static_cast<off_t>(bytes)) == 0;
}

bool StagedFile::Commit() { return CommitAs(m_target); }

bool StagedFile::CommitAs(const std::string& name) {
    if (m_fd < 0 || name.empty()) return false;
    // The data must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    bool ok = TakeModeOf(name, m_fd) && sys::Fsync(m_fd) == 0;
    if (sys::Close(m_fd) != 0) ok = false;
    // Cleared even when the close failed, so that Discard does not close a number that may already
    // belong to another file.
    m_fd = -1;
    if (ok) ok = sys::Rename(m_temp.c_str(), name.c_str()) == 0;
    if (!ok) {
        Discard();
        return false;
    }
    // The temporary name no longer exists; forgetting it keeps the destructor from unlinking it.
    m_temp.clear();
    SyncFolder(FolderOf(name));
    return true;
}

void StagedFile::Discard() {
    if (m_fd >= 0) sys::Close(m_fd);
    m_fd = -1;
    if (!m_temp.empty()) sys::Unlink(m_temp.c_str());
    m_temp.clear();
}

bool ReplaceFileAtomically(const std::string& path, std::string_view content) {
    StagedFile staged;
    return staged.Create(path) && staged.Write(content) && staged.Commit();
}

}  // namespace lumikit::platform
