// The registry file is outside input: any bytes under its name must read as some set of
// keys and values, or as an empty registry, and every lookup the engine makes must
// answer (with the built-in default when the value is absent or of another type).
//
// Two kinds of input:
// - one that starts as a SQLite database ("SQLite format 3") is the registry file
//   itself, bytes and all;
// - any other is a list of up to four rows, one per line, "section<TAB>name<TAB>T<data>" with T
//   the stored kind of the data ('i' integer, 'r' real, 'b' blob, 'n' null, else text)
//   and an optional "<TAB>type" number (default: 4 for integers, else 1). The rows
//   replace the contents of one database on a memory file system, opened once, in a
//   transaction of their own; then every row is looked up as the engine looks up its
//   settings. This reaches what the engine does with odd values far faster than
//   whole files do.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings.h"
#include "platform/registry.h"
#include "scratch_file.h"

namespace {

using namespace lumikit;

constexpr const char* kRoot = "Software\\Korvane\\Pictaro\\M470\\";
constexpr const char* kNoIni = "/nonexistent/qzdrv.ini";

// The database the row inputs fill: a second file beside the scratch file.
struct RowDatabase {
    std::string path = fuzzing::ScratchPath() + ".db";
    sqlite3* db = nullptr;
    sqlite3_stmt* key = nullptr;
    sqlite3_stmt* value = nullptr;

    RowDatabase() {
        // The product's own write makes the file with its schema.
        if (!platform::Registry(path).CreateKey("Software")) std::abort();
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO reg_keys(path) VALUES(?1)", -1, &key, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(
                db, "INSERT OR REPLACE INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)", -1,
                &value, nullptr) != SQLITE_OK)
            std::abort();
        std::atexit([] {
            std::remove(Get().path.c_str());
            std::remove((Get().path + "-journal").c_str());
        });
    }
    static RowDatabase& Get() {
        static RowDatabase* it = new RowDatabase;  // used by the exit handler
        return *it;
    }
};

struct Row {
    std::string section, name, data;
    char kind = 't';
    int64_t type = -1;
};

std::vector<std::string_view> Split(std::string_view text, char sep, size_t most) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = text.find(sep);
        if (at == std::string_view::npos || parts.size() + 1 == most) {
            parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
}

std::vector<Row> ParseRows(std::string_view text) {
    std::vector<Row> rows;
    for (std::string_view line : Split(text, '\n', 4)) {
        const auto f = Split(line, '\t', 4);
        if (f.size() < 3) continue;
        Row r{std::string(f[0]), std::string(f[1]), {}};
        if (!f[2].empty()) {
            r.kind = f[2][0];
            r.data = std::string(f[2].substr(1));
        }
        r.type = f.size() > 3 ? std::strtoll(std::string(f[3]).c_str(), nullptr, 0) : (r.kind == 'i' ? 4 : 1);
        rows.push_back(std::move(r));
    }
    return rows;
}

void Bind(sqlite3_stmt* s, const Row& r) {
    switch (r.kind) {
        case 'i': sqlite3_bind_int64(s, 4, std::strtoll(r.data.c_str(), nullptr, 0)); break;
        case 'r': sqlite3_bind_double(s, 4, std::strtod(r.data.c_str(), nullptr)); break;
        case 'b': sqlite3_bind_blob(s, 4, r.data.data(), int(r.data.size()), SQLITE_TRANSIENT); break;
        case 'n': sqlite3_bind_null(s, 4); break;
        default: sqlite3_bind_text(s, 4, r.data.data(), int(r.data.size()), SQLITE_TRANSIENT); break;
    }
}

bool Run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

// The rows become the whole registry, in one transaction.
void Store(const std::vector<Row>& rows) {
    RowDatabase& d = RowDatabase::Get();
    if (sqlite3_exec(d.db, "BEGIN; DELETE FROM reg_values; DELETE FROM reg_keys;", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        std::abort();
    for (const Row& r : rows) {
        const std::string key = kRoot + r.section;
        sqlite3_bind_text(d.key, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(d.value, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(d.value, 2, r.name.data(), int(r.name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(d.value, 3, r.type);
        Bind(d.value, r);
        if (!Run(d.key) || !Run(d.value)) std::abort();
    }
    if (sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// Everything a reader of the registry does with the file at `path`.
void Walk(const std::string& path) {
    platform::Registry registry(path);
    int listed = 0;
    for (const std::string& key : registry.ListKeys()) {
        if (++listed > 64) break;
        registry.KeyExists(key);
        for (const platform::RegValue& v : registry.ListValues(key)) registry.QueryValue(key, v.name);
    }
}

// The engine's lookups: registry first, INI second (no INI file here). A number read as
// text goes through the text lookup and its buffer.
void EngineLookups(const char* section, const char* key) {
    engine::GetSettingInt(kRoot, section, key, 600, kNoIni);
    engine::GetSettingDouble(kRoot, section, key, "1.0", kNoIni);
}

}  // namespace

// Each lookup prepares its statement afresh, and SQLite's parser allocates much: from a
// sanitizer heap that hands out fresh pages while freed memory sits in its quarantine
// (256 MB) and fills every new block, that was most of the run. A smaller quarantine
// still catches a block used just after it was freed.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:max_malloc_fill_size=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static const char kMagic[] = "SQLite format 3";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.substr(0, sizeof kMagic - 1) == kMagic) {
        if (!fuzzing::WriteScratch(data, size)) return 0;
        setenv("LUMIKIT_REGISTRY", fuzzing::ScratchPath().c_str(), 1);
        Walk(fuzzing::ScratchPath());
        EngineLookups("Scanner Info", "Optical_Res");
        EngineLookups("Illumination Settings", "Illumination_Mode");
        return 0;
    }
    const std::vector<Row> rows = ParseRows(input);
    if (rows.empty()) return 0;
    Store(rows);
    setenv("LUMIKIT_REGISTRY", RowDatabase::Get().path.c_str(), 1);
    platform::Registry registry;
    for (const Row& r : rows) {
        const std::string key = kRoot + r.section;
        for (const platform::RegValue& v : registry.ListValues(key))
            if (v.type == uint32_t(platform::RegType::Sz) && v.dword != 0) std::abort();
        // The engine's names never hold a NUL.
        if (r.section.find('\0') != std::string::npos || r.name.find('\0') != std::string::npos) continue;
        EngineLookups(r.section.c_str(), r.name.c_str());
    }
    return 0;
}
