// The bytes of an encoded image on their way to a file descriptor: buffered, every
// error kept, and the few seeks the headers of some formats need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumiscan {

class FdOutput {
public:
    // Writes to `fd`; closes it at the end only when `owned`.
    FdOutput(int fd, bool owned);
    ~FdOutput();
    FdOutput(const FdOutput&) = delete;
    FdOutput& operator=(const FdOutput&) = delete;

    bool Write(const void* data, size_t n);
    bool Flush();
    // Flushes and closes an owned descriptor; false when anything failed on the way.
    bool Close();
    bool Failed() const { return m_failed; }
    const std::string& Error() const { return m_error; }

    // Bytes handed to Write so far.
    uint64_t Position() const { return m_position; }
    // Whether the output can be rewritten in place (a file, not a pipe).
    bool Seekable() const;
    // Whether what was written can be read back through the same descriptor.
    bool Readable() const;
    // Overwrites bytes already written at `offset` (after a Flush) and cuts the file
    // to `length`, for headers that learn the true height at the end.
    bool Patch(uint64_t offset, const void* data, size_t n);
    bool Truncate(uint64_t length);

    int Fd() const { return m_fd; }

private:
    bool WriteAll(const unsigned char* data, size_t n);
    bool SetFailed(const char* what);

    int m_fd;
    bool m_owned;
    bool m_failed = false;
    std::string m_error;
    uint64_t m_position = 0;
    std::vector<unsigned char> m_buffer;
    size_t m_used = 0;
};

// An anonymous temporary file (gone when closed), for data that must be complete before
// it can go out: the compressed image of a PDF page, a TIFF bound for a pipe. -1 on failure.
int OpenAnonymousTempFile();
// Why the last OpenAnonymousTempFile failed, for a message: the folder and the cause.
std::string TempFileError();
// Copies the whole of `fd` from its start to `out`.
bool CopyFileTo(int fd, FdOutput& out);
// The size of the file behind `fd`; 0 when it cannot be had.
uint64_t FileSize(int fd);
// Reads up to n bytes at `offset`; the count read, -1 on error.
long ReadAt(int fd, void* data, size_t n, uint64_t offset);

}  // namespace lumiscan
