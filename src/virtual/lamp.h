// The lamp of the virtual machine: a cold-cathode tube that gives a fifth less light
// when cold, is warm after 8 s lit and cools down again over a minute dark, and
// (as a diagnostic artefact, off by default) flickers with its inverter's ripple.
#pragma once

#include <cstdint>

namespace lumikit::virt {

class Lamp {
public:
    // What the tube is at a moment: how warm, and whether it is lit.
    struct State {
        double warmth = 0;  // 0 cold, 1 warm
        bool lit = false;
    };

    // `flicker`: relative amplitude of the line-to-line ripple; `seed` its phase and noise.
    Lamp(double flicker, uint64_t seed);

    // Brings the tube's temperature to machine time `t` (microseconds), having been lit or
    // dark since the last call.
    void Advance(double t, bool lit);
    // Light of the tube at its last time, as a fraction of a warm tube's.
    double Light() const;
    // The tube at its last time.
    State Now() const { return {m_warmth, m_lit}; }
    // Takes over a tube that was in state `before` `idleMicros` ago and has stayed lit or
    // dark since (no one drove the machine in between); machine time is now `t`.
    void TakeOver(const State& before, double idleMicros, double t);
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
