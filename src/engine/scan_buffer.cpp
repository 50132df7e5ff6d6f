#include "engine/scan_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace lumikit::engine {

namespace {

// The buffer is sized from the first request, but never beyond this: a caller asking
// for an absurd block must not make the driver claim gigabytes.
constexpr uint64_t kMaxScanBuffer = 256ull << 20;

}  // namespace

bool ScanBuffer::Ensure(uint32_t lines, const ScanLayout& layout, bool colour) {
    const uint32_t sbpl = layout.nScannedBPL;
    // Raw lines the recomposer may have to hold at once: the colour rows' spread, a
    // step of the vertical resampling and a margin. Below that no line could be made.
    const double spread = colour ? std::fabs(layout.dColorOffset[2] - layout.dColorOffset[0]) : 0;
    const double step = layout.ResampleStep();
    const uint64_t minimum = (static_cast<uint64_t>(std::ceil(spread) + std::ceil(step)) + 32) * sbpl;

    if (m_pBuffer && m_nBytes >= minimum) return true;
    // Only between scans: a buffer in use holds lines the scan still needs.
    if (m_pBuffer && (m_nRawLines != 0 || m_nBytesRead != 0)) return false;

    const uint64_t wanted =
        (uint64_t{std::min(lines, std::max(layout.nDesiredNOL, 1u))} + 30) * (colour ? 3 : 1) * sbpl;
    const uint64_t size = std::max(std::min(wanted, kMaxScanBuffer), minimum);
    if (size > UINT32_MAX) return false;
    m_pBuffer.reset();
    m_nBytes = 0;
    m_pBuffer.reset(new (std::nothrow) uint8_t[size]);
    if (!m_pBuffer) return false;
    m_nBytes = static_cast<uint32_t>(size);
    return true;
}

void ScanBuffer::DropConsumed(uint32_t lineBytes) {
    const uint32_t drop = m_Recompose.Consumable(m_nRawLines);
    if (drop == 0) return;
    uint8_t* buffer = m_pBuffer.get();
    std::memmove(buffer, buffer + static_cast<size_t>(drop) * lineBytes,
                 static_cast<size_t>(m_nRawLines - drop) * lineBytes);
    m_nRawLines -= drop;
    m_Recompose.Drop(drop);
}

uint32_t ScanBuffer::FreeLines(uint32_t lineBytes) const {
    const uint32_t capacity = m_nBytes / lineBytes;
    return capacity > m_nRawLines ? capacity - m_nRawLines : 0;
}

}  // namespace lumikit::engine
