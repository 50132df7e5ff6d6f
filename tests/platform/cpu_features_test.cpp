// The processor level: what LUMIKIT_SIMD selects, clamping to the processor, and the
// scoped override the tests of the vector paths use.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/cpu_features.h"

using lumikit::platform::SimdLevel;

TEST(SimdLevel, SettingSelectsAKnownLevelNeverAboveTheProcessor) {
    struct Case {
        const char* setting;
        // The detected level is passed in, so the outcome does not depend on the machine that runs
        // the test.
        SimdLevel detected, want;
    };
    // A null, empty or unknown setting leaves the detected level. Names must match exactly: "AVX2"
    // and "sse2 " with its trailing blank both count as unknown.
    const Case cases[] = {
        {nullptr, SimdLevel::kAvx2, SimdLevel::kAvx2},      {"", SimdLevel::kAvx2, SimdLevel::kAvx2},
        {"scalar", SimdLevel::kAvx2, SimdLevel::kScalar},   {"sse2", SimdLevel::kAvx512, SimdLevel::kSse2},
        {"ssse3", SimdLevel::kAvx2, SimdLevel::kSsse3},     {"avx2", SimdLevel::kAvx512, SimdLevel::kAvx2},
        {"avx512", SimdLevel::kAvx2, SimdLevel::kAvx2},      // clamped
        {"avx512", SimdLevel::kScalar, SimdLevel::kScalar},  // clamped
        {"avx", SimdLevel::kAvx2, SimdLevel::kAvx2},         // unknown: ignored
        {"AVX2", SimdLevel::kSse2, SimdLevel::kSse2},        // names are lower case
        {"sse2 ", SimdLevel::kAvx2, SimdLevel::kAvx2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lumikit::platform::SimdLevelFromSetting(c.setting, c.detected), c.want)
            << (c.setting ? c.setting : "(unset)") << " on " << lumikit::platform::SimdLevelName(c.detected);
    }
    // Each level this machine supports must survive the way to its name and back.
    for (SimdLevel level : lumikit::platform::SupportedSimdLevels())
        EXPECT_EQ(lumikit::platform::ParseSimdLevel(lumikit::platform::SimdLevelName(level)), level);
}

TEST(SimdLevel, OverridesAreClampedAndRestored) {
    const SimdLevel detected = lumikit::platform::DetectedSimdLevel();
    const SimdLevel before = lumikit::platform::ActiveSimdLevel();
    // The active level may already be lower than the detected one, for instance when LUMIKIT_SIMD
    // is set for the run.
    EXPECT_LE(before, detected);
    EXPECT_EQ(lumikit::platform::SupportedSimdLevels().back(), detected);
    {
        lumikit::platform::ScopedSimdLevel top(SimdLevel::kAvx512);
        EXPECT_EQ(top.Level(), detected) << "a level above the processor's is clamped";
        EXPECT_EQ(lumikit::platform::ActiveSimdLevel(), detected);
        // Overrides nest. They are destroyed in reverse order, scalar first, so the level from
        // before the block must be back afterwards.
        lumikit::platform::ScopedSimdLevel scalar(SimdLevel::kScalar);
        EXPECT_EQ(lumikit::platform::ActiveSimdLevel(), SimdLevel::kScalar);
    }
    EXPECT_EQ(lumikit::platform::ActiveSimdLevel(), before);

    // The environment is read again on a reset.
    const char* old = getenv("LUMIKIT_SIMD");
    // Copied because setenv may invalidate the pointer from getenv. The optional keeps an unset
    // variable apart from an empty one.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("LUMIKIT_SIMD", "scalar", 1);
    lumikit::platform::ResetSimdLevel();
    EXPECT_EQ(lumikit::platform::ActiveSimdLevel(), SimdLevel::kScalar);
    setenv("LUMIKIT_SIMD", "no-such-level", 1);
    lumikit::platform::ResetSimdLevel();
    EXPECT_EQ(lumikit::platform::ActiveSimdLevel(), detected);
    if (saved) {
        setenv("LUMIKIT_SIMD", saved->c_str(), 1);
    } else {
        unsetenv("LUMIKIT_SIMD");
    }
    // Without this last reset the level chosen for "no-such-level" would stay active for later
    // tests in the same process.
    lumikit::platform::ResetSimdLevel();
}
