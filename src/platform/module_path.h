// Where the library lives, and so where its settings and data files are.
//
// The data files (the library INI file, model INI files, gamma, black reference and
// RGB correction files) lie in the directory of the lumikit library file itself.
// LUMIKIT_DATA_DIR, when set, names another directory: installed systems keep the
// library in a read-only place and the data elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace lumikit::platform {

// The full path of the file this code was loaded from (the shared library, or the
// program it is linked into); empty when it cannot be found.
std::string ModuleFilePath();

// The data directory without a trailing '/': LUMIKIT_DATA_DIR when set and not empty,
// else the directory of ModuleFilePath(); empty when there is none.
std::string DataDirectory();

// DataDirectory() + "/" + name; empty when there is no data directory.
std::string DataFilePath(std::string_view name);

}  // namespace lumikit::platform
