/*
 * Keeps scan lines in a byte ring whose addresses are folded onto a RAM that may be smaller than
 * the ring. Clear empties the ring and sets its size; Push and Skip then move the fill on, and Pop
 * moves the read address after it. The write address is not stored but worked out from those two.
 */
#include "virtual/image_memory.h"

#include <algorithm>
#include <cstring>

namespace lumikit::virt {

void ImageMemory::Clear(size_t wiredBytes) {
    m_ring = wiredBytes > kTableAreaBytes ? wiredBytes - kTableAreaBytes : wiredBytes;
    m_head = m_fill = 0;
}

void ImageMemory::Push(const uint8_t* data, size_t n, uint64_t& overwritten, uint64_t& tableHits) {
    const size_t phys = m_ram.size(), tables = TableBase();
    size_t at = (m_head + m_fill) % m_ring;
    // Bytes beyond the free part of the ring land on lines the host has not read.
    if (m_fill + n > m_ring) overwritten += m_fill + n - m_ring;
    while (n > 0) {
        const size_t p = at % phys;
        // Each copy stops at the ring's end or the RAM's end, whichever comes first, since the two
        // wrap separately.
        const size_t run = std::min({n, m_ring - at, phys - p});
        std::memcpy(&m_ram[p], data, run);
        if (p + run > tables) tableHits += p + run - std::max(p, tables);
        data += run;
        n -= run;
        m_fill += run;
        at = (at + run) % m_ring;
    }
    // A fill of exactly m_ring becomes 0 and reads as empty; in a ring of 1000, 900 unread plus
    // 300 pushed leave 200.
    m_fill %= m_ring;  // the fill counter is as wide as the ring
}

void ImageMemory::Skip(size_t n) { m_fill = (m_fill + n) % m_ring; }

size_t ImageMemory::Pop(uint8_t* out, size_t n) {
    const size_t phys = m_ram.size();
    n = std::min(n, m_fill);
    for (size_t done = 0; done < n;) {
        const size_t p = m_head % phys;
        const size_t run = std::min({n - done, m_ring - m_head, phys - p});
        std::memcpy(out + done, &m_ram[p], run);
        done += run;
        m_head = (m_head + run) % m_ring;
    }
    m_fill -= n;
    return n;
}

}  // namespace lumikit::virt
