// The data path's host side of a scan: the buffer of raw sensor lines read from the
// chip, the counts of what was read, held and handed out, and the recomposition that
// makes image lines of the raw ones. It reads nothing from the chip itself; the device
// object reads into the free area it offers and reports what arrived.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/recompose.h"
#include "engine/scan_geometry.h"

namespace lumikit::engine {

class ScanBuffer {
public:
    // A chip scan starts: nothing read, held or handed out yet.
    void Restart() { m_nRawLines = m_nBytesRead = m_nLinesDelivered = 0; }
    // True before the first raw byte or output line of a scan.
    bool Fresh() const { return m_nBytesRead == 0 && m_nRawLines == 0 && m_nLinesDelivered == 0; }

    // A buffer big enough for a scan of `layout` (sized from the first request of
    // `lines` output lines); false when it cannot be had. A buffer in use is never
    // replaced.
    bool Ensure(uint32_t lines, const ScanLayout& layout, bool colour);

    // Output lines start afresh with `setup`.
    void StartRecompose(const RecomposeSetup& setup) { m_Recompose.Start(setup); }
    // Makes up to `lines` output lines into `destination` from the raw lines held; with
    // `final` the last raw line stands in for lines past the end. Returns the count.
    uint32_t Recompose(uint8_t* destination, uint32_t lines, bool final) {
        return m_Recompose.Run(m_pBuffer.get(), m_nRawLines, destination, lines, final);
    }
    // Keeps only the raw lines (of `lineBytes` each) that later output lines still need.
    void DropConsumed(uint32_t lineBytes);

    // Where the next raw line goes, and how many whole lines still fit there.
    uint8_t* FreeArea(uint32_t lineBytes) const {
        return m_pBuffer.get() + static_cast<size_t>(m_nRawLines) * lineBytes;
    }
    uint32_t FreeLines(uint32_t lineBytes) const;
    // `bytes` of raw lines arrived in the free area.
    void Arrived(uint32_t bytes, uint32_t lineBytes) {
        m_nRawLines += bytes / lineBytes;
        m_nBytesRead += bytes;
    }
    void Delivered(uint32_t lines) { m_nLinesDelivered += lines; }

    uint8_t* Data() const { return m_pBuffer.get(); }
    uint32_t Bytes() const { return m_nBytes; }
    uint32_t RawLines() const { return m_nRawLines; }
    uint32_t BytesRead() const { return m_nBytesRead; }
    uint32_t LinesDelivered() const { return m_nLinesDelivered; }

private:
    std::unique_ptr<uint8_t[]> m_pBuffer;  // allocated for a scan, freed with the device
    uint32_t m_nBytes = 0;                 // bytes allocated
    uint32_t m_nRawLines = 0;              // raw lines held at the start of the buffer
    uint32_t m_nLinesDelivered = 0;        // output lines handed out in this scan
    uint32_t m_nBytesRead = 0;             // raw bytes read from the chip in this scan
    Recomposer m_Recompose;                // vertical resampling and colour line alignment
};

}  // namespace lumikit::engine
