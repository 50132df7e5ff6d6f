// The subcommands of lumiscan. Each lives in a file of its own and registers itself with
// one line, so adding one touches no other file:
//
//   LUMISCAN_COMMAND(caps, AddCapsCommand);
//
// The setup function adds a CLI::App subcommand to the tool and returns what runs when
// the command line chose it: the tool sets up the device choice first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace lumiscan {

struct ScanOptions;

// What the tool's own options chose, before any subcommand runs.
struct ToolContext {
    bool useVirtual = false;            // --virtual
    std::string deviceName;             // -d
    std::string captureFile;            // --capture
    const ScanOptions* scan = nullptr;  // the scanning options, for commands that scan
};

// Returns the exit code; fails by throwing a ToolError.
using CommandRun = std::function<int()>;
using CommandSetup = CommandRun (*)(CLI::App& tool, const ToolContext& context);

struct CommandRegistration {
    CommandRegistration(const char* name, CommandSetup setup);
};

struct RegisteredCommand {
    std::string name;
    CommandSetup setup;
};
// Every registered command, by name.
std::vector<RegisteredCommand> RegisteredCommands();

// Parses the command line into `tool`. Every mistake in it comes out as a
// CLI::ParseError, also the flag value too large for a number, which the parser
// itself lets escape as a standard exception.
void ParseCommandLine(CLI::App& tool, int argc, const char* const* argv);

}  // namespace lumiscan

#define LUMISCAN_COMMAND(name, setup) \
    static const ::lumiscan::CommandRegistration lumiscan_command_##name(#name, setup)
