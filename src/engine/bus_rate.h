// What the bus between this host and the scanner carries, as a measurement finds it:
// the bytes a second on the wire and the time every read costs on top of its bytes
// (the host's turn-around between two transfers, the frame a transfer waits for). A
// scan reads its lines in chunks, so the rate it gets depends on the chunk: the same
// bus gives large reads more bytes a second than small ones.
#pragma once

#include <cstdint>

namespace lumikit::engine {

struct BusRate {
    double dBytesPerSec = 0;  // on the wire, once a read is under way
    double dPerReadSec = 0;   // what each read costs besides its bytes

    bool Valid() const { return dBytesPerSec > 0 && dPerReadSec >= 0; }
    // Bytes per second of back-to-back reads of `chunk` bytes each; 0 when not valid.
    double RateFor(uint32_t chunk) const {
        if (!Valid() || chunk == 0) return 0;
        return chunk / (dPerReadSec + chunk / dBytesPerSec);
    }
};

// The rate from the mean time of reads of two sizes (seconds per read). Not valid when
// the larger reads were not slower: the times say nothing about the wire.
inline BusRate FitBusRate(uint32_t smallBytes, double smallSec, uint32_t largeBytes, double largeSec) {
    BusRate r;
    if (largeBytes <= smallBytes || !(largeSec > smallSec) || !(smallSec >= 0)) return r;
    r.dBytesPerSec = (largeBytes - smallBytes) / (largeSec - smallSec);
    const double perRead = smallSec - smallBytes / r.dBytesPerSec;
    r.dPerReadSec = perRead > 0 ? perRead : 0;  // a clock too coarse to see it
    return r;
}

}  // namespace lumikit::engine
