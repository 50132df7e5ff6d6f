// A scanned document waiting for its client: an anonymous temporary file, so memory
// does not grow with the page and nothing is left behind when the daemon stops.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace lumiscand {

class Spool {
public:
    static std::unique_ptr<Spool> Create(std::string& error);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    int Fd() const;
    // Bytes in the file.
    long Size() const;
    // Up to n bytes from offset; the count read, -1 on an error.
    long Read(long offset, char* buffer, size_t n) const;

private:
    Spool() = default;
    void* m_file = nullptr;
};

}  // namespace lumiscand
