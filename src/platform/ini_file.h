// Profile (INI) files: the lower layer of the settings store.
//
// The rules are those of the classic profile functions the scanner's settings were
// written for: "[section]" lines and "key=value" lines, section and key names compared
// without regard to ASCII case, values trimmed of blanks (and of one pair of enclosing
// quotes), the first match winning when a section or key appears twice. Lines may be
// of any length, end in LF or CRLF, and the last one needs no newline; lines that are
// neither sections nor keys (comments, junk) are kept but never match.
//
// A write changes only the value of the key (or adds the key or section) and keeps
// every other byte of the file. The file is replaced atomically (platform/staged_file.h):
// a crash leaves either the old or the new file, never a mix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumikit::platform {

// A line of an INI text that is not blank nor a comment, as a person wrote it: for
// files whose mistakes are shown by line number.
struct IniLine {
    enum class Kind { Section, Key, Other };  // Other: neither "[name]" nor "key = value"
    Kind kind = Kind::Other;
    int number = 0;     // from 1
    std::string name;   // the section's or key's name, trimmed
    std::string value;  // a key's value, as Find gives it
};

// An INI text in memory. Parsing never fails: whatever the bytes, lookups answer.
class IniText {
public:
    IniText() = default;
    explicit IniText(std::string text) : m_text(std::move(text)) {}

    // The value of `key` in `section`, trimmed; nullopt when either is absent.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;

    // Sets `key` in `section` to `value`: the existing line's value is replaced, or
    // the key is added at the end of the section, or the section is added at the end.
    // Refuses (false, text unchanged) names and values that would change the file's
    // structure: line breaks or NULs anywhere, ']' in a section name, '=' in a key,
    // empty names, names with outer blanks, keys starting with '[', ';' or '#'.
    bool Set(std::string_view section, std::string_view key, std::string_view value);

    // The sections, keys and other lines that are not blank nor comments, in order.
    std::vector<IniLine> Lines() const;

    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

// The integer of a profile value: an optional minus sign and the leading decimal
// digits; 0 when there are none. Values beyond 32 bits are clamped.
int32_t ParseProfileInt(std::string_view value);

// Reads a whole INI file. False when it is missing, not a regular file or unreadable.
bool ReadIniFile(const char* path, std::string& text);

// [section] key as an integer; `def` when the file, section or key is absent or the
// value is empty.
int32_t IniGetInt(const char* path, std::string_view section, std::string_view key, int32_t def);

// [section] key as text into `buffer`, cut to size - 1 characters and NUL-terminated;
// `def` (null counts as "") when absent. Returns the number of characters stored.
uint32_t IniGetString(const char* path, std::string_view section, std::string_view key, const char* def,
                      char* buffer, uint32_t size);

// Writes [section] key = value, creating the file, section or key as needed. False
// when the write was refused or failed; the old file is then untouched.
bool IniWriteString(const char* path, std::string_view section, std::string_view key, std::string_view value);

}  // namespace lumikit::platform
