#include "virtual/lamp.h"

#include <algorithm>
#include <cmath>

namespace lumikit::virt {

namespace {

constexpr double kColdLoss = 0.2;         // light missing from a cold tube
constexpr double kWarmUpMicros = 8e6;     // a cold tube lit is warm after this long
constexpr double kCoolDownMicros = 60e6;  // ... and a warm one dark is cold again after this
constexpr double kRippleHz = 120.0;       // the inverter's ripple

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

Lamp::Lamp(double flicker, uint64_t seed)
    : m_flicker(flicker), m_phase(double(Mix(seed) >> 11) * (2 * M_PI / 9007199254740992.0)), m_seed(seed) {}

void Lamp::Advance(double t, bool lit) {
    if (t > m_t) {
        const double dt = t - m_t;
        m_warmth = m_lit ? std::min(1.0, m_warmth + dt / kWarmUpMicros)
                         : std::max(0.0, m_warmth - dt / kCoolDownMicros);
        m_t = t;
    }
    m_lit = lit;
}

void Lamp::TakeOver(const State& before, double idleMicros, double t) {
    m_warmth = std::clamp(before.warmth, 0.0, 1.0);
    m_lit = before.lit;
    m_t = t - std::max(0.0, idleMicros);
    Advance(t, before.lit);
}

// The light comes back quickly at first and settles smoothly on its full value, which
// it reaches once the tube is warm.
double Lamp::Light() const {
    const double d = 1.0 - m_warmth;
    return 1.0 - kColdLoss * d * d * (3.0 - 2.0 * d);
}

double Lamp::Ripple(double t, uint32_t line) const {
    if (m_flicker <= 0) return 1.0;
    // Mostly the inverter's ripple caught at each line's moment, plus a random part.
    const double u =
        double(Mix(m_seed ^ (uint64_t(line) * 0x2545F4914F6CDD1Dull)) >> 11) / 9007199254740992.0;
    const double ripple = 0.7 * std::sin(2 * M_PI * kRippleHz * t * 1e-6 + m_phase) + 0.6 * (u - 0.5);
    return std::max(0.0, 1.0 + m_flicker * ripple);
}

}  // namespace lumikit::virt
