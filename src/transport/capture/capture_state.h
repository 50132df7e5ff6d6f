// The starting point of a recorded run, kept beside the recording as FILE.state: the
// settings files the engine reads (each as the run would read it: the state folder's
// copy where there is one, else the shipped file), the files the run had stored there
// before (calibration results, the black reference, the gamma file) and the registry
// database. A replay lays these out in a folder of its own and runs from there, so a
// recording made on a user's machine replays on any other.
//
// Format: a first line "lumikit-capture-state 1"; lines "# ..." and "info KEY VALUE"
// for people; then for each file a line "file NAME SIZE" followed by SIZE bytes and a
// newline ("registry SIZE" the same for the registry database); "end" last. Names
// are plain file names, never paths.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumikit::transport::capture {

struct CaptureState {
    std::vector<std::pair<std::string, std::string>> info;  // shown, not used by a replay
    std::map<std::string, std::string> files;               // name -> contents
    bool hasRegistry = false;
    std::string registry;  // the database file's bytes
};

// The state this process would start from now: the data folder's files, the state
// folder's, and the registry of LUMIKIT_REGISTRY (or the default path).
CaptureState CollectCaptureState();

std::string FormatCaptureState(const CaptureState& state);

// False, with a reason, for a file that is not a state file of this format (names
// with a '/' or "..", sizes beyond the file, a missing "end").
bool ParseCaptureState(const std::string& text, CaptureState& state, std::string& error);

// The sidecar's name for a recording.
inline std::string StateFileName(const std::string& captureFile) { return captureFile + ".state"; }

}  // namespace lumikit::transport::capture
