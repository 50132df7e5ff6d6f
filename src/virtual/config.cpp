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
    if (errno != 0 || *end != '\0' || !(v >= lo && v <= hi)) return false;
    out = v;
    return true;
}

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
    if (a == std::string::npos) return {};
    const size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// One setting; keys are the variable names without the prefix, in lower case.
bool Apply(const std::string& key, const std::string& value, VirtualScannerConfig& c, std::string& error) {
    long long v = 0;
    auto bad = [&](const char* what) {
        error = "bad value \"" + value + "\" for " + key + " (" + what + ")";
        return false;
    };
    if (key == "glass") {
        c.glassPath = value;
    } else if (key == "glass_dpi") {
        char* end = nullptr;
        const double d = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(d >= 10 && d <= 4800)) return bad("10 to 4800");
        c.glassDpi = d;
    } else if (key == "model") {
        if (!ParseInt(value, 0, 7, v)) return bad("0 to 7");
        c.modelNumber = int(v);
    } else if (key == "home_input") {
        if (!ParseInt(value, 1, 2, v)) return bad("1 or 2");
        c.homeInput = int(v);
    } else if (key == "seed") {
        if (!ParseInt(value, 0, (1LL << 62), v)) return bad("a non-negative integer");
        c.seed = uint64_t(v);
    } else if (key == "line_separation") {
        if (!ParseInt(value, -64, 64, v)) return bad("-64 to 64 optical lines");
        c.lineSeparation = int(v);
    } else if (key == "frame") {
        if (!ParseBool(value, c.chartFrame)) return bad("0 or 1");
    } else if (key == "host_delay") {
        if (!ParseReal(value, 0, 10000, c.hostDelayMs)) return bad("0 to 10000 ms");
    } else if (key == "jitter") {
        if (!ParseReal(value, 0, 8, c.jitterLines)) return bad("0 to 8 optical lines");
    } else if (key == "flicker") {
        if (!ParseReal(value, 0, 0.5, c.flicker)) return bad("0 to 0.5");
    } else if (key == "speck") {
        const size_t colon = value.find(':');
        const std::string where = value.substr(0, colon);
        if (colon == std::string::npos || !ParseInt(value.substr(colon + 1), 0, 5409, v))
            return bad("glass:COLUMN or strip:COLUMN");
        if (strcasecmp(where.c_str(), "glass") == 0)
            c.speck = VirtualScannerConfig::Speck::Glass;
        else if (strcasecmp(where.c_str(), "strip") == 0)
            c.speck = VirtualScannerConfig::Speck::Strip;
        else
            return bad("glass:COLUMN or strip:COLUMN");
        c.speckColumn = int(v);
    } else if (key == "dark_level") {
        if (!ParseReal(value, -45, 200, c.darkLevel)) return bad("-45 to 200 counts");
    } else if (key == "motor_top_speed") {
        if (!ParseReal(value, 0.1, 20, c.motorTopSpeed)) return bad("0.1 to 20 inch/s");
    } else if (key == "hold_unit") {
        if (!ParseReal(value, 0.01, 100000, c.holdUnitMs)) return bad("0.01 to 100000 ms");
    } else if (key == "resume") {
        if (strcasecmp(value.c_str(), "half") == 0)
            c.resume = VirtualScannerConfig::Resume::Half;
        else if (strcasecmp(value.c_str(), "register") == 0)
            c.resume = VirtualScannerConfig::Resume::Register;
        else
            return bad("half or register");
    } else if (key == "travel_unit") {
        if (strcasecmp(value.c_str(), "steps") == 0)
            c.travel = VirtualScannerConfig::Travel::Steps;
        else if (strcasecmp(value.c_str(), "full") == 0)
            c.travel = VirtualScannerConfig::Travel::FullSteps;
        else
            return bad("steps or full");
    } else if (key == "faults") {
        return VirtualScannerConfig::ParseFaults(value, c.faults, error);
    } else {
        error = "unknown setting \"" + key + "\"";
        return false;
    }
    return true;
}

constexpr const char* kKeys[] = {
    "glass",      "glass_dpi",       "model",      "home_input", "seed",       "line_separation",
    "frame",      "faults",          "host_delay", "jitter",     "speck",      "flicker",
    "dark_level", "motor_top_speed", "hold_unit",  "resume",     "travel_unit"};

}  // namespace

bool VirtualScannerConfig::ParseFaults(const std::string& text, VirtualFaults& f, std::string& error) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = Trim(item);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string name = Trim(item.substr(0, eq));
        const std::string arg = eq == std::string::npos ? "" : Trim(item.substr(eq + 1));
        long long v = 0;
        auto number = [&](uint32_t& out) {
            if (!ParseInt(arg, 1, 0xFFFFFFFFLL, v)) {
                error = "fault \"" + name + "\" needs a positive count";
                return false;
            }
            out = uint32_t(v);
            return true;
        };
        if (name == "fail-transfer") {
            if (!number(f.failTransfer)) return false;
        } else if (name == "fail-count") {
            if (!number(f.failTransferCount)) return false;
        } else if (name == "short-read") {
            if (!number(f.shortReadMax)) return false;
        } else if (name == "unplug-after") {
            if (!number(f.unplugAfterTransfers)) return false;
        } else if (name == "unplug-at-line") {
            if (!number(f.unplugAtLine)) return false;
        } else if (name == "suspend-after") {
            if (!number(f.suspendAfterTransfers)) return false;
        } else if (name == "replug-after") {
            if (!number(f.replugAfterAttempts)) return false;
        } else if (name == "busy" && arg.empty()) {
            f.stuckBusy = true;
        } else if (name == "never-home" && arg.empty()) {
            f.neverHome = true;
        } else if (name == "lock-fails" && arg.empty()) {
            f.lockFails = true;
        } else if (name == "offset-dac" && (arg == "stuck" || arg == "weak")) {
            f.offsetDac = arg == "stuck" ? VirtualFaults::OffsetDac::Stuck : VirtualFaults::OffsetDac::Weak;
        } else {
            error = "unknown fault \"" + item + "\"";
            return false;
        }
    }
    return true;
}

bool VirtualScannerConfig::ParseSettings(const std::string& text, VirtualScannerConfig& c,
                                         std::string& error) {
    std::stringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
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
        for (const char* k = key; *k; ++k) name += char(std::toupper(static_cast<unsigned char>(*k)));
        const char* value = std::getenv(name.c_str());
        if (!value) continue;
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
