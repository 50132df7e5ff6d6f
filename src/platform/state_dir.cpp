/*
 * Redirects files lying directly in the data folder to copies in a writable state folder, and
 * passes other paths through unchanged. The state folder is worked out from the environment and
 * the instance name at each call, so a change to either takes effect at the next one. Nothing
 * records that a copy was made: StateWritePath creates it, and StateReadPath finds it by its
 * existence on disk.
 */
#include "platform/state_dir.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/ini_file.h"
#include "platform/instance.h"
#include "platform/staged_file.h"
#include "platform/syscalls.h"
#include "platform/module_path.h"

namespace lumikit::platform {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string WithoutTrailingSlashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Creates the folder and the missing folders above it, for this user only.
bool MakeFolders(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st {};
    // Ends the recursion at the nearest existing ancestor; something there that is not a folder
    // makes the whole call fail.
    if (sys::Stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(dir.substr(0, slash))) return false;
    // With only "/a" present, "/a/b/c" makes "/a/b" first, then "/a/b/c". EEXIST counts as success
    // because another process may create the folder between the check and this call.
    return sys::Mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// The name of `path` when it lies directly in the data folder; empty otherwise.
std::string DataFileName(const std::string& path) {
    const std::string data = DataDirectory();
    // With data folder "/d", "/d/x.ini" yields "x.ini", while "/dx/x.ini" fails the '/' test and
    // "/d/sub/x.ini" is turned down below. The length test comes first, so the index stays inside
    // the string.
    if (data.empty() || path.size() <= data.size() + 1 || path.compare(0, data.size(), data) != 0 ||
        path[data.size()] != '/')
        return {};
    std::string name = path.substr(data.size() + 1);
    return name.find('/') == std::string::npos ? name : std::string();
}

}  // namespace

namespace {
// The folder of one scanner's own state inside the state folder; empty for the default
// scanner, whose files lie in the state folder itself.
struct InstanceStateName {
    std::string name;
};
InstanceStateName g_processStateName;

std::string BaseStateDirectory();
}  // namespace

void SetInstanceStateName(const std::string& name) { InstanceLocal(g_processStateName).name = name; }

std::string StateDirectory() {
    const std::string& name = InstanceLocal(g_processStateName).name;
    return name.empty() ? BaseStateDirectory() : BaseStateDirectory() + "/devices/" + name;
}

namespace {
std::string BaseStateDirectory() {
    std::string dir = Env("LUMIKIT_STATE_DIR");
    if (!dir.empty()) return WithoutTrailingSlashes(dir);
    dir = Env("LUMIKIT_DATA_DIR");
    // A data folder without write permission falls through to the user's folders.
    if (!dir.empty() && sys::Access(dir.c_str(), W_OK) == 0) return WithoutTrailingSlashes(dir);
    dir = Env("XDG_STATE_HOME");
    // A relative value is ignored, as it would depend on the current folder.
    if (!dir.empty() && dir[0] == '/') return WithoutTrailingSlashes(dir) + "/lumikit";
    dir = Env("HOME");
    // These two values are treated as having no home.
    if (!dir.empty() && dir != "/" && dir != "/nonexistent")
        return WithoutTrailingSlashes(dir) + "/.local/state/lumikit";
    return "/var/lib/lumikit";
}
}  // namespace

std::string StateReadPath(const std::string& path) {
    const std::string name = DataFileName(path);
    if (name.empty()) return path;
    const std::string copy = StateDirectory() + "/" + name;
    struct stat st {};
    // The two paths are equal when the state folder is the data folder itself.
    return copy != path && sys::Stat(copy.c_str(), &st) == 0 ? copy : path;
}

std::string StateWritePath(const std::string& path) {
    const std::string name = DataFileName(path);
    if (name.empty()) return path;
    const std::string dir = StateDirectory();
    const std::string copy = dir + "/" + name;
    if (copy == path) return path;
    struct stat st {};
    // An existing copy is never refreshed from the shipped file, which would undo what was written
    // to it.
    if (sys::Stat(copy.c_str(), &st) == 0) return copy;
    if (!MakeFolders(dir)) return {};
    std::string shipped;
    // When no shipped file can be read, the path is still returned with no file behind it, and the
    // caller's write creates it.
    if (ReadIniFile(path.c_str(), shipped) && !ReplaceFileAtomically(copy, shipped)) return {};
    return copy;
}

std::string StateFilePath(const std::string& path) {
    const std::string current = StateReadPath(path);
    struct stat st {};
    // StateReadPath has already chosen between copy and shipped file, so one check covers both.
    // Unlike StateWritePath, nothing is copied from here on.
    if (current.empty() || sys::Stat(current.c_str(), &st) == 0) return current;
    const std::string name = DataFileName(path);
    if (name.empty()) return path;
    const std::string dir = StateDirectory();
    return MakeFolders(dir) ? dir + "/" + name : path;
}

}  // namespace lumikit::platform
