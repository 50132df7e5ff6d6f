// The layered settings store of the scanner engine.
//
// A setting lives under a section and a key. The registry layer holds one key per
// section (root + section); when that key exists, the section is read and written
// there only, whatever the INI file says. Sections without a registry key come from
// (and are written to) the INI file. Integers are DWORD values in the registry and
// decimal text in the INI file; texts are SZ values. A value of the wrong type reads
// as the default, without falling back to the INI file. The store never creates a
// section's registry key.
#pragma once

#include <cstdint>
#include <string>

namespace lumikit::engine {

// The registry root of the scanner before the model is known.
inline constexpr char kBaseRoot[] = "Software\\Korvane\\Pictaro\\M470\\";
// The library INI file beside the library.
inline constexpr char kDriverIniName[] = "qzdrv.ini";
// Capacity of the registry key path (root + section) including its NUL.
inline constexpr size_t kKeyPathSize = 260;
// Buffer used for settings read as text (decimal numbers, mode names).
inline constexpr size_t kTextValueSize = 80;

int32_t GetSettingInt(const char* root, const char* section, const char* key, int32_t def, const char* ini);

// Copies the text (at most size - 1 characters, NUL-terminated) into `buffer` and
// returns its length; `def` when the setting is absent or not a text.
uint32_t GetSettingString(const char* root, const char* section, const char* key, const char* def,
                          char* buffer, uint32_t size, const char* ini);

// Failures to write are ignored, as the engine has nothing better to do about them.
void WriteSettingInt(const char* root, const char* section, const char* key, int32_t value, const char* ini);
void WriteSettingString(const char* root, const char* section, const char* key, const char* text,
                        const char* ini);

// A decimal number (speed, length): read as text into an 80-byte buffer, `def` being
// a text such as "1.0", and converted like strtod in the C locale (the leading
// number; 0 when there is none), whatever locale the application has set.
double GetSettingDouble(const char* root, const char* section, const char* key, const char* def,
                        const char* ini);

// The process-wide registry root of the engine: the base root until a connection
// switches it to the model's subtree; it is not reset at disconnection.
const char* EngineRoot();
// Texts that do not fit the key path buffer are refused (false, root unchanged).
bool SetEngineRoot(const char* root);

// The full path of the library INI file, of any length ("" when the library has no
// directory). Paths are held whole inside the library; only an exported record with a
// fixed-size field refuses a longer one, and says so.
std::string DriverIniPath();

// The file `fileName` in the directory of the file `path`: everything of `path` up to
// and including its last '/', then `fileName`; empty when `path` has no '/'.
std::string SiblingFilePath(const char* path, const char* fileName);

}  // namespace lumikit::engine
