// The chip's memory for image data: a ring the chip writes whole lines into and the host
// reads through the image data port. The chip addresses as much as register 0x42 tells
// it; the machine has what it has, and addresses past that wrap round onto it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumikit::virt {

class ImageMemory {
public:
    explicit ImageMemory(size_t machineBytes) : m_ram(machineBytes, 0) {}

    void Clear() { m_head = m_fill = 0; }
    size_t Fill() const { return m_fill; }
    // Stores `n` bytes at the chip's write address within the `wiredBytes` it believes
    // it has; false (nothing stored) when they do not fit. Bytes that land on data not
    // yet read are added to `overwritten`.
    bool Push(const uint8_t* data, size_t n, size_t wiredBytes, uint64_t& overwritten);
    // Takes up to `n` bytes from the read address; returns how many.
    size_t Pop(uint8_t* out, size_t n);

private:
    std::vector<uint8_t> m_ram;
    size_t m_head = 0, m_fill = 0;
};

}  // namespace lumikit::virt
