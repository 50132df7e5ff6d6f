#include "platform/clock.h"

#include <chrono>
#include <thread>

#include "platform/instance.h"

namespace lumikit::platform {

uint64_t RealClock::NowMicros() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealClock::SleepMicros(uint64_t micros) {
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

uint64_t WallClockMicros() {
    using namespace std::chrono;
    const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

namespace {
RealClock g_realClock;
// Each scanner instance lives in its own time: a virtual scanner's clock is its own.
struct ClockChoice {
    Clock* clock = nullptr;  // null: the real clock
};
ClockChoice g_processClock;
}  // namespace

Clock& CurrentClock() {
    Clock* clock = InstanceLocal(g_processClock).clock;
    return clock ? *clock : g_realClock;
}

void InstallClock(Clock* clock) { InstanceLocal(g_processClock).clock = clock; }

}  // namespace lumikit::platform
