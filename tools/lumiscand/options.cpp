#include "options.h"

#include <charconv>
#include <fstream>

namespace lumiscand {

const char* const kUsage =
    "usage: lumiscand [--config FILE] [--listen ADDR] [--port N] [--allow NETS]\n"
    "                 [--www DIR] [--job-timeout SECONDS] [--name TEXT] [--note TEXT]\n"
    "                 [--uuid UUID] [--no-mdns] [--virtual]\n"
    "Shares the scanner over eSCL (driverless network scanning) with a browser page at /.\n"
    "  --listen ADDR        address to listen on (default 127.0.0.1: this computer only)\n"
    "  --port N             TCP port (default 8090; 0 picks a free one)\n"
    "  --allow NETS         client networks allowed besides loopback, e.g. 192.168.1.0/24,fd00::/8\n"
    "  --job-timeout S      end a job whose page nobody fetches for S seconds (default 60)\n"
    "  --virtual            share the virtual scanner instead of USB hardware\n";

namespace {

bool Integer(const std::string& text, int lo, int hi, int& out) {
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool Flag(const std::string& text, bool& out) {
    if (text == "yes" || text == "true" || text == "1" || text == "on") return out = true, true;
    if (text == "no" || text == "false" || text == "0" || text == "off") return out = false, true;
    return false;
}

std::string Trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

}  // namespace

bool ApplySetting(const std::string& key, const std::string& value, DaemonOptions& o, std::string& error) {
    bool ok = true;
    if (key == "listen")
        o.listen = value;
    else if (key == "port")
        ok = Integer(value, 0, 65535, o.port);
    else if (key == "allow")
        o.allow = value;
    else if (key == "www")
        o.www = value;
    else if (key == "job-timeout")
        ok = Integer(value, 1, 86400, o.jobTimeout);
    else if (key == "name")
        o.name = value;
    else if (key == "note")
        o.note = value;
    else if (key == "uuid")
        o.uuid = value;
    else if (key == "mdns")
        ok = Flag(value, o.mdns);
    else if (key == "virtual")
        ok = Flag(value, o.virtualScanner);
    else {
        error = "unknown setting \"" + key + "\"";
        return false;
    }
    if (!ok) error = "bad value for " + key + ": \"" + value + "\"";
    return ok;
}

bool ReadConfigFile(const std::string& path, DaemonOptions& options, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        std::string why;
        if (eq == std::string::npos)
            why = "expected key = value";
        else
            ApplySetting(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), options, why);
        if (!why.empty()) {
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
    }
    return true;
}

bool ParseCommandLine(const std::vector<std::string>& args, DaemonOptions& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            error.clear();
            return false;
        }
        if (a == "--no-mdns") {
            options.mdns = false;
            continue;
        }
        if (a == "--virtual") {
            options.virtualScanner = true;
            continue;
        }
        if (a.rfind("--", 0) != 0 || i + 1 >= args.size()) {
            error = a.rfind("--", 0) == 0 ? a + " needs a value" : "unexpected argument \"" + a + "\"";
            return false;
        }
        const std::string key = a.substr(2), value = args[++i];
        if (key == "config" ? !ReadConfigFile(value, options, error)
                            : !ApplySetting(key, value, options, error))
            return false;
    }
    return true;
}

}  // namespace lumiscand
