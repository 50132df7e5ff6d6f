// CFile: the small file class the image toolkit reads and writes through.
//
// It offers the operations the BMP, tone and calibration file code needs: open with
// a mode, seek from the beginning, the current position or the end, the position,
// read, write and close. Errors are never swallowed: Read reports the bytes it got,
// Write reports success, and a sticky error flag records any failed call.
#pragma once

#include <stdint.h>

#include "lumikit/export.h"

class LUMIKIT_API CFile {
public:
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        modeCreate = 0x1000,      // create, truncating an existing file
        modeNoTruncate = 0x2000,  // with modeCreate: keep an existing file's contents
    };
    enum SeekPosition : unsigned { begin = 0, current = 1, end = 2 };

    CFile() = default;
    CFile(const char* path, unsigned openFlags);  // check IsOpen() afterwards
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    bool Open(const char* path, unsigned openFlags);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    // New position, or -1 (and the error flag set) when the seek fails.
    int64_t Seek(int64_t offset, unsigned from);
    uint64_t GetPosition() const;
    uint64_t GetLength() const;

    // Bytes actually read: fewer than asked at the end of the file or on an error.
    uint32_t Read(void* buffer, uint32_t count);
    // True when every byte was written.
    bool Write(const void* buffer, uint32_t count);
    // Flushes written data to the storage device.
    bool Flush();

    // True once any operation on this file has failed.
    bool HasError() const { return m_error; }

private:
    int m_fd = -1;
    bool m_error = false;
};
