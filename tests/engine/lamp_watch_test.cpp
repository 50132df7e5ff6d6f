// The warm-up a lamp is owed after a dark spell, before white can be measured again.
#include <gtest/gtest.h>

#include <vector>

#include "engine/lamp_watch.h"

namespace lumikit::engine {
namespace {

// One write of the lamp. Ticks are 32-bit milliseconds that wrap, so only the difference between
// two of them has a meaning.
struct Change {
    bool lit;
    uint32_t tick;
};

struct Case {
    const char* what;
    uint32_t warmUpMs;
    std::vector<Change> changes;
    uint32_t at;    // tick of the question
    uint32_t owed;  // ms still to wait then
};

// A dark spell longer than a moment owes as much warm-up as it lasted, up to the full warm-up, and
// lit time pays it off. Dark for 90 s owes 15000 ms, gone at tick 91000 + 15000 = 106000.
TEST(LampWatch, WarmUpOwedAfterADarkSpell) {
    // 4096 ticks short of the wrap: the lamp goes dark before it and is relit after it, yet the
    // difference is still 8000.
    const uint32_t wrap = 0xFFFFF000u;  // ticks about to wrap round
    const Case cases[] = {
        {"first seen lit: the connection's warm-up covers it", 15000, {{true, 100}}, 100, 0},
        {"a calibration's short black scan", 15000, {{true, 0}, {false, 1000}, {true, 1500}}, 1500, 0},
        {"dark a little longer than a moment", 15000, {{true, 0}, {false, 1000}, {true, 6000}}, 6000, 5000},
        {"the same, two seconds later", 15000, {{true, 0}, {false, 1000}, {true, 6000}}, 8000, 3000},
        {"cold: never more than the warm-up", 15000, {{true, 0}, {false, 1000}, {true, 91000}}, 91000, 15000},
        {"warm again", 15000, {{true, 0}, {false, 1000}, {true, 91000}}, 106000, 0},
        {"nothing to wait for while dark", 15000, {{true, 0}, {false, 1000}}, 60000, 0},
        {"what was owed stays owed across a short spell",
         15000,
         {{true, 0}, {false, 1000}, {true, 11000}, {false, 14000}, {true, 14500}},
         14500,
         7000},
        {"a lamp that needs no warm-up", 0, {{true, 0}, {false, 1000}, {true, 91000}}, 91000, 0},
        {"a write that changes nothing",
         15000,
         {{true, 0}, {false, 1000}, {true, 6000}, {true, 7000}},
         7000,
         4000},
        {"ticks wrapping round",
         15000,
         {{true, wrap}, {false, wrap + 1000}, {true, wrap + 9000}},
         wrap + 9000,
         8000},
    };
    for (const Case& c : cases) {
        LampWatch watch;
        // The watch carries debt between writes: 10000 owed at 11000, less 3000 lit, leaves 7000,
        // which 500 ms of darkness does not change.
        for (const Change& ch : c.changes) watch.Written(ch.lit, ch.tick, c.warmUpMs);
        EXPECT_EQ(watch.OwedMs(c.at), c.owed) << c.what;
    }
}

}  // namespace
}  // namespace lumikit::engine
