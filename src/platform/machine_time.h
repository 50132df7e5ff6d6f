// What the machine's own time was spent on: the last connection, the set-up of the last scan, split into the
// calibration and the run to the area, and the pauses the machine made while scanning.
//
// Kept per scanner instance, on the process clock (the virtual machine's clock when a
// virtual scanner is open, so the figures are what the page would take on the real
// machine). A machine that counts its pauses registers a counter; a real scanner does not
// say, so its pauses are unknown.
#pragma once

#include <cstdint>
#include <functional>

namespace lumikit::platform {

struct ScanSetUpTimes {
    uint64_t calibrationMicros = 0;
    uint64_t travelMicros = 0;
};

// The connections (the carriage sent home, the lamp's warm-up): each one adds its time, as
// connecting may take more than one (a second one finds the lamp lit and is quick).
void RecordConnect(uint64_t micros);
uint64_t ConnectMicros();

void RecordScanSetUp(const ScanSetUpTimes& times);
ScanSetUpTimes LastScanSetUp();

// `counter` gives the machine's pauses so far, or a negative number when it cannot say;
// an empty function: no machine counts them.
void SetPauseCounter(std::function<int64_t()> counter);
// The pauses so far, -1 when unknown.
int64_t MachinePauses();

}  // namespace lumikit::platform
