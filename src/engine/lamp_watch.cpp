// The lamp's warm-up owed after a dark spell, and the calibration's wait for it.
#include "engine/lamp_watch.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "chip/lm9831_registers.h"
#include "engine/lamp_record.h"
#include "engine/lm9831.h"
#include "engine/progress.h"
#include "platform/clock.h"

namespace lumikit::engine {

using namespace chip;

namespace {

// Ticks wrap after 49 days; differences stay right across the wrap.
uint32_t Since(uint32_t tick, uint32_t from) { return tick - from; }

}  // namespace

void LampWatch::Written(bool lit, uint32_t tick, uint32_t warmUpMs) {
    if (m_bKnown && lit == m_bLit) return;
    if (m_bKnown && lit) {
        // What the lamp lost dark it regains lit in no longer than it was dark (it heats
        // faster than it cools), and never in more than a cold start's warm-up. Warm-up
        // still owed from before the spell adds to it.
        const uint32_t dark = Since(tick, m_nSince);
        const uint64_t owed = uint64_t{m_nOwedMs} + (dark > kShortDarkMs ? dark : 0);
        m_nWarmUntil = tick + static_cast<uint32_t>(std::min<uint64_t>(owed, warmUpMs));
    } else {
        // Going dark before it was steady again: the rest is still owed afterwards.
        m_nOwedMs = m_bKnown ? OwedMs(tick) : 0;
        m_nWarmUntil = tick;
    }
    m_bKnown = true;
    m_bLit = lit;
    m_nSince = tick;
}

uint32_t LampWatch::OwedMs(uint32_t tick) const {
    if (!m_bKnown || !m_bLit) return 0;
    const auto left = static_cast<int32_t>(Since(m_nWarmUntil, tick));
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// ---- the device's side ----

bool CLM9831::LampLitInShadow() const {
    auto lit = [&](int on, int off) { return Shadow16(off) > Shadow16(on); };
    return m_Registers[kRegIllumination] != 0 &&
           (lit(kRegLampAOn, kRegLampAOff) || lit(kRegLampBOn, kRegLampBOff));
}

uint32_t CLM9831::WarmUpMs() const {
    // The warm-up time's sign only says who waits after a cold start; its size is how
    // long this model's lamp needs.
    return static_cast<uint32_t>(std::abs(static_cast<int32_t>(m_Caps.nWarmUpTime))) * 1000u;
}

void CLM9831::NoteLampWrite(int first, int count) {
    if (first > kRegLampBOff + 1 || first + count <= kRegIllumination) return;
    const bool lit = LampLitInShadow();
    const uint32_t tick = platform::CurrentClock().TickCount();
    // The first write is the connection's, which keeps the lamp record itself.
    const bool switched = m_LampWatch.Known() && lit != m_LampWatch.Lit();
    m_LampWatch.Written(lit, tick, WarmUpMs());
    if (!switched) return;
    // A program that ends with the lamp dark leaves no record: the next one that finds
    // the lamp lit cannot know how long it was dark, and waits the full warm-up. Lit
    // again, the record counts what the dark spell still owes.
    const std::string record = LampRecordPath();
    if (!lit) {
        ForgetLampRecord(record);
        return;
    }
    const uint32_t warmUp = WarmUpMs();
    WriteLampRecord(record,
                    {platform::WallClockMicros(), warmUp - std::min(warmUp, m_LampWatch.OwedMs(tick))});
}

void CLM9831::SettleLamp() {
    platform::Clock& clock = platform::CurrentClock();
    const uint32_t owed = m_LampWatch.OwedMs(clock.TickCount());
    if (owed == 0) return;
    LogF("CLM9831::SettleLamp, lamp lit again after a dark spell, waiting %u ms", owed);
    ReportProgress("warm-up", 0.0);
    clock.Sleep(owed);
    ReportProgress("warm-up", 1.0);
}

}  // namespace lumikit::engine
