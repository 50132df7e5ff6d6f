/*
 * Lists the scanners and prints one scanner's options through the lk_ C interface, each command on
 * a context of its own. The option listing opens the device, sets the command line's values on it
 * by name and only then asks it to describe its options, so the values shown are the device's
 * answers and not an echo of the command line. A refused open or a refused value ends the command
 * through Fail with one of the tool's exit codes. The helpers turn names and numbers into the text
 * that the interface takes and the listing shows.
 */
#include "interface_commands.h"

#include <cstdio>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "lumikit/scanner.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

// A context for one command, freed with it.
struct Context {
    lk_context* ctx = nullptr;
    Context() {
        if (lk_context_new(&ctx) != LK_OK) Fail(kExitFailure, "out of memory");
    }
    // Runs also when Fail throws out of a command, so the error paths need no free of their own.
    ~Context() { lk_context_free(ctx); }
    // A copy would free the same context twice.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// Meant for a failed status only: LK_OK would fall into the default and come out as a transfer
// error.
int ExitCodeFor(lk_status s) {
    switch (s) {
        case LK_E_NO_DEVICE: return kExitNoScanner;
        case LK_E_BUSY: return kExitBusy;
        case LK_E_ACCESS: return kExitPermission;
        case LK_E_SETTINGS: return kExitUnknownModel;
        default: return kExitTransfer;
    }
}

std::string Number(double v) {
    std::ostringstream text;
    // The classic locale keeps the decimal point a "." whatever the global locale is. The stream's
    // default of six significant digits applies: 215.9 stays "215.9", 1234.5678 becomes "1234.57".
    text.imbue(std::locale::classic());
    text << v;
    return text.str();
}

std::string Joined(const std::vector<int>& values) {
    std::string text;
    for (int v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
    return text;
}

// The command line's values under the interface's option names; a tone with three
// values (red, green, blue) is the tool's own and keeps the scanner's default here.
std::vector<std::pair<std::string, std::string>> GivenValues(const ScanOptions& o) {
    std::vector<std::pair<std::string, std::string>> v = {{"mode", o.mode}};
    if (o.resolutionGiven) v.emplace_back("resolution", std::to_string(o.resolution));
    v.emplace_back("l", Number(o.left));
    v.emplace_back("t", Number(o.top));
    // A negative size stands for "not given"; it is left out so that the device's own value is the
    // one listed.
    if (o.width >= 0) v.emplace_back("x", Number(o.width));
    if (o.height >= 0) v.emplace_back("y", Number(o.height));
    const std::pair<const char*, const std::vector<int>*> tones[] = {{"brightness", &o.brightness},
                                                                     {"contrast", &o.contrast},
                                                                     {"highlight", &o.highlight},
                                                                     {"shadow", &o.shadow},
                                                                     {"gamma", &o.gamma}};
    // A tone that was not given has an empty vector and is skipped by the same size test.
    for (const auto& [name, values] : tones)
        if (values->size() == 1) v.emplace_back(name, Joined(*values));
    auto yesNo = [](bool b) { return std::string(b ? "yes" : "no"); };
    v.emplace_back("invert", yesNo(o.invert));
    v.emplace_back("equalize", yesNo(o.equalize));
    v.emplace_back("fill-dark-edge", yesNo(o.fillDarkEdge));
    // An rgbCorrection that was not set is sent as "no".
    v.emplace_back("rgb-correction", yesNo(o.rgbCorrection.value_or(false)));
    if (!o.filter.empty()) v.emplace_back("filter", o.filter);
    if (!o.halftonePattern.empty()) v.emplace_back("halftone-pattern", o.halftonePattern);
    if (!o.channel.empty()) v.emplace_back("channel", o.channel);
    if (o.threshold >= 0) v.emplace_back("threshold", std::to_string(o.threshold));
    return v;
}

std::string Flag(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// The unit follows from the name's length: the one-letter options l, t, x and y are lengths in mm.
std::string Unit(const std::string& name) {
    if (name == "resolution") return "dpi";
    return name.size() == 1 ? "mm" : "";
}

}  // namespace

int ListDevices() {
    Context c;
    const lk_device_info* list = nullptr;
    size_t count = 0;
    if (lk_list_devices(c.ctx, &list, &count) != LK_OK) Fail(kExitFailure, lk_context_last_error(c.ctx));
    for (size_t i = 0; i < count; ++i)
        std::printf("device `%s' is a %s %s flatbed scanner\n", list[i].name, list[i].vendor, list[i].model);
    // Finding nothing is not an error: the hint is printed and the exit code stays kExitOk.
    if (count == 0)
        std::printf("No scanners were identified. Connect one, or add --virtual for the virtual scanner.\n");
    return kExitOk;
}

int ShowAllOptions(const std::string& device, const ScanOptions& o) {
    Context c;
    lk_device* dev = nullptr;
    const lk_status s = lk_open(c.ctx, device.empty() ? nullptr : device.c_str(), &dev);
    if (s != LK_OK)
        Fail(ExitCodeFor(s),
             std::string(lk_context_last_error(c.ctx)) + ". Next: lumiscan -L lists the scanners");
    for (const auto& [name, value] : GivenValues(o))
        if (lk_set_option(dev, name.c_str(), value.c_str()) != LK_OK) {
            // Copied before lk_close, because the text comes from the device that is about to be
            // closed.
            const std::string why = lk_last_error(dev);
            // No object owns the device, so it has to be closed by hand before Fail throws.
            lk_close(dev);
            Fail(kExitOutOfRange, why);
        }
    std::string text;
    for (size_t i = 0; i < lk_option_count(dev); ++i) {
        const char *name, *type, *constraint, *value;
        // After a failed call the four pointers may still be unset, so the option is skipped
        // before any of them is read.
        if (lk_option_describe(dev, i, &name, &type, &constraint, &value) != LK_OK) continue;
        if (std::string(name) == "preview") continue;  // the tool's preview is a subcommand
        const std::string unit = Unit(name);
        // For an option x with constraint C and value V this gives "  -x Cmm [V]"; a bool shows
        // only its flag and value.
        text += "  " + Flag(name) +
                (std::string(type) == "bool" ? "" : " " + std::string(constraint) + unit) + " [" + value +
                "]\n";
    }
    lk_close(dev);
    auto yesNo = [](bool b) { return b ? "yes" : "no"; };
    std::printf("Options of the scanner (%s):\n%s  --auto-area [%s]\n  --deskew [%s]\n",
                device.empty() ? "the first found" : device.c_str(), text.c_str(), yesNo(o.autoArea),
                yesNo(o.deskew));
    return kExitOk;
}

}  // namespace lumiscan
