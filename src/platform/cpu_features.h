// The processor's vector instruction sets, found once, and the level the image
// operations use. Every operation with a hand-written vector path asks ActiveSimdLevel()
// when it is set up (at Reset) and keeps the kernels it chose, so the level can be lowered
// for a whole process by LUMIKIT_SIMD and for a test by ScopedSimdLevel (around the set-up
// and the conversions), and one machine can run every path it has.
//
// The levels form a ladder; each includes those below it:
//   scalar  plain C++ only
//   sse2    SSE2
//   ssse3   SSE2 and SSSE3 (byte shuffles)
//   avx2    the above and AVX2
//   avx512  the above and AVX-512 F, BW and VBMI (the byte permutes the kernels use)
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace lumikit::platform {

enum class SimdLevel : int { kScalar = 0, kSse2 = 1, kSsse3 = 2, kAvx2 = 3, kAvx512 = 4 };

// The highest level this processor (and build) supports; found once.
SimdLevel DetectedSimdLevel();

// The level the operations use now: LUMIKIT_SIMD or a test's choice, never above
// DetectedSimdLevel().
SimdLevel ActiveSimdLevel();

inline bool SimdAtLeast(SimdLevel level) { return ActiveSimdLevel() >= level; }

// Sets the level for the whole process, clamped to what the processor has; returns the
// level now in force.
SimdLevel SetSimdLevel(SimdLevel level);

// Back to the level LUMIKIT_SIMD selects (or the detected one when it is unset).
void ResetSimdLevel();

// "scalar", "sse2", "ssse3", "avx2", "avx512".
const char* SimdLevelName(SimdLevel level);

// The level a name stands for (exact, lower case); nothing for any other text.
std::optional<SimdLevel> ParseSimdLevel(std::string_view name);

// The level a setting of LUMIKIT_SIMD selects on a processor whose highest level is
// `detected`: a known name, clamped to `detected`; unset, empty or an unknown name
// give `detected` (a mistyped setting must not slow every scan down to the scalar path).
SimdLevel SimdLevelFromSetting(const char* setting, SimdLevel detected);

// Every level from scalar up to DetectedSimdLevel(), lowest first.
std::vector<SimdLevel> SupportedSimdLevels();

// Sets a level for the lifetime of the object and restores the previous one after;
// for tests and benchmarks that compare paths.
class ScopedSimdLevel {
public:
    explicit ScopedSimdLevel(SimdLevel level);
    ~ScopedSimdLevel();
    ScopedSimdLevel(const ScopedSimdLevel&) = delete;
    ScopedSimdLevel& operator=(const ScopedSimdLevel&) = delete;
    // The level in force while the object lives (the asked one, clamped).
    SimdLevel Level() const { return m_level; }

private:
    SimdLevel m_previous;
    SimdLevel m_level;
};

}  // namespace lumikit::platform
