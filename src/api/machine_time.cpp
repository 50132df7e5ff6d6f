// The C functions of lumikit/machine_time.h over the platform's clock and machine-time
// record.
#include "lumikit/machine_time.h"

#include "platform/clock.h"
#include "platform/machine_time.h"

// Times come from the platform layer in microseconds and leave as seconds, so 2,500,000 becomes
// 2.5; the number of pauses passes through unscaled.
double LK_MachineSeconds(void) {
    return static_cast<double>(lumikit::platform::CurrentClock().NowMicros()) * 1e-6;
}

double LK_ConnectTime(void) { return static_cast<double>(lumikit::platform::ConnectMicros()) * 1e-6; }

// Either pointer may be null, and its figure is then skipped.
void LK_LastScanSetUp(double* pCalibration, double* pTravel) {
    const lumikit::platform::ScanSetUpTimes t = lumikit::platform::LastScanSetUp();
    if (pCalibration != nullptr) *pCalibration = static_cast<double>(t.calibrationMicros) * 1e-6;
    if (pTravel != nullptr) *pTravel = static_cast<double>(t.travelMicros) * 1e-6;
}

long LK_MachinePauses(void) { return static_cast<long>(lumikit::platform::MachinePauses()); }
