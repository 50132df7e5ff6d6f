// The chip's external DRAM (4 Mbit, 512 KB on this machine). The correction and gamma
// tables sit at its top; below them the chip keeps its line buffer, a ring it writes
// whole lines into and the host reads through the image data port. The chip addresses
// the ring by the memory size register 0x42 tells it (about 296 KB of lines with 4 Mbit,
// 1,832 KB with 16 Mbit) and counts its fill with counters as wide as that ring: a fill
// that passes the ring's size runs the write address over lines not yet read and wraps
// the fill count round to almost nothing. The DRAM answers to its low address bits only,
// so a chip that believes it has 16 Mbit writes lines over its own tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumikit::virt {

class ImageMemory {
public:
    static constexpr size_t kTableAreaBytes = 216 * 1024;  // kept for tables in either layout

    explicit ImageMemory(size_t machineBytes) : m_ram(machineBytes, 0) {}

    // Physical memory (the tables live in it, see ChipMemories).
    uint8_t* Ram() { return m_ram.data(); }
    const uint8_t* Ram() const { return m_ram.data(); }
    size_t PhysicalBytes() const { return m_ram.size(); }
    // Where the tables begin: the top of the memory less the table area, the same
    // physical place with either layout (1,832 KB wraps onto 296 KB).
    size_t TableBase() const { return m_ram.size() - kTableAreaBytes; }

    // A scan starts: the ring is empty and takes the size of the line area for a memory
    // of `wiredBytes`.
    void Clear(size_t wiredBytes);
    size_t Fill() const { return m_fill; }
    size_t RingBytes() const { return m_ring; }
    // Stores `n` bytes at the write address. Bytes written over lines not yet read are
    // added to `overwritten`, bytes that land on the tables to `tableHits`.
    void Push(const uint8_t* data, size_t n, uint64_t& overwritten, uint64_t& tableHits);
    // Moves the write address on by `n` bytes without writing them: what those addresses
    // held stays and is read in their place.
    void Skip(size_t n);
    // Takes up to `n` bytes from the read address; returns how many.
    size_t Pop(uint8_t* out, size_t n);

private:
    std::vector<uint8_t> m_ram;
    size_t m_ring = 296 * 1024;
    size_t m_head = 0, m_fill = 0;  // read address in the ring, bytes not yet read
};

}  // namespace lumikit::virt
