#include "platform/module_path.h"

#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/syscalls.h"

namespace lumikit::platform {

namespace {

// Any function of this library: dladdr tells which loaded file holds it.
void AddressInThisModule() {}

std::string StripTrailingSlashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

std::string ModuleFilePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&AddressInThisModule), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname)
        return {};
    // The loader may report the name it was given (relative to the start directory).
    if (char* real = sys::Realpath(info.dli_fname, nullptr)) {
        std::string path(real);
        std::free(real);
        return path;
    }
    return info.dli_fname;
}

std::string DataDirectory() {
    const char* env = std::getenv("LUMIKIT_DATA_DIR");
    if (env && *env) return StripTrailingSlashes(env);
    std::string path = ModuleFilePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    // Installed, the library lies in <prefix>/lib or <prefix>/lib/<multiarch> (the tool
    // in <prefix>/bin) and its data in <prefix>/share/lumikit.
    std::string up = dir;
    for (int level = 0; level < 2 && up.size() > 1; ++level) {
        up = up.substr(0, std::max<size_t>(up.rfind('/'), 1));
        const std::string shared = (up == "/" ? std::string() : up) + "/share/lumikit";
        struct stat st {};
        if (sys::Stat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return shared;
    }
    // Elsewhere (a build tree) the data lies beside the library.
    return dir;
}

std::string DataFilePath(std::string_view name) {
    std::string dir = DataDirectory();
    if (dir.empty()) return {};
    if (dir.back() != '/') dir += '/';
    return dir + std::string(name);
}

}  // namespace lumikit::platform
