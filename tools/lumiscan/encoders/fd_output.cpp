/*
 * Collects small writes in one buffer and passes them to the descriptor in order. The first
 * failure is kept and turns later writes away. Patch and Truncate flush first, so they act on
 * bytes that have reached the file.
 */
#include "fd_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/syscalls.h"

namespace lumiscan {

namespace sys = lumikit::platform::sys;

namespace {
constexpr size_t kBufferBytes = 256 * 1024;
}

FdOutput::FdOutput(int fd, bool owned) : m_fd(fd), m_owned(owned), m_buffer(kBufferBytes) {}

// Does not flush: bytes still in the buffer are lost unless Flush or Close came first.
FdOutput::~FdOutput() {
    if (m_owned && m_fd >= 0) sys::Close(m_fd);
}

// Reads errno, so call it straight after the failing call. Later failures keep the first message.
bool FdOutput::SetFailed(const char* what) {
    if (!m_failed) m_error = std::string(what) + ": " + std::strerror(errno);
    m_failed = true;
    return false;
}

bool FdOutput::WriteAll(const unsigned char* data, size_t n) {
    while (n > 0) {
        ssize_t done = sys::Write(m_fd, data, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return SetFailed("write");
        }
        // A write may take only part: if 60 of 100 bytes go out, the next round sends the other
        // 40.
        data += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

bool FdOutput::Write(const void* data, size_t n) {
    if (m_failed) return false;
    m_position += n;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // With 262,000 of the 262,144 bytes used, a 200-byte write flushes first and then starts the
    // buffer anew. A block as big as the buffer goes straight out, after the flush so the order
    // holds.
    if (m_used + n > m_buffer.size()) {
        if (!Flush()) return false;
        if (n >= m_buffer.size()) return WriteAll(bytes, n);
    }
    std::memcpy(m_buffer.data() + m_used, bytes, n);
    m_used += n;
    return true;
}

bool FdOutput::Flush() {
    if (m_failed) return false;
    size_t n = m_used;
    m_used = 0;
    return WriteAll(m_buffer.data(), n);
}

bool FdOutput::Close() {
    bool ok = Flush();
    if (m_owned && m_fd >= 0) {
        if (sys::Close(m_fd) != 0 && ok) ok = SetFailed("close");
        // Keeps the destructor from closing the descriptor a second time.
        m_fd = -1;
    }
    return ok && !m_failed;
}

bool FdOutput::Seekable() const {
    struct stat st {};
    return sys::Fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) && sys::Lseek(m_fd, 0, SEEK_CUR) >= 0;
}

bool FdOutput::Readable() const {
    int flags = ::fcntl(m_fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

bool FdOutput::Patch(uint64_t offset, const void* data, size_t n) {
    if (!Flush()) return false;
    // pwrite leaves the file position alone, so later writes still go on at the end.
    ssize_t done = sys::Pwrite(m_fd, data, n, static_cast<off_t>(offset));
    return done == static_cast<ssize_t>(n) || SetFailed("write");
}

bool FdOutput::Truncate(uint64_t length) {
    if (!Flush()) return false;
    if (sys::Ftruncate(m_fd, static_cast<off_t>(length)) != 0) return SetFailed("truncate");
    // ftruncate does not move the file position; without this seek the next write would leave a
    // gap of zeros after the cut.
    if (sys::Lseek(m_fd, static_cast<off_t>(length), SEEK_SET) < 0) return SetFailed("seek");
    m_position = length;
    return true;
}

namespace {
const char* TempFolder() {
    const char* dir = std::getenv("TMPDIR");
    return dir == nullptr || *dir == '\0' ? "/tmp" : dir;
}
}  // namespace

// Call it before anything else can change errno.
std::string TempFileError() {
    return std::string("no temporary file in ") + TempFolder() + " (TMPDIR): " + std::strerror(errno);
}

int OpenAnonymousTempFile() {
    const char* dir = TempFolder();
    int fd = sys::Open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string name = std::string(dir) + "/lumiscan-XXXXXX";
    // mkostemp writes the chosen name over the X's, so the string must be writable; unlink then
    // needs that name.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) sys::Unlink(name.c_str());
    return fd;
}

uint64_t FileSize(int fd) {
    struct stat st {};
    return sys::Fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

long ReadAt(int fd, void* data, size_t n, uint64_t offset) {
    for (;;) {
        ssize_t got = sys::Pread(fd, data, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

bool CopyFileTo(int fd, FdOutput& out) {
    std::vector<unsigned char> chunk(kBufferBytes);
    uint64_t offset = 0;
    for (;;) {
        long got = ReadAt(fd, chunk.data(), chunk.size(), offset);
        // A read failure is not recorded in `out`, so its Error() explains only a failed write.
        if (got < 0) return false;
        if (got == 0) return true;
        if (!out.Write(chunk.data(), static_cast<size_t>(got))) return false;
        offset += static_cast<uint64_t>(got);
    }
}

}  // namespace lumiscan
