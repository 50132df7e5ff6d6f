/*
 * Keeps one document in a temporary file that is written through its descriptor and read back by
 * offset. Create either returns a usable spool or null with the reason.
 */
#include "spool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace lumiscand {

std::unique_ptr<Spool> Spool::Create(std::string& error) {
    std::unique_ptr<Spool> spool(new Spool);
    // tmpfile() unlinks the file at once: it lives exactly as long as this object.
    spool->m_file = std::tmpfile();
    if (!spool->m_file) {
        error = std::string("cannot create a temporary file: ") + std::strerror(errno);
        return nullptr;
    }
    return spool;
}

Spool::~Spool() {
    if (m_file) std::fclose(static_cast<FILE*>(m_file));
}

// The stream still owns this descriptor, so callers must not close it.
int Spool::Fd() const { return fileno(static_cast<FILE*>(m_file)); }

long Spool::Size() const {
    struct stat st {};
    return fstat(Fd(), &st) == 0 ? long(st.st_size) : -1;
}

long Spool::Read(long offset, char* buffer, size_t n) const {
    for (;;) {
        // pread leaves the file position alone, so reading does not disturb a writer. Zero means
        // end of file.
        const ssize_t got = pread(Fd(), buffer, n, offset);
        if (got >= 0) return long(got);
        if (errno != EINTR) return -1;
    }
}

}  // namespace lumiscand
