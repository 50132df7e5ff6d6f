#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace lumikit::platform {

uint64_t RealClock::NowMicros() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealClock::SleepMicros(uint64_t micros) {
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

namespace {
RealClock g_realClock;
Clock* g_currentClock = &g_realClock;
}  // namespace

Clock& CurrentClock() { return *g_currentClock; }

void InstallClock(Clock* clock) { g_currentClock = clock ? clock : &g_realClock; }

}  // namespace lumikit::platform
