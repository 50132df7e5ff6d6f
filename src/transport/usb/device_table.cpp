/*
 * Finds the device table on disk and turns its text into entries that are looked up by vendor and
 * product id. LoadDeviceTable collects candidate directories, reads the first file that opens and
 * passes its text to ParseDeviceTable. That cuts the text into lines and fields as views into the
 * caller's buffer, and copies strings only into accepted entries.
 */
#include "transport/usb/device_table.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lumikit::transport::usb {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Takes one to four hex digits after an optional 0x, so the value cannot exceed 0xFFFF and the
// cast loses nothing: "0x1a2B" gives 6699. A bare "0x" keeps its x and is refused; out is written
// only on success.
bool ParseHex16(std::string_view s, uint16_t& out) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty() || s.size() > 4) return false;
    uint32_t value = 0;
    for (char c : s) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    out = static_cast<uint16_t>(value);
    return true;
}

// Splits at tabs, dropping the empty fields that runs of tabs make.
std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const size_t tab = line.find('\t');
        std::string_view field = Trim(line.substr(0, tab));
        if (!field.empty()) fields.push_back(field);
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    return fields;
}

bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// Asks the loader which file holds LoadDeviceTable's code, so the result is the library's
// directory wherever it was installed, or the program's when it is linked in statically. Empty
// when the loader does not know or the path has no slash.
std::string LibraryDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&LoadDeviceTable), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::vector<DeviceTableEntry> ParseDeviceTable(std::string_view text) {
    std::vector<DeviceTableEntry> table;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final newline end is npos, and npos + 1 would wrap to 0 and remove nothing, so
        // the loop would not end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        const std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const auto fields = SplitTabs(trimmed);
        if (fields.size() != 3) continue;
        const size_t colon = fields[0].find(':');
        if (colon == std::string_view::npos) continue;
        DeviceTableEntry entry;
        if (!ParseHex16(Trim(fields[0].substr(0, colon)), entry.vendorId) ||
            !ParseHex16(Trim(fields[0].substr(colon + 1)), entry.productId))
            continue;
        if (FindDeviceEntry(table, entry.vendorId, entry.productId)) continue;
        entry.vendor = fields[1];
        entry.description = fields[2];
        table.push_back(std::move(entry));
    }
    return table;
}

// The pointer leads into the table and is good only until the vector changes or goes away.
const DeviceTableEntry* FindDeviceEntry(const std::vector<DeviceTableEntry>& table, uint16_t vendorId,
                                        uint16_t productId) {
    for (const auto& entry : table)
        if (entry.vendorId == vendorId && entry.productId == productId) return &entry;
    return nullptr;
}

std::vector<DeviceTableEntry> LoadDeviceTable() {
    std::vector<std::string> dirs;
    if (const char* dataDir = std::getenv("LUMIKIT_DATA_DIR"); dataDir && *dataDir)
        dirs.emplace_back(dataDir);
    if (const std::string libDir = LibraryDirectory(); !libDir.empty()) {
        dirs.push_back(libDir);
        dirs.push_back(libDir + "/../share/lumikit");     // <prefix>/lib
        dirs.push_back(libDir + "/../../share/lumikit");  // <prefix>/lib/<multiarch>
    }
    for (const auto& dir : dirs) {
        std::string text;
        // The first file that opens decides, even when no line of it parses; later directories are
        // then not tried.
        if (ReadFile(dir + "/" + kDeviceTableFile, text)) return ParseDeviceTable(text);
    }
    return {};
}

}  // namespace lumikit::transport::usb
