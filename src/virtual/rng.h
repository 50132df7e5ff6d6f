// The machine's random numbers: a small, fast, seedable generator. The sequence depends
// only on the seed and on the order of use, which the register traffic fixes, so every
// run with the same seed gives the same bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace lumikit::virt {

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed = 1) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {
        if (s == 0) s = 1;
    }
    uint64_t Next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    double Uniform() { return (Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Gauss() {
        const double u1 = std::max(Uniform(), 1e-300), u2 = Uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * M_PI * u2);
    }
};

}  // namespace lumikit::virt
