/*
 * Turns the text of a preset file into a list of presets in file order, stopping at the first line
 * that breaks the file's shape. ReadPresetFile passes each parsed line to CheckLine along with
 * what has been built so far, and appends it only once it passes, so order and duplicates are
 * judged against earlier lines alone. Lookups, duplicate checks and the summary share one
 * comparison that ignores case.
 */
#include "presets.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "platform/ini_file.h"

namespace lumiscan {

namespace {

using lumikit::platform::IniLine;

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Checks one line against what came before; the message for a line that is wrong.
std::string CheckLine(const IniLine& line, const PresetFile& file) {
    switch (line.kind) {
        case IniLine::Kind::Other:
            return "'" + line.name + "' is neither a [preset] line nor a key = value line";
        case IniLine::Kind::Section:
            if (line.name.empty()) return "a preset needs a name between the brackets";
            if (const Preset* earlier = file.Find(line.name))
                return "the preset '" + line.name + "' is given twice (first on line " +
                       std::to_string(earlier->line) + ")";
            return {};
        case IniLine::Kind::Key:
            // This test must stay first: the lookup below calls presets.back(), which is undefined
            // on an empty vector.
            if (file.presets.empty()) return "'" + line.name + "' comes before any [preset] line";
            if (line.name.empty()) return "a key = value line without the key";
            if (const PresetEntry* earlier = file.presets.back().Find(line.name))
                return "'" + line.name + "' is given twice in [" + file.presets.back().name +
                       "] (first on line " + std::to_string(earlier->line) + ")";
            return {};
    }
    return {};
}

}  // namespace

// The pointer leads into `entries`, so adding an entry can leave it dangling; null means the key
// is not set.
const PresetEntry* Preset::Find(const std::string& key) const {
    for (const PresetEntry& e : entries)
        if (SameName(e.key, key)) return &e;
    return nullptr;
}

const Preset* PresetFile::Find(const std::string& name) const {
    for (const Preset& p : presets)
        if (SameName(p.name, name)) return &p;
    return nullptr;
}

std::string FileLine(const std::string& path, int line) { return path + ":" + std::to_string(line) + ": "; }

// On failure `file` keeps its path and the presets read before the bad line, so callers can still
// name the file.
bool ReadPresetFile(const std::string& path, PresetFile& file, std::string& error, bool* missing) {
    file = PresetFile{path, {}};
    std::string text;
    if (missing) *missing = false;
    // Cleared so that a zero after a failed read means there was no system error to report, not a
    // stale one.
    errno = 0;
    if (!lumikit::platform::ReadIniFile(path.c_str(), text)) {
        const int why = errno;
        if (missing) *missing = why == ENOENT;
        error = "cannot read the presets " + path + ": " +
                (why == 0 ? std::string("not a readable file") : std::strerror(why));
        return false;
    }
    for (const IniLine& line : lumikit::platform::IniText(std::move(text)).Lines()) {
        const std::string problem = CheckLine(line, file);
        if (!problem.empty()) {
            error = FileLine(path, line.number) + problem;
            return false;
        }
        // CheckLine has refused every other kind, so the else branch is a key, and a preset to
        // hold it already exists.
        if (line.kind == IniLine::Kind::Section)
            file.presets.push_back(Preset{line.name, line.number, {}});
        else
            file.presets.back().entries.push_back(PresetEntry{line.name, line.value, line.number});
    }
    return true;
}

std::string UserPresetsPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored. With HOME unset or empty too, the path becomes
    // /.config/lumikit/presets.ini.
    if (config && *config == '/') return std::string(config) + "/lumikit/presets.ini";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "") + "/.config/lumikit/presets.ini";
}

// Parts follow the order of the file: resolution = 300 then x = 100 gives "300 dpi, x 100".
std::string PresetSummary(const Preset& preset) {
    std::string summary;
    for (const PresetEntry& e : preset.entries) {
        std::string part;
        if (SameName(e.key, "mode") || SameName(e.key, "page-size") || SameName(e.key, "format"))
            part = e.value;
        else if (SameName(e.key, "resolution"))
            part = e.value + " dpi";
        else if (SameName(e.key, "output-folder"))
            part = "into " + e.value;
        else
            part = e.key + " " + e.value;
        summary += (summary.empty() ? "" : ", ") + part;
    }
    return summary.empty() ? "(no options)" : summary;
}

}  // namespace lumiscan
