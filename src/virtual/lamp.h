// The lamp of the virtual machine: a cold-cathode tube that gives a fifth less light
// when cold, is warm after 8 s lit and cools down again over a minute dark, and
// (as a diagnostic artefact, off by default) flickers with its inverter's ripple.
#pragma once

#include <cstdint>

namespace lumikit::virt {

class Lamp {
public:
    // `flicker`: relative amplitude of the line-to-line ripple; `seed` its phase and noise.
    Lamp(double flicker, uint64_t seed);

    // Brings the tube's temperature to machine time `t` (microseconds), having been lit or
    // dark since the last call.
    void Advance(double t, bool lit);
    // Light of the tube at its last time, as a fraction of a warm tube's.
    double Light() const;
    // The ripple's factor for the line exposed at time `t`.
    double Ripple(double t, uint32_t line) const;

private:
    double m_t = 0;
    double m_warmth = 0;  // 0 cold, 1 warm
    bool m_lit = false;
    double m_flicker;
    double m_phase;
    uint64_t m_seed;
};

}  // namespace lumikit::virt
