/*
 * Turns the command line and the configuration file into DaemonOptions. Both sources feed
 * ApplySetting, so a setting has the same key and the same checks in either place; it asks three
 * helpers in turn whether the key is theirs. Settings take effect in the order they are read, so
 * the later one wins: with `--port 9000 --config FILE` a port in the file replaces 9000, and the
 * other way round the command line prevails. Failures come back as false with a message in
 * `error`.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <fstream>

namespace lumiscand {

// The defaults are spelled out as text, so changing one in the code means changing it here too.
const char* const kUsage =
    "usage: lumiscand [--config FILE] [--listen ADDRS] [--port N] [--allow NETS]\n"
    "                 [--names NAMES] [--www DIR] [--job-timeout SECONDS] [--name TEXT]\n"
    "                 [--note TEXT] [--uuid UUID] [--header-timeout S] [--body-timeout S]\n"
    "                 [--send-timeout S] [--connections N] [--connections-per-client N]\n"
    "                 [--presets FILE] [--output-folders DIRS] [--ocr LANGS] [--no-mdns]\n"
    "                 [--virtual]\n"
    "Shares the scanners over eSCL (driverless network scanning), the first at /eSCL, the\n"
    "others at /eSCL/<short name>, with a browser page at /.\n"
    "  --listen ADDRS       addresses to listen on, comma-separated (default 127.0.0.1:\n"
    "                       this computer only; 0.0.0.0 or :: every network)\n"
    "  --port N             TCP port (default 8090; 0 picks a free one)\n"
    "  --allow NETS         client networks allowed besides loopback, e.g. 192.168.1.0/24,fd00::/8\n"
    "  --names NAMES        host names clients may use besides this computer's own\n"
    "  --job-timeout S      end a job whose page nobody fetches for S seconds (default 60)\n"
    "  --header-timeout S   seconds a client has to send a request's header (default 10)\n"
    "  --body-timeout S     seconds a client has to send a request's body (default 10)\n"
    "  --send-timeout S     seconds a client has to take each piece of an answer (default 30)\n"
    "  --connections N      connections open at once, all clients together (default 256)\n"
    "  --connections-per-client N   connections open at once from one address (default 32)\n"
    "  --presets FILE       the presets the page offers as buttons (default: presets.ini\n"
    "                       beside the --config file)\n"
    "  --output-folders DIRS  folders the presets may scan into besides the state folder\n"
    "  --ocr LANGS          every PDF carries its text, read by Tesseract in LANGS (eng,\n"
    "                       several as eng+deu); without it only the page's jobs that ask do\n"
    "  --virtual            share the virtual scanner instead of USB hardware\n";

namespace {

// The whole text must be the number: "80x", " 80" and "+80" are refused. Both bounds are allowed
// values, and `out` changes only on success.
bool Integer(const std::string& text, int lo, int hi, int& out) {
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool Flag(const std::string& text, bool& out) {
    // The comma operator assigns and then returns true for "understood"; the setting itself goes
    // out through `out`. Spelling is case-sensitive, so "Yes" is refused.
    if (text == "yes" || text == "true" || text == "1" || text == "on") return out = true, true;
    if (text == "no" || text == "false" || text == "0" || text == "off") return out = false, true;
    return false;
}

std::string Trim(const std::string& s) {
    // "\r" is included so that a file with Windows line ends reads the same.
    const auto a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// Seconds, with a fraction if wanted ("0.25"), between a millisecond and a day.
bool Duration(const std::string& text, std::chrono::milliseconds& out) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Written as a negated range so that NaN, which from_chars accepts and which fails every
    // comparison, is refused too.
    if (ec != std::errc() || end != text.data() + text.size() || !(v >= 0.001 && v <= 86400)) return false;
    // The half rounds to the nearest millisecond: "0.25" gives 250.5, cut to 250.
    out = std::chrono::milliseconds(long(v * 1000 + 0.5));
    return true;
}

// The settings that are limits on clients.
bool ApplyLimit(const std::string& key, const std::string& value, DaemonOptions& o, bool& ok) {
    // As in the two helpers further down, the result says whether the key belongs here and `ok`
    // whether its value was good. A bad value for a known key still returns true, or it would be
    // reported as an unknown setting.
    if (key == "header-timeout")
        ok = Duration(value, o.headerTimeout);
    else if (key == "body-timeout")
        ok = Duration(value, o.bodyTimeout);
    else if (key == "send-timeout")
        ok = Duration(value, o.sendTimeout);
    else if (key == "connections")
        ok = Integer(value, 1, 100000, o.connections);
    else if (key == "connections-per-client")
        ok = Integer(value, 1, 100000, o.connectionsPerClient);
    else
        return false;
    return true;
}

}  // namespace

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> list;
    size_t at = 0;
    // Reaching the end counts as a last comma, and stepping past it ends the loop. For "a, b" the
    // entries are cut at 0 and 2, then `at` is 5, beyond the size of 4. Blank entries are dropped,
    // so "a,,b" gives two and an empty text none.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string entry = Trim(text.substr(at, comma - at));
        if (!entry.empty()) list.push_back(entry);
        at = comma + 1;
    }
    return list;
}

namespace {

// The settings that say what the daemon is and where it serves.
bool ApplyIdentity(const std::string& key, const std::string& value, DaemonOptions& o, bool& ok) {
    if (key == "listen")
        ok = !(o.listen = SplitList(value)).empty();
    else if (key == "names")
        o.names = SplitList(value);
    else if (key == "port")
        ok = Integer(value, 0, 65535, o.port);
    else if (key == "allow")
        o.allow = value;
    else if (key == "www")
        o.www = value;
    else if (key == "name")
        o.name = value;
    else if (key == "note")
        o.note = value;
    else if (key == "uuid")
        o.uuid = value;
    else if (key == "presets")
        o.presets = value;
    else if (key == "output-folders")
        o.outputFolders = SplitList(value);
    else
        return false;
    return true;
}

bool ApplySwitch(const std::string& key, const std::string& value, DaemonOptions& o, bool& ok) {
    if (key == "job-timeout")
        ok = Integer(value, 1, 86400, o.jobTimeout);
    else if (key == "mdns")
        ok = Flag(value, o.mdns);
    else if (key == "virtual")
        ok = Flag(value, o.virtualScanner);
    else if (key == "ocr")
        o.ocr = value;
    else
        return false;
    return true;
}

}  // namespace

bool ApplySetting(const std::string& key, const std::string& value, DaemonOptions& o, std::string& error) {
    bool ok = true;
    // The first helper that knows the key stops the chain. `ok` starts true because the plain text
    // settings never touch it.
    if (!ApplyLimit(key, value, o, ok) && !ApplyIdentity(key, value, o, ok) &&
        !ApplySwitch(key, value, o, ok)) {
        error = "unknown setting \"" + key + "\"";
        return false;
    }
    // `error` is left alone on success; ReadConfigFile depends on that, as it looks at the message
    // and not at the result.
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
        // A "#" opens a comment only at the start of a line. After a value it is part of the
        // value, so "port = 8090 # web" is refused.
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        std::string why;
        if (eq == std::string::npos)
            why = "expected key = value";
        else
            ApplySetting(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), options, why);
        if (!why.empty()) {
            error = path + ":" + std::to_string(number) + ": " + why;
            // The lines before the bad one have already been applied to `options`.
            return false;
        }
    }
    return true;
}

bool ParseCommandLine(const std::vector<std::string>& args, DaemonOptions& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            // False with an empty error means help was asked for; main then prints the usage and
            // exits with 0 instead of 2.
            error.clear();
            return false;
        }
        // This switch and the next take no value, so they are met before the check that demands
        // one.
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
        // The next argument is the value whatever it looks like, and ++i keeps the loop from
        // reading it again as an option.
        const std::string key = a.substr(2), value = args[++i];
        if (key == "config" ? !ReadConfigFile(value, options, error)
                            : !ApplySetting(key, value, options, error))
            return false;
        // Remembered only after a successful read, for PresetsFile to look beside it. With several
        // --config options the last path counts, though the settings of all of them were applied.
        if (key == "config") options.configFile = value;
    }
    return true;
}

// A file named by the user must exist, while the default one may be missing. "/etc/scan.conf"
// leads to "/etc/presets.ini", and a bare "scan.conf" to "presets.ini" in the working directory.
// With neither option the result is empty and no presets are loaded.
std::string PresetsFile(const DaemonOptions& options, bool& mustExist) {
    mustExist = !options.presets.empty();
    if (mustExist) return options.presets;
    if (options.configFile.empty()) return {};
    const auto slash = options.configFile.rfind('/');
    return (slash == std::string::npos ? std::string() : options.configFile.substr(0, slash + 1)) +
           "presets.ini";
}

}  // namespace lumiscand
