// How far a long step of the engine has come (the lamp's warm-up, the calibration), for
// whoever drives the scanner instance: a scanning application's progress display.
#pragma once

#include <atomic>

namespace lumikit::engine {

using ProgressFn = void (*)(void* user, const char* phase, double fraction);

// The current scanner instance's receiver (platform/instance.h); fn null: none.
void SetProgressReceiver(ProgressFn fn, void* user);

// Tells the receiver, if any, that `phase` ("warm-up", "calibrate", "scan") is
// `fraction` (0 ... 1) done.
void ReportProgress(const char* phase, double fraction);

// The current scanner instance's request to stop (a flag its driver may set from any
// thread); null: nothing can ask. The calibration looks at it between its steps, so a
// cancelled set-up ends without measuring the rest.
void SetCancelFlag(const std::atomic<bool>* flag);
bool CancelRequested();

}  // namespace lumikit::engine
