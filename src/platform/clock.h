// The millisecond tick count and sleep that every wait of the engine is timed with.
//
// The process has one current clock. It is the real steady clock unless a virtual
// clock has been installed: the virtual scanner installs one so that warm-ups,
// carriage time-outs and polling cost no real time and give the same answers on
// every run. A virtual clock advances only when somebody sleeps on it or spends
// device time on it.
#pragma once

#include <cstdint>

namespace lumikit::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Microseconds since an arbitrary start; never goes backwards.
    virtual uint64_t NowMicros() = 0;
    virtual void SleepMicros(uint64_t micros) = 0;

    // The 32-bit millisecond tick count the engine's waits compare against.
    uint32_t TickCount() { return static_cast<uint32_t>(NowMicros() / 1000); }
    void Sleep(uint32_t ms) { SleepMicros(uint64_t{ms} * 1000); }
};

class RealClock final : public Clock {
public:
    uint64_t NowMicros() override;
    void SleepMicros(uint64_t micros) override;
};

class VirtualClock final : public Clock {
public:
    uint64_t NowMicros() override { return m_now; }
    void SleepMicros(uint64_t micros) override { m_now += micros; }
    // Device time spent by a simulated device; the same as sleeping.
    void Advance(uint64_t micros) { m_now += micros; }

private:
    uint64_t m_now = 0;
};

// The time of day, in microseconds since 1970: the one clock that two processes agree
// on. Setting the system clock moves it, so callers must expect it to jump.
uint64_t WallClockMicros();

// The clock of the process; the real clock unless another one is installed.
Clock& CurrentClock();
// Installs `clock` (not owned) as the clock of the process; nullptr restores the real one.
void InstallClock(Clock* clock);

}  // namespace lumikit::platform
