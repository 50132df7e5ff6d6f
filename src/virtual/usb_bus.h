// The scanner's side of the USB link: the bulk-out stream parsed into the 4-byte-header
// packets of the register protocol, and the time the bus takes. USB full speed carries
// at most 1,216,000 bytes of bulk data per second, 1,216 bytes in each 1 ms frame, and
// a transfer begins with the next frame.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace lumikit::virt {

constexpr double kByteMicros = 1e6 / 1216000.0;
constexpr double kFrameMicros = 1000.0;
constexpr uint32_t kFrameBytes = 1216;
constexpr double kNoDataTimeoutMicros = 4e6;  // a bulk-in gives up after 4 s without data
constexpr double kNoRequestTimeoutMicros = 100e3;

// Machine time on the process clock. It starts at zero when the scanner is plugged, so
// the same commands give the same image whatever the process clock read at that moment
// (large absolute times would round the lamp and carriage sums differently).
class BusTime {
public:
    explicit BusTime(platform::VirtualClock& clock) : m_clock(clock), m_epoch(clock.NowMicros()) {}

    // Microseconds since power-on, with the fraction the clock has not been given yet.
    double Now() const { return double(m_clock.NowMicros() - m_epoch) + m_carry; }
    void Spend(double micros);
    // A transfer waits for the next frame of the bus.
    void NextFrame();

private:
    platform::VirtualClock& m_clock;
    uint64_t m_epoch;
    double m_carry = 0;  // fractional microseconds not yet given to the clock
};

// The out stream, parsed packet by packet across transfers: write packets hand their
// bytes to the register file, read packets arm the next bulk-in.
class PacketParser {
public:
    struct Sink {
        virtual void WriteRegister(uint8_t reg, uint8_t value) = 0;
        virtual void ProtocolError() = 0;  // a packet the chip does not know: dropped

    protected:
        ~Sink() = default;
    };

    void Feed(const uint8_t* data, uint32_t length, Sink& sink);
    // A bus reset: half-parsed packets and armed reads are forgotten.
    void Reset();
    // Bytes of an armed read were delivered; the read register steps if it increments.
    void Delivered(uint32_t n, bool stepRegister);

    bool readPending = false;
    uint8_t readReg = 0;
    bool readInc = false;
    uint32_t readLeft = 0;

private:
    uint8_t m_hdr[4] = {};
    int m_hdrFill = 0;
    uint32_t m_writeLeft = 0;
    uint8_t m_writeReg = 0;
    bool m_writeInc = false;
};

}  // namespace lumikit::virt
