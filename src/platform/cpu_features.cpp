#include "platform/cpu_features.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>

namespace lumikit::platform {

namespace {

constexpr SimdLevel kLevels[] = {SimdLevel::kScalar, SimdLevel::kSse2, SimdLevel::kSsse3, SimdLevel::kAvx2,
                                 SimdLevel::kAvx512};
constexpr const char* kNames[] = {"scalar", "sse2", "ssse3", "avx2", "avx512"};

// -1 until the first use reads LUMIKIT_SIMD.
std::atomic<int> g_active{-1};

SimdLevel Detect() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // A rung counts only when every rung below it is there too.
    if (!__builtin_cpu_supports("sse2")) return SimdLevel::kScalar;
    if (!__builtin_cpu_supports("ssse3")) return SimdLevel::kSse2;
    if (!__builtin_cpu_supports("avx2")) return SimdLevel::kSsse3;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vbmi"))
        return SimdLevel::kAvx2;
    return SimdLevel::kAvx512;
#else
    return SimdLevel::kScalar;
#endif
}

SimdLevel FromEnvironment() { return SimdLevelFromSetting(std::getenv("LUMIKIT_SIMD"), DetectedSimdLevel()); }

}  // namespace

SimdLevel DetectedSimdLevel() {
    static const SimdLevel detected = Detect();
    return detected;
}

SimdLevel ActiveSimdLevel() {
    const int level = g_active.load(std::memory_order_relaxed);
    if (level >= 0) return static_cast<SimdLevel>(level);
    // First use: a level set meanwhile by another thread wins over the environment.
    int expected = -1;
    g_active.compare_exchange_strong(expected, static_cast<int>(FromEnvironment()),
                                     std::memory_order_relaxed);
    return static_cast<SimdLevel>(g_active.load(std::memory_order_relaxed));
}

SimdLevel SetSimdLevel(SimdLevel level) {
    const SimdLevel clamped = std::clamp(level, SimdLevel::kScalar, DetectedSimdLevel());
    g_active.store(static_cast<int>(clamped), std::memory_order_relaxed);
    return clamped;
}

void ResetSimdLevel() { g_active.store(static_cast<int>(FromEnvironment()), std::memory_order_relaxed); }

const char* SimdLevelName(SimdLevel level) {
    const int i = static_cast<int>(level);
    return i >= 0 && i < static_cast<int>(std::size(kNames)) ? kNames[i] : "unknown";
}

std::optional<SimdLevel> ParseSimdLevel(std::string_view name) {
    for (SimdLevel level : kLevels) {
        if (name == SimdLevelName(level)) return level;
    }
    return std::nullopt;
}

SimdLevel SimdLevelFromSetting(const char* setting, SimdLevel detected) {
    if (setting == nullptr) return detected;
    const std::optional<SimdLevel> asked = ParseSimdLevel(setting);
    // An unknown name is ignored rather than taken as "scalar": the setting is a test and
    // diagnosis aid, and a typing error in it must not cost every scan its speed.
    if (!asked) return detected;
    return std::min(*asked, detected);
}

std::vector<SimdLevel> SupportedSimdLevels() {
    std::vector<SimdLevel> levels;
    for (SimdLevel level : kLevels) {
        if (level <= DetectedSimdLevel()) levels.push_back(level);
    }
    return levels;
}

ScopedSimdLevel::ScopedSimdLevel(SimdLevel level)
    : m_previous(ActiveSimdLevel()), m_level(SetSimdLevel(level)) {}

ScopedSimdLevel::~ScopedSimdLevel() { SetSimdLevel(m_previous); }

}  // namespace lumikit::platform
