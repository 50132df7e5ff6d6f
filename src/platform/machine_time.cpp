/*
 * Keeps the timings and the pause counter in one record that every function here reaches through
 * InstanceLocal. Connection times add up, while each scan set-up replaces the one before.
 */
#include "platform/machine_time.h"

#include <utility>

#include "platform/instance.h"

namespace lumikit::platform {

namespace {

struct MachineTime {
    uint64_t connects = 0;
    ScanSetUpTimes lastSetUp;
    std::function<int64_t()> pauses;
};
MachineTime g_machineTime;

}  // namespace

void RecordConnect(uint64_t micros) { InstanceLocal(g_machineTime).connects += micros; }

uint64_t ConnectMicros() { return InstanceLocal(g_machineTime).connects; }

void RecordScanSetUp(const ScanSetUpTimes& times) { InstanceLocal(g_machineTime).lastSetUp = times; }

ScanSetUpTimes LastScanSetUp() { return InstanceLocal(g_machineTime).lastSetUp; }

void SetPauseCounter(std::function<int64_t()> counter) {
    InstanceLocal(g_machineTime).pauses = std::move(counter);
}

int64_t MachinePauses() {
    const std::function<int64_t()>& counter = InstanceLocal(g_machineTime).pauses;
    if (!counter) return -1;
    const int64_t n = counter();
    // Any negative count, say -5, becomes -1, so callers test a single value for unknown.
    return n < 0 ? -1 : n;
}

}  // namespace lumikit::platform
