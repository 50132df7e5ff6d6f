// Feeds arbitrary bytes to the INI parser: lookups, edits and integer parsing must
// never crash, and a value that was set must read back.
//
// Input: the INI text, then (each after a 0x01 byte, all optional) a section name, a
// key name and a value to set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_file.h"

using lumikit::platform::IniText;
using lumikit::platform::ParseProfileInt;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (;;) {
        size_t sep = input.find('\x01');
        parts.push_back(input.substr(0, sep));
        if (sep == std::string_view::npos || parts.size() == 4) break;
        input.remove_prefix(sep + 1);
    }
    std::string_view section = parts.size() > 1 ? parts[1] : "Scanner Info";
    std::string_view key = parts.size() > 2 ? parts[2] : "Optical_Res";
    std::string_view value = parts.size() > 3 ? parts[3] : "-600";

    IniText ini{std::string(parts[0])};
    for (const char* s : {"LM9831", "File settings", "Calibration"})
        if (auto v = ini.Find(s, "LM9831")) ParseProfileInt(*v);
    if (auto v = ini.Find(section, key)) ParseProfileInt(*v);
    ParseProfileInt(parts[0]);

    if (ini.Set(section, key, value)) {
        // Reads trim blanks and one pair of enclosing quotes; other values come back as set.
        bool plain = value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back()) &&
                                       value.front() != '"' && value.front() != '\'');
        auto back = ini.Find(section, key);
        if (!back || (plain && *back != value)) std::abort();
    }
    return 0;
}
