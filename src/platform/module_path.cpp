#include "platform/module_path.h"

#include <cstdlib>
#include <dlfcn.h>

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
    if (char* real = ::realpath(info.dli_fname, nullptr)) {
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
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string DataFilePath(std::string_view name) {
    std::string dir = DataDirectory();
    if (dir.empty()) return {};
    if (dir.back() != '/') dir += '/';
    return dir + std::string(name);
}

}  // namespace lumikit::platform
