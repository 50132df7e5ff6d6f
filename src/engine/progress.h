// How far a long step of the engine has come (the lamp's warm-up, the calibration), for
// whoever drives the scanner instance: a scanning application's progress display.
#pragma once

namespace lumikit::engine {

using ProgressFn = void (*)(void* user, const char* phase, double fraction);

// The current scanner instance's receiver (platform/instance.h); fn null: none.
void SetProgressReceiver(ProgressFn fn, void* user);

// Tells the receiver, if any, that `phase` ("warm-up", "calibrate", "scan") is
// `fraction` (0 ... 1) done.
void ReportProgress(const char* phase, double fraction);

}  // namespace lumikit::engine
