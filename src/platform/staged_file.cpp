/*
 * Stages a file under a temporary name and swaps it in with a rename. Create settles the real
 * target and makes the empty temporary file, the caller fills it through its path, and Commit
 * syncs it, renames it and syncs the folder. Reserve and CommitAs reopen the file by name, so no
 * descriptor is held between calls. A non-empty m_temp marks a file still owned, and both return
 * false without one.
 */
#include "platform/staged_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumikit::platform {

namespace {

// Shared by the process, so objects staging the same target draw different names; the process id
// keeps processes apart.
std::atomic<unsigned> g_stagedCounter{0};

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a.bmp" gives ".", "/a.bmp" gives "/" and "/x/a.bmp" gives "/x".
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A link is replaced through what it points at, never turned into a file itself.
bool ResolveTarget(const std::string& path, std::string& target) {
    target = path;
    struct stat lst {};
    // A path that does not exist yet is a valid target and stays as given.
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return true;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;  // dangling link
    target = real;
    std::free(real);
    return true;
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

StagedFile::~StagedFile() { Discard(); }

bool StagedFile::Create(const std::string& target) {
    Discard();
    if (target.empty() || !ResolveTarget(target, m_target)) return false;
    struct stat st {};
    if (::stat(m_target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp =
            m_target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_stagedCounter++);
        // O_EXCL refuses a name already in use, and only that failure moves on to the next number.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            m_temp = std::move(temp);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool StagedFile::Reserve(uint64_t bytes) {
    if (m_temp.empty()) return false;
    const int fd = ::open(m_temp.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The error comes back as the result, not in errno. Zero bytes yields EINVAL, which is
    // accepted below, leaving an empty file.
    const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    // The length is set exactly, also where nothing could be reserved ahead (holes read
    // zero) and where an earlier reservation was larger.
    bool ok = err == 0 || err == EOPNOTSUPP || err == EINVAL;
    if (ok) ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    ::close(fd);
    return ok;
}

bool StagedFile::Commit() { return CommitAs(m_target); }

bool StagedFile::CommitAs(const std::string& name) {
    if (m_temp.empty() || name.empty()) return false;
    bool ok = false;
    const int fd = ::open(m_temp.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Synced before the rename, or a crash could leave the final name on contents that never
        // reached the disk.
        ok = ::fsync(fd) == 0;
        if (::close(fd) != 0) ok = false;
    }
    if (ok) ok = ::rename(m_temp.c_str(), name.c_str()) == 0;
    if (!ok) {
        Discard();
        return false;
    }
    // Ownership ends here: the destructor has nothing to unlink, and another Commit fails until
    // the next Create.
    m_temp.clear();
    SyncFolder(FolderOf(name));
    return true;
}

void StagedFile::Discard() {
    if (!m_temp.empty()) ::unlink(m_temp.c_str());
    m_temp.clear();
}

}  // namespace lumikit::platform
