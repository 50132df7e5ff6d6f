// The state folder: where the system writes what it learns (calibration results, the
// black reference, settings written back), apart from the shipped data, which an
// installed system keeps read-only.
//
// The folder is LUMIKIT_STATE_DIR when set. Otherwise, when LUMIKIT_DATA_DIR names a
// folder this user may write, that folder itself (a developer's or a test's own copy
// of the settings, written in place as before). Otherwise the user's XDG state folder
// ($XDG_STATE_HOME/lumikit, else ~/.local/state/lumikit), and /var/lib/lumikit for a
// process without a home (a system service).
//
// A shipped file is read until the first write; the write copies it into the state
// folder atomically and changes the copy; reads then prefer the copy.
#pragma once

#include <string>

namespace lumikit::platform {

// The state folder without a trailing '/'. A scanner instance other than the default
// one keeps its state apart, in devices/<name> below it (SetInstanceStateName).
std::string StateDirectory();

// Names the current scanner instance's own state folder (a file name: no '/').
void SetInstanceStateName(const std::string& name);

// The file to read for `path`: its copy in the state folder when `path` lies in the
// data folder and a copy exists, else `path`.
std::string StateReadPath(const std::string& path);

// The file to write for `path`: for a file of the data folder, its copy in the state
// folder, made first (folder created, shipped file copied in atomically) when missing;
// other paths are written where they are. Empty when the copy cannot be made.
std::string StateWritePath(const std::string& path);

// For a file of the data folder that is read and written whole (not a settings file):
// the file as shipped, or its copy, when either exists; else its place in the state
// folder, which is created. `path` itself when that cannot be made or is not a data file.
std::string StateFilePath(const std::string& path);

}  // namespace lumikit::platform
