// The lumiscan command line, built from the input (arguments separated by NUL bytes):
// the tool's options and its commands' options are parsed as the tool parses them, then
// checked and turned into the scan settings for a scanner of the virtual machine's size,
// stopping there: nothing is scanned and no file is written. A refusal must be a usage or
// range error with a message; accepted settings must lie on the glass.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"
#include "scan_options.h"
#include "tool_error.h"

namespace {

using namespace lumiscan;

// The virtual scanner's ranges (what LimitsOf gives for it).
constexpr ScanLimits kLimits{50, 1200, 600, 8.5 * 25.4, 11.7 * 25.4};

void CheckSettings(const ScanStruct& s, const ScanOptions& o) {
    const float left = s.sh.fLeft, top = s.sh.fTop, right = s.sh.fRight, bottom = s.sh.fBottom;
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom))
        std::abort();
    if (!(left < right && top < bottom)) std::abort();
    if (right - left > 8.5f + 0.01f || bottom - top > 11.7f + 0.01f) std::abort();
    const int dpi = o.resolution > 0 ? o.resolution : kLimits.opticalDpi;
    if (dpi < kLimits.minDpi || dpi > kLimits.maxDpi) std::abort();
}

// The tool's options and commands as main() sets them up, made once: setting up the
// parser costs far more than a parse, which starts by clearing the previous one.
struct Tool {
    CLI::App app{"lumiscan", "lumiscan"};
    ToolContext context;
    ScanOptions scan;
    // Each command's run keeps the values its options are parsed into.
    std::vector<std::pair<CLI::App*, CommandRun>> commands;
    Tool() {
        app.set_version_flag("-V,--version", "lumiscan 0");
        app.fallthrough();
        app.require_subcommand(0, 1);
        context.scan = &scan;
        app.add_flag("--virtual", context.useVirtual, "");
        app.add_option("-d,--device-name", context.deviceName, "");
        AddScanOptions(app, scan);
        for (const RegisteredCommand& c : RegisteredCommands()) {
            CommandRun run = c.setup(app, context);
            commands.emplace_back(app.get_subcommand(c.name), std::move(run));
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<std::string> args{"lumiscan"};
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at <= input.size() && args.size() < 40;) {
        const size_t end = std::min(input.find('\0', at), input.size());
        args.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());

    static Tool tool;
    // A parse sets only what the command line names; the rest must start from the defaults.
    tool.scan = ScanOptions{};
    tool.context.useVirtual = false;
    tool.context.deviceName.clear();
    CLI::App& app = tool.app;
    ScanOptions& scan = tool.scan;
    try {
        ParseCommandLine(app, int(argv.size()), argv.data());
    } catch (const CLI::ParseError&) {
        return 0;
    }
    // A command would now reach for the scanner.
    for (auto& [command, run] : tool.commands)
        if (command != nullptr && command->parsed()) return 0;

    ReadParsedScanOptions(app, scan);
    try {
        CheckScanOptions(scan);
        CheckSettings(BuildScanStruct(scan, kLimits), scan);
    } catch (const ToolError& e) {
        if ((e.Code() != kExitUsage && e.Code() != kExitOutOfRange) || std::string(e.what()).empty())
            std::abort();
    }
    return 0;
}
