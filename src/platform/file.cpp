/*
 * Wraps one POSIX file descriptor, passing each transfer straight to the sys:: calls with no
 * buffer of its own. Opening, closing, seeking, reading, writing and flushing record a failure in
 * m_error, which a new Open clears, while the position and length queries answer 0 instead.
 * Opening and transfers retry when a signal interrupts them.
 */
#include "lumikit/file.h"

#include "platform/syscalls.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sys = lumikit::platform::sys;

CFile::CFile(const char* path, unsigned openFlags) { Open(path, openFlags); }

CFile::~CFile() { Close(); }

bool CFile::Open(const char* path, unsigned openFlags) {
    // Close may set m_error for the old file, so the flag is cleared only after it.
    Close();
    m_error = false;
    int flags = O_CLOEXEC;
    if (openFlags & modeReadWrite)
        flags |= O_RDWR;
    else if (openFlags & modeWrite)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (openFlags & modeCreate) {
        flags |= O_CREAT;
        // modeNoTruncate matters only together with modeCreate; without modeCreate, existing
        // content is kept anyway.
        if (!(openFlags & modeNoTruncate)) flags |= O_TRUNC;
    }
    do {
        m_fd = sys::Open(path, flags, 0666);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) m_error = true;
    return m_fd >= 0;
}

void CFile::Close() {
    if (m_fd >= 0) {
        if (sys::Close(m_fd) != 0) m_error = true;
        // Dropped even when closing failed, so that a later Close cannot hit a reused descriptor
        // number.
        m_fd = -1;
    }
}

int64_t CFile::Seek(int64_t offset, unsigned from) {
    int whence = from == current ? SEEK_CUR : from == end ? SEEK_END : SEEK_SET;
    off_t pos = m_fd >= 0 ? sys::Lseek(m_fd, offset, whence) : -1;
    if (pos < 0) {
        m_error = true;
        return -1;
    }
    return pos;
}

uint64_t CFile::GetPosition() const {
    off_t pos = m_fd >= 0 ? sys::Lseek(m_fd, 0, SEEK_CUR) : -1;
    return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

uint64_t CFile::GetLength() const {
    struct stat st {};
    if (m_fd < 0 || sys::Fstat(m_fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint32_t CFile::Read(void* buffer, uint32_t count) {
    if (m_fd < 0) {
        m_error = true;
        return 0;
    }
    auto* out = static_cast<char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = sys::Read(m_fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) m_error = true;
        // Zero means end of file, which is no error; the bytes read before a failure are still
        // counted.
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

bool CFile::Write(const void* buffer, uint32_t count) {
    if (m_fd < 0) {
        m_error = true;
        return false;
    }
    const auto* in = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = sys::Write(m_fd, in + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure, or the loop could spin forever; earlier bytes may already be
        // written.
        if (n <= 0) {
            m_error = true;
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    return true;
}

bool CFile::Flush() {
    if (m_fd < 0 || sys::Fsync(m_fd) != 0) {
        m_error = true;
        return false;
    }
    return true;
}
