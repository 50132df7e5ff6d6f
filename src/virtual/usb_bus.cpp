/*
 * Splits elapsed bus time into whole microseconds for the clock and a carried fraction, and parses
 * the out stream bytewise, so packets may straddle Feed calls. Writes reach the sink immediately;
 * reads wait until Delivered counts them down.
 */
#include "virtual/usb_bus.h"

#include <cmath>

namespace lumikit::virt {

void BusTime::Spend(double micros) {
    m_carry += micros;
    const uint64_t whole = uint64_t(m_carry);
    m_carry -= double(whole);
    m_clock.Advance(whole);
}

void BusTime::NextFrame() {
    const double now = Now();
    // The small tolerance keeps rounding just past a boundary from costing a whole frame: 2000
    // stays 2000, while 2000.5 waits until 3000.
    const double next = std::ceil(now / kFrameMicros - 1e-9) * kFrameMicros;
    Spend(next - now);
}

void PacketParser::Feed(const uint8_t* data, uint32_t length, Sink& sink) {
    uint32_t i = 0;
    while (i < length) {
        if (m_writeLeft > 0) {
            sink.WriteRegister(m_writeReg, data[i++]);
            if (m_writeInc) ++m_writeReg;
            --m_writeLeft;
            continue;
        }
        m_hdr[m_hdrFill++] = data[i++];
        if (m_hdrFill < 4) continue;
        m_hdrFill = 0;
        const uint8_t op = m_hdr[0];
        const uint32_t count = uint32_t(m_hdr[2] << 8 | m_hdr[3]);
        switch (op) {
            case 0x00:
            case 0x02:
                m_writeReg = m_hdr[1];
                m_writeInc = op == 0x02;
                m_writeLeft = count;
                break;
            case 0x01:
            case 0x03:
                // A zero-length read disarms any earlier one.
                readPending = count > 0;
                readReg = m_hdr[1];
                readInc = op == 0x03;
                readLeft = count;
                break;
            // Only the four header bytes are dropped; the next byte starts a new header.
            default: sink.ProtocolError();
        }
    }
}

void PacketParser::Reset() {
    m_hdrFill = 0;
    m_writeLeft = 0;
    readPending = false;
    readLeft = 0;
}

void PacketParser::Delivered(uint32_t n, bool stepRegister) {
    if (stepRegister) readReg = uint8_t(readReg + n);
    // n must not exceed readLeft, or the unsigned count wraps.
    readLeft -= n;
    if (readLeft == 0) readPending = false;
}

}  // namespace lumikit::virt
