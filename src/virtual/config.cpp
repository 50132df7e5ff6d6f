// Where the virtual scanner's own settings come from: a small "key=value" settings file
// named by LUMIKIT_VIRTUAL_CONFIG, overridden by single LUMIKIT_VIRTUAL_* variables.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

namespace {

// Base 0 lets the text choose its radix: "16", "0x10" and "020" all give 16. Clearing errno first
// matters because strtoll sets it on overflow but does not reset it on success. Text without
// digits leaves `end` at its first character, so the check for the terminator rejects that as well
// as trailing junk such as "12px". Both limits are inclusive, and `out` keeps its old value on
// failure.
bool ParseInt(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool ParseReal(const std::string& text, double lo, double hi, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The range test is written as a negation so that "nan", which strtod accepts, fails it: each
    // comparison with NaN is false. "inf" fails against the finite upper limit.
    if (errno != 0 || *end != '\0' || !(v >= lo && v <= hi)) return false;
    out = v;
    return true;
}

// False means the word is not recognised, not that the setting is off; `out` is then left as it
// was.
bool ParseBool(const std::string& text, bool& out) {
    if (text == "1" || strcasecmp(text.c_str(), "yes") == 0 || strcasecmp(text.c_str(), "on") == 0 ||
        strcasecmp(text.c_str(), "true") == 0) {
        out = true;
        return true;
    }
    if (text == "0" || strcasecmp(text.c_str(), "no") == 0 || strcasecmp(text.c_str(), "off") == 0 ||
        strcasecmp(text.c_str(), "false") == 0) {
        out = false;
        return true;
    }
    return false;
}

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    // Blank text has no first character to keep, so it ends here; past this point the search from
    // the back must find one too.
    if (a == std::string::npos) return {};
    const size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

using Config = VirtualScannerConfig;

// The settings that are one number in a range, each with the field it fills. Integers go
// through a setter because the fields differ in type.
struct RealKey {
    const char* key;
    double lo, hi;
    double Config::*field;
    const char* range;
};
// Both limits are inclusive. The last column is only the wording for the error message, so it has
// to be changed together with the numbers.
constexpr RealKey kRealKeys[] = {
    {"glass_dpi", 10, 4800, &Config::glassDpi, "10 to 4800"},
    {"host_delay", 0, 10000, &Config::hostDelayMs, "0 to 10000 ms"},
    {"jitter", 0, 8, &Config::jitterLines, "0 to 8 optical lines"},
    {"flicker", 0, 0.5, &Config::flicker, "0 to 0.5"},
    {"dark_level", -45, 200, &Config::darkLevel, "-45 to 200 counts"},
    {"motor_top_speed", 0.1, 20, &Config::motorTopSpeed, "0.1 to 20 inch/s"},
    {"hold_unit", 0.01, 100000, &Config::holdUnitMs, "0.01 to 100000 ms"},
    {"lamp_timer", 0, 86400, &Config::lampTimerSeconds, "0 to 86400 s"},
};

struct IntKey {
    const char* key;
    long long lo, hi;
    // Called only after ParseInt has checked the value against `lo` and `hi`, so the narrowing
    // casts in the table lose nothing as long as the limits fit the field.
    void (*set)(Config&, long long);
    const char* range;
};
constexpr IntKey kIntKeys[] = {
    {"model", 0, 7, [](Config& c, long long v) { c.modelNumber = int(v); }, "0 to 7"},
    {"home_input", 1, 2, [](Config& c, long long v) { c.homeInput = int(v); }, "1 or 2"},
    {"seed", 0, 1LL << 62, [](Config& c, long long v) { c.seed = uint64_t(v); }, "a non-negative integer"},
    {"line_separation", -64, 64, [](Config& c, long long v) { c.lineSeparation = int(v); },
     "-64 to 64 optical lines"},
};

// The index of `value` among two names (case-insensitive), or -1.
int ChoiceOf(const std::string& value, const char* first, const char* second) {
    if (strcasecmp(value.c_str(), first) == 0) return 0;
    if (strcasecmp(value.c_str(), second) == 0) return 1;
    return -1;
}

// For "glass:1200" the colon is at 5, the column parses to 1200 and the word before it selects
// Glass. Both halves are checked before anything is stored, so a bad value leaves the previous
// speck whole.
bool ApplySpeck(const std::string& value, Config& c) {
    const size_t colon = value.find(':');
    long long v = 0;
    if (colon == std::string::npos || !ParseInt(value.substr(colon + 1), 0, 5409, v)) return false;
    const int where = ChoiceOf(value.substr(0, colon), "glass", "strip");
    if (where < 0) return false;
    c.speck = where == 0 ? Config::Speck::Glass : Config::Speck::Strip;
    c.speckColumn = int(v);
    return true;
}

// The settings that choose one of two words; `set` gets true for the first.
struct ChoiceKey {
    const char* key;
    const char* first;
    const char* second;
    const char* range;
    void (*set)(Config&, bool first);
};
constexpr ChoiceKey kChoiceKeys[] = {
    {"lid", "white", "black", "white or black",
     [](Config& c, bool f) { c.lid = f ? Config::Lid::White : Config::Lid::Black; }},
    {"resume", "half", "register", "half or register",
     [](Config& c, bool f) { c.resume = f ? Config::Resume::Half : Config::Resume::Register; }},
    {"response", "curved", "linear", "curved or linear",
     [](Config& c, bool f) { c.response = f ? Config::Response::Curved : Config::Response::Linear; }},
    {"travel_unit", "steps", "full", "steps or full",
     [](Config& c, bool f) { c.travel = f ? Config::Travel::Steps : Config::Travel::FullSteps; }},
};

// The settings of their own kind; a false `ok` names the values they take in `range`.
bool ApplyOther(const std::string& key, const std::string& value, Config& c, bool& ok, const char*& range) {
    // The result says whether the key belongs here, while `ok` says whether its value was good. A
    // bad value for a known key therefore still returns true, which keeps Apply from reporting the
    // setting as unknown.
    if (key == "glass") {
        // Any text is taken as a path and nothing is opened here. An empty one makes Glass::Create
        // draw its built-in chart.
        c.glassPath = value;
        return true;
    }
    if (key == "frame") {
        ok = ParseBool(value, c.chartFrame), range = "0 or 1";
        return true;
    }
    if (key == "speck") {
        ok = ApplySpeck(value, c), range = "glass:COLUMN or strip:COLUMN";
        return true;
    }
    for (const ChoiceKey& k : kChoiceKeys) {
        if (key != k.key) continue;
        const int i = ChoiceOf(value, k.first, k.second);
        ok = i >= 0, range = k.range;
        if (ok) k.set(c, i == 0);
        return true;
    }
    return false;
}

// One setting; keys are the variable names without the prefix, in lower case.
bool Apply(const std::string& key, const std::string& value, Config& c, std::string& error) {
    // Handled ahead of the tables because ParseFaults words its own errors. It writes into
    // `c.faults` item by item, so a list that fails midway leaves the earlier items set.
    if (key == "faults") return Config::ParseFaults(value, c.faults, error);
    bool ok = true;
    const char* range = nullptr;
    bool known = ApplyOther(key, value, c, ok, range);
    for (const RealKey& k : kRealKeys) {
        // `known` is shared by all the lookups: once one has claimed the key, the remaining rows
        // are skipped.
        if (known || key != k.key) continue;
        known = true, range = k.range;
        ok = ParseReal(value, k.lo, k.hi, c.*k.field);
    }
    for (const IntKey& k : kIntKeys) {
        if (known || key != k.key) continue;
        known = true, range = k.range;
        long long v = 0;
        ok = ParseInt(value, k.lo, k.hi, v);
        if (ok) k.set(c, v);
    }
    if (!known) {
        error = "unknown setting \"" + key + "\"";
        return false;
    }
    // By now the lookup that claimed the key has set `range`, except for "glass", which cannot
    // fail. "jitter=9" gives: bad value "9" for jitter (0 to 8 optical lines).
    if (!ok) error = "bad value \"" + value + "\" for " + key + " (" + range + ")";
    return ok;
}

// The names FromEnvironment looks up. A new setting must be added here as well as to its table, or
// it will work in the settings file but not as a variable.
constexpr const char* kKeys[] = {
    "glass",     "glass_dpi",  "model",       "home_input", "seed",    "line_separation", "frame",
    "faults",    "host_delay", "jitter",      "speck",      "flicker", "dark_level",      "motor_top_speed",
    "hold_unit", "resume",     "travel_unit", "lamp_timer", "lid",     "response"};

// The faults that take a count, each with the field it arms.
struct CountFault {
    const char* name;
    uint32_t VirtualFaults::*field;
};
constexpr CountFault kCountFaults[] = {
    {"fail-transfer", &VirtualFaults::failTransfer},
    {"fail-count", &VirtualFaults::failTransferCount},
    {"short-read", &VirtualFaults::shortReadMax},
    {"unplug-after", &VirtualFaults::unplugAfterTransfers},
    {"unplug-at-line", &VirtualFaults::unplugAtLine},
    {"suspend-after", &VirtualFaults::suspendAfterTransfers},
    {"replug-after", &VirtualFaults::replugAfterAttempts},
};

// The faults that take no count (or a word).
bool ApplyFlagFault(const std::string& name, const std::string& arg, VirtualFaults& f) {
    // With any other word, or none, "offset-dac" falls through and ends up refused as an unknown
    // fault.
    if (name == "offset-dac" && (arg == "stuck" || arg == "weak")) {
        f.offsetDac = arg == "stuck" ? VirtualFaults::OffsetDac::Stuck : VirtualFaults::OffsetDac::Weak;
        return true;
    }
    // Flags are armed by name alone, so "busy=1" is refused, while "busy=" passes because its
    // argument is empty.
    if (!arg.empty()) return false;
    bool VirtualFaults::*flag = name == "busy"         ? &VirtualFaults::stuckBusy
                                : name == "never-home" ? &VirtualFaults::neverHome
                                : name == "lock-fails" ? &VirtualFaults::lockFails
                                                       : nullptr;
    if (flag == nullptr) return false;
    f.*flag = true;
    return true;
}

// One fault of the list: "name" or "name=arg".
bool ApplyFault(const std::string& item, VirtualFaults& f, std::string& error) {
    const size_t eq = item.find('=');
    const std::string name = Trim(item.substr(0, eq));
    const std::string arg = eq == std::string::npos ? "" : Trim(item.substr(eq + 1));
    for (const CountFault& k : kCountFaults) {
        if (name != k.name) continue;
        long long v = 0;
        // A missing argument arrives as empty text and fails here too, as does 0. The upper limit
        // is the largest uint32_t, so the cast below keeps the value.
        if (!ParseInt(arg, 1, 0xFFFFFFFFLL, v)) {
            error = "fault \"" + name + "\" needs a positive count";
            return false;
        }
        f.*k.field = uint32_t(v);
        return true;
    }
    if (ApplyFlagFault(name, arg, f)) return true;
    error = "unknown fault \"" + item + "\"";
    return false;
}

}  // namespace

// Adds to the faults already in `f` without clearing them. Empty items are skipped, so an empty
// list or a trailing comma is accepted and changes nothing.
bool VirtualScannerConfig::ParseFaults(const std::string& text, VirtualFaults& f, std::string& error) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = Trim(item);
        if (!item.empty() && !ApplyFault(item, f, error)) return false;
    }
    return true;
}

// Stops at the first bad line with the earlier ones already applied to `c`, so the caller should
// pass an object it can discard. A single-valued key given twice keeps its last value.
bool VirtualScannerConfig::ParseSettings(const std::string& text, VirtualScannerConfig& c,
                                         std::string& error) {
    std::stringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in the file.
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // Splitting at the first "=" leaves later ones in the value, as "faults = fail-transfer=3"
        // needs.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = "line " + std::to_string(number) + ": expected key=value";
            return false;
        }
        std::string key = Trim(line.substr(0, eq));
        for (char& ch : key) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (!Apply(key, Trim(line.substr(eq + 1)), c, error)) {
            error = "line " + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

// Problems are reported on stderr and do not stop the start: the settings begin at their defaults,
// then take the file, then the variables.
VirtualScannerConfig VirtualScannerConfig::FromEnvironment() {
    VirtualScannerConfig c;
    std::string error;
    if (const char* path = std::getenv("LUMIKIT_VIRTUAL_CONFIG"); path && *path) {
        std::ifstream file(path);
        std::stringstream text;
        if (!file) {
            std::fprintf(stderr, "lumikit virtual scanner: cannot read settings file %s\n", path);
        } else {
            text << file.rdbuf();
            // Parsed into a separate object so that the file counts as a whole or not at all; one
            // bad line leaves `c` at the defaults.
            VirtualScannerConfig parsed;
            if (ParseSettings(text.str(), parsed, error)) {
                c = parsed;
            } else {
                std::fprintf(stderr, "lumikit virtual scanner: %s: %s; settings file ignored\n", path,
                             error.c_str());
            }
        }
    }
    for (const char* key : kKeys) {
        std::string name = "LUMIKIT_VIRTUAL_";
        // "glass_dpi" becomes LUMIKIT_VIRTUAL_GLASS_DPI.
        for (const char* k = key; *k; ++k) name += char(std::toupper(static_cast<unsigned char>(*k)));
        const char* value = std::getenv(name.c_str());
        // A variable that is set but empty still goes through: it clears the glass path, but is a
        // bad value for a number.
        if (!value) continue;
        // Working on a copy drops a bad variable completely, including a half-applied fault list.
        // The copy starts with the file's settings, so faults from the variable join those from
        // the file.
        VirtualScannerConfig trial = c;
        if (Apply(key, Trim(value), trial, error)) {
            c = trial;
        } else {
            std::fprintf(stderr, "lumikit virtual scanner: %s: %s; ignored\n", name.c_str(), error.c_str());
        }
    }
    return c;
}

}  // namespace lumikit::virt
