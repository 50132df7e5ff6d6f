// Where the library lives, and so where its settings and data files are.
//
// The shipped data files (the library INI file, model INI files, gamma and RGB
// correction files) lie in <prefix>/share/lumikit when the library is installed in
// <prefix>/lib (or lib/<multiarch>), else beside the library file itself (a build tree).
// LUMIKIT_DATA_DIR, when set, names another directory. What the system writes goes to
// the state folder (platform/state_dir.h).
#pragma once

#include <string>
#include <string_view>

namespace lumikit::platform {

// The full path of the file this code was loaded from (the shared library, or the
// program it is linked into); empty when it cannot be found.
std::string ModuleFilePath();

// The data directory without a trailing '/': LUMIKIT_DATA_DIR when set and not empty,
// else <prefix>/share/lumikit one or two levels above the directory of ModuleFilePath()
// when that exists, else that directory; empty when there is none.
std::string DataDirectory();

// DataDirectory() + "/" + name; empty when there is no data directory.
std::string DataFilePath(std::string_view name);

}  // namespace lumikit::platform
