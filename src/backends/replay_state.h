// The starting point of a replay: the settings and stored state saved beside a
// recording (FILE.state) laid out in a fresh folder, which LUMIKIT_DATA_DIR,
// LUMIKIT_STATE_DIR and LUMIKIT_REGISTRY then name for the rest of the process. The
// folder goes when the process ends. Without a state file the replay runs from this
// machine's settings, said once on stderr.
#pragma once

#include <string>

namespace lumikit::backends {

// False with a reason when the state file exists but cannot be used.
bool StartFromCaptureState(const std::string& captureFile, std::string& error);

}  // namespace lumikit::backends
