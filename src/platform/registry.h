// The per-machine registry of the settings store, kept in a SQLite database.
//
// It holds keys (full paths such as "Software\Korvane\Pictaro\M470\Calibration") and,
// under each key, named values of type DWORD or SZ. Key paths and value names compare
// without regard to ASCII case; a key path is otherwise an opaque string (trailing
// backslashes are ignored). As in a registry hive, creating a key also creates the
// keys above it, so a key exists as soon as anything below it was created.
//
// The database file is LUMIKIT_REGISTRY, else /var/lib/lumikit/registry.db, looked up
// at every use. A missing file is an empty registry; lookups open the file read-only
// and never create it. A file that is not a readable registry is treated as an empty
// one and reported once through the message sink. Every write is one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumikit::platform {

enum class RegType : uint32_t { Sz = 1, Dword = 4 };

struct RegValue {
    std::string name;
    uint32_t type = 0;   // a RegType; other numbers are kept but never match
    uint32_t dword = 0;  // the value when type is Dword
    std::string text;    // the text when type is Sz (no terminating NUL)
};

class Registry {
public:
    // The registry of the process: LUMIKIT_REGISTRY or the default path, read now.
    Registry();
    explicit Registry(std::string path) : m_path(std::move(path)) {}

    static std::string DefaultPath();
    const std::string& Path() const { return m_path; }

    bool KeyExists(std::string_view key) const;
    std::optional<RegValue> QueryValue(std::string_view key, std::string_view name) const;
    // Every key below `key` (full paths), or every key when `key` is empty; sorted.
    std::vector<std::string> ListKeys(std::string_view key = {}) const;
    std::vector<RegValue> ListValues(std::string_view key) const;

    // Each write is one transaction; false when it failed (the file is then unchanged).
    bool CreateKey(std::string_view key);
    // Create-or-open the key, then set the value.
    bool SetDword(std::string_view key, std::string_view name, uint32_t value);
    bool SetString(std::string_view key, std::string_view name, std::string_view text);
    bool DeleteValue(std::string_view key, std::string_view name);
    // Removes the key with every key below it and all their values.
    bool DeleteKey(std::string_view key);

private:
    bool SetValue(std::string_view key, const RegValue& value);

    std::string m_path;
};

}  // namespace lumikit::platform
