/*
 * Reads and writes named settings, choosing between the registry and an INI file afresh on every
 * call. Each getter and setter first joins root and section into a key path and asks whether that
 * key exists; the answer alone picks the store, so no state about it is kept between calls.
 * Fractional numbers go through the text getter and are then converted. The one lasting setting
 * here is the engine root, a fixed buffer that callers fetch and pass back in as the root
 * argument.
 */
#include "engine/settings.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "platform/ini_file.h"
#include "platform/module_path.h"
#include "platform/registry.h"

namespace lumikit::engine {

namespace {

using platform::Registry;
using platform::RegType;

char g_engineRoot[kKeyPathSize] = "Software\\Korvane\\Pictaro\\M470\\";

// root + section, the registry key of a section. A path too long for the key path
// buffer names no key, so such a section lives in the INI file.
bool SectionKeyPath(const char* root, const char* section, std::string& path) {
    // No separator is added between the two parts, so a root has to end in its own backslash. A
    // null root leaves the section name alone as the path.
    path = root ? root : "";
    path += section;
    // Strictly less, to leave room for the NUL: 259 characters pass, 260 do not.
    return path.size() < kKeyPathSize;
}

// The registry key of the section when it exists; reads and writes then go there.
bool RegistrySection(const Registry& registry, const char* root, const char* section, std::string& path) {
    return SectionKeyPath(root, section, path) && registry.KeyExists(path);
}

uint32_t CopyCut(const char* text, size_t length, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    // The zero size was turned away above, so size - 1 cannot wrap. With size 80, a text of 100
    // characters is cut to 79 and 79 is returned.
    size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

}  // namespace

int32_t GetSettingInt(const char* root, const char* section, const char* key, int32_t def, const char* ini) {
    if (!section || !key) return def;
    Registry registry;
    std::string path;
    if (!RegistrySection(registry, root, section, path)) return platform::IniGetInt(ini, section, key, def);
    std::optional<platform::RegValue> value = registry.QueryValue(path, key);
    // The cast brings back the sign: -8 is stored as 0xFFFFFFF8 and reads as -8 again.
    if (value && value->type == static_cast<uint32_t>(RegType::Dword))
        return static_cast<int32_t>(value->dword);
    return def;
}

uint32_t GetSettingString(const char* root, const char* section, const char* key, const char* def,
                          char* buffer, uint32_t size, const char* ini) {
    if (!def) def = "";
    if (!section || !key) return CopyCut(def, std::strlen(def), buffer, size);
    Registry registry;
    std::string path;
    if (!RegistrySection(registry, root, section, path))
        return platform::IniGetString(ini, section, key, def, buffer, size);
    std::optional<platform::RegValue> value = registry.QueryValue(path, key);
    // The text with its terminating NUL must fit the buffer, or the query fails and
    // the default applies.
    if (buffer && value && value->type == static_cast<uint32_t>(RegType::Sz) && value->text.size() < size)
        return CopyCut(value->text.data(), value->text.size(), buffer, size);
    // Unlike a stored text, a default that is too long is cut to fit.
    return CopyCut(def, std::strlen(def), buffer, size);
}

void WriteSettingInt(const char* root, const char* section, const char* key, int32_t value, const char* ini) {
    if (!section || !key) return;
    Registry registry;
    std::string path;
    if (RegistrySection(registry, root, section, path)) {
        registry.SetDword(path, key, static_cast<uint32_t>(value));
        return;
    }
    // Enough for the longest value, "-2147483648", which takes 11 characters and the NUL.
    char text[16];
    std::snprintf(text, sizeof text, "%i", value);
    platform::IniWriteString(ini, section, key, text);
}

void WriteSettingString(const char* root, const char* section, const char* key, const char* text,
                        const char* ini) {
    if (!section || !key || !text) return;
    Registry registry;
    std::string path;
    if (RegistrySection(registry, root, section, path)) {
        registry.SetString(path, key, text);
        return;
    }
    platform::IniWriteString(ini, section, key, text);
}

double GetSettingDouble(const char* root, const char* section, const char* key, const char* def,
                        const char* ini) {
    char text[kTextValueSize];
    GetSettingString(root, section, key, def, text, sizeof text, ini);
    // Settings files write "1.5" everywhere; an application's locale must not turn
    // that into 1.
    static locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // The locale object is made on the first call and kept for the life of the process; if that
    // failed, the conversion follows the current locale.
    return cLocale ? ::strtod_l(text, nullptr, cLocale) : std::strtod(text, nullptr);
}

// Hands out the live buffer, so a pointer kept across SetEngineRoot shows the new text.
const char* EngineRoot() { return g_engineRoot; }

bool SetEngineRoot(const char* root) {
    if (!root) return false;
    size_t n = std::strlen(root);
    if (n >= sizeof g_engineRoot) return false;
    // Copies the NUL too, and tolerates a root that points into this same buffer, such as one
    // derived from EngineRoot().
    std::memmove(g_engineRoot, root, n + 1);
    return true;
}

std::string DriverIniPath() { return platform::DataFilePath(kDriverIniName); }

std::string SiblingFilePath(const char* path, const char* fileName) {
    if (!path || !fileName) return {};
    const char* slash = std::strrchr(path, '/');
    if (!slash) return {};
    // The + 1 keeps the slash: "/a/b/x.ini" with "y.ini" gives "/a/b/y.ini".
    return std::string(path, static_cast<size_t>(slash - path + 1)) + fileName;
}

}  // namespace lumikit::engine
