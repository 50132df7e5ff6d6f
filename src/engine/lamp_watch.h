// How long the lamp must stay lit before a white measurement can be trusted.
//
// A lamp gives less light while it is cooler than its working temperature. The
// calibration switches it off for its black scans; when those take long (a slow host,
// a black reference scanned with the lamps off), the lamp cools, and a white
// measurement taken soon after it is lit again sees less light than the scan that
// follows: every pixel's gain comes out too high and the image too bright. The device
// tells the watch whenever the lamp registers go to the chip; before measuring white
// the calibration waits out what the watch says is still owed.
#pragma once

#include <cstdint>

namespace lumikit::engine {

class LampWatch {
public:
    // A dark spell up to this long costs the lamp nothing measurable (the calibration's
    // own black scans take about half a second on a host that keeps up).
    static constexpr uint32_t kShortDarkMs = 2000;

    // The lamp registers just went to the chip at `tick` (ms), lit or dark. `warmUpMs`:
    // the time a cold lamp needs, the most a dark spell can ever cost.
    void Written(bool lit, uint32_t tick, uint32_t warmUpMs);
    // Milliseconds the lamp must still stay lit before its light holds still (0 when
    // dark: there is nothing to wait for then).
    uint32_t OwedMs(uint32_t tick) const;
    // Whether the lamp has been seen since the connection, and lit when last seen.
    bool Known() const { return m_bKnown; }
    bool Lit() const { return m_bLit; }

private:
    bool m_bKnown = false;  // nothing seen yet: the connection's warm-up covers a cold start
    bool m_bLit = false;
    uint32_t m_nSince = 0;      // tick of the last change
    uint32_t m_nWarmUntil = 0;  // tick from which a lit lamp is steady again
    uint32_t m_nOwedMs = 0;     // warm-up still owed when the lamp last went dark
};

}  // namespace lumikit::engine
