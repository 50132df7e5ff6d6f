// lumiscan: scanning from the command line, in the conventions of the standard Linux
// scanning tool. Without a subcommand it scans; the subcommands (caps, calibrate,
// preview, registry, ...) register themselves from their own files.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "command.h"
#include "interrupt.h"
#include "preset_options.h"
#include "scan_command.h"
#include "scanner_session.h"
#include "tool_error.h"

#ifndef LUMISCAN_VERSION
// Has to be a string literal, because the version flag joins it to "lumiscan " at compile time.
#define LUMISCAN_VERSION "0"
#endif

// Goes from setup to parsing to one command. Problems on the command line are reported by the
// first try block, before a backend is chosen; errors of the command itself are reported by the
// second.
int main(int argc, char** argv) {
    using namespace lumiscan;
    InstallSignalHandlers();
    CLI::App app{
        "Scans with LM9831 flatbed scanners (and the virtual scanner). Without a command it scans "
        "one image, or a batch, to standard output or -o FILE.",
        "lumiscan"};
    app.set_version_flag("-V,--version", "lumiscan " LUMISCAN_VERSION);
    app.fallthrough();  // options of the tool also after a command's name
    app.require_subcommand(0, 1);
    app.footer(ExitCodeTable());

    ToolContext context;
    ScanOptions scan;
    // The commands receive the context while they are set up, before parsing fills in `scan`; both
    // live in main, so the pointer stays valid until the command has run.
    context.scan = &scan;
    app.add_flag("--virtual", context.useVirtual, "use the virtual scanner instead of USB hardware");
    app.add_option("-d,--device-name", context.deviceName, "the scanner to use, as lumiscan -L names it");
    app.add_option("--capture", context.captureFile,
                   "record every transfer to the scanner in FILE (pcap, as tcpdump writes for USB) and "
                   "the settings it started from in FILE.state")
        ->type_name("FILE");
    AddScanOptions(app, scan);

    std::vector<std::pair<CLI::App*, CommandRun>> commands;
    for (const RegisteredCommand& c : RegisteredCommands()) {
        // Setup has to come before get_subcommand, which looks up by name the subcommand that
        // setup added to the app.
        CommandRun run = c.setup(app, context);
        commands.emplace_back(app.get_subcommand(c.name), std::move(run));
    }

    PresetOutput presetOutput;
    try {
        ParseCommandLine(app, argc, argv);
        // The first parse is what reveals the preset's name, so the arguments are handed over
        // again for a preset to take part.
        if (!scan.preset.empty()) presetOutput = ParseWithPreset(app, scan, argc, argv);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "lumiscan: %s\n", e.what());
        return e.Code();
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);  // help on standard output, exit code 0
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // The help and version requests derive from ParseError too, so this handler must stay
        // behind theirs; ahead of them it would turn --help into a usage error.
        std::fprintf(stderr, "lumiscan: %s. Next: lumiscan --help lists the options\n", e.what());
        return kExitUsage;
    }

    ReadParsedScanOptions(app, scan);
    ApplyPresetOutput(presetOutput, scan);
    try {
        // Chosen before the library lists any device.
        if (!context.captureFile.empty()) setenv("LUMIKIT_USB_CAPTURE", context.captureFile.c_str(), 1);
        // Comes before any command runs, since both the subcommands and the plain scan work on the
        // backend chosen here.
        ChooseBackend(context.useVirtual, context.deviceName);
        // require_subcommand(0, 1) lets at most one subcommand through, so the order of this loop
        // does not matter; with none parsed, control falls to RunScan.
        for (auto& [sub, run] : commands)
            if (sub != nullptr && sub->parsed()) return run();
        return RunScan(context, scan);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "lumiscan: %s\n", e.what());
        return e.Code();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumiscan: %s\n", e.what());
        return kExitFailure;
    }
}
