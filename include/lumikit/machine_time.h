// The machine's time, for a tool that shows what a scan cost and how long the rest will
// take: the clock the scanner's own waits run on (a virtual scanner's clock while one is
// open, else the real steady clock), the set-up of the last scan by phase, and the
// pauses the machine made.
#pragma once

#include "lumikit/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Seconds on the machine's clock, from an arbitrary start; never goes backwards.
LUMIKIT_API double LK_MachineSeconds(void);
// The connections to the scanner so far (the carriage sent home, the lamp's warm-up), in
// seconds of machine time; 0 before the first.
LUMIKIT_API double LK_ConnectTime(void);
// The last scan set-up: the calibration, and the run of the carriage to the area, in
// seconds of machine time. Both 0 before the first scan.
LUMIKIT_API void LK_LastScanSetUp(double* pCalibration, double* pTravel);
// The pauses the machine has made since it was opened, or -1 when it does not say (a
// real scanner does not count them).
LUMIKIT_API long LK_MachinePauses(void);

#ifdef __cplusplus
}
#endif
