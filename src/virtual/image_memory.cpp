#include "virtual/image_memory.h"

#include <algorithm>
#include <cstring>

namespace lumikit::virt {

// The machine's RAM answers to the low address bits only, so a memory set up larger
// than the machine's wraps round onto data not yet read.
bool ImageMemory::Push(const uint8_t* data, size_t n, size_t wiredBytes, uint64_t& overwritten) {
    if (m_fill + n > wiredBytes) return false;
    const size_t cap = m_ram.size();
    if (m_fill + n > cap) overwritten += std::min(n, m_fill + n - cap);
    size_t tail = (m_head + m_fill) % cap;
    const size_t first = std::min(n, cap - tail);
    std::memcpy(&m_ram[tail], data, first);
    std::memcpy(&m_ram[0], data + first, n - first);
    m_fill += n;
    return true;
}

size_t ImageMemory::Pop(uint8_t* out, size_t n) {
    const size_t cap = m_ram.size();
    n = std::min(n, m_fill);
    const size_t first = std::min(n, cap - m_head);
    std::memcpy(out, &m_ram[m_head], first);
    std::memcpy(out + first, &m_ram[0], n - first);
    m_head = (m_head + n) % cap;
    m_fill -= n;
    return n;
}

}  // namespace lumikit::virt
