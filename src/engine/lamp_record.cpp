// The lamp's lit-since record: a one-line text file of two decimal numbers.
#include "engine/lamp_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/ini_file.h"
#include "platform/module_path.h"
#include "platform/staged_file.h"
#include "platform/state_dir.h"

namespace lumikit::engine {

namespace {

constexpr const char* kFileName = "lamp-lit.txt";
// WriteLampRecord spells the same text with its own print macros; change both together, or the
// reader refuses what the writer stores.
constexpr const char* kFormat = "lumikit lamp lit 1 at %" SCNu64 " for %" SCNu64 "\n";
// Far beyond any warm-up; a larger figure is damage, not a lamp.
constexpr uint64_t kMaxLitMs = uint64_t{1} << 40;

}  // namespace

std::string LampRecordPath() { return platform::StateFilePath(platform::DataFilePath(kFileName)); }

bool ReadLampRecord(const std::string& path, LampLit& out) {
    std::string text;
    if (path.empty() || !platform::ReadIniFile(path.c_str(), text) || text.size() > 128) return false;
    if (text.empty() || text.back() != '\n' || std::memchr(text.data(), '\0', text.size())) return false;
    LampLit lit;
    int end = -1;
    // The final newline is left off because sscanf would let it match any run of white space; %n
    // instead stores where the second number ended.
    const std::string scan = std::string(kFormat, std::strlen(kFormat) - 1) + "%n";
    if (std::sscanf(text.c_str(), scan.c_str(), &lit.atWallMicros, &lit.litMs, &end) != 2) return false;
    // Exactly one character, the newline checked above, may follow the second number.
    if (end < 0 || size_t(end) + 1 != text.size() || lit.litMs > kMaxLitMs) return false;
    out = lit;
    return true;
}

bool WriteLampRecord(const std::string& path, const LampLit& lit) {
    if (path.empty()) return false;
    char line[96];
    // Two 20-digit numbers make 68 characters, within this buffer and the reader's limit of 128.
    std::snprintf(line, sizeof(line), "lumikit lamp lit 1 at %" PRIu64 " for %" PRIu64 "\n", lit.atWallMicros,
                  lit.litMs);
    return platform::ReplaceFileAtomically(path, line);
}

uint32_t WarmUpOwedMs(const LampLit* record, uint64_t nowWallMicros, uint32_t warmUpMs) {
    if (record == nullptr || record->atWallMicros > nowWallMicros) return warmUpMs;
    // Microseconds become milliseconds: 20000 ms lit, read 15 s later, gives 35000, so a 60000 ms
    // warm-up still owes 25000.
    const uint64_t lit = record->litMs + (nowWallMicros - record->atWallMicros) / 1000;
    // The cast cannot truncate, since lit is below the 32-bit warmUpMs here.
    return lit >= warmUpMs ? 0 : warmUpMs - static_cast<uint32_t>(lit);
}

}  // namespace lumikit::engine
