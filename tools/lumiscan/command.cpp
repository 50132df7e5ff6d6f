#include "command.h"

#include <algorithm>
#include <stdexcept>

namespace lumiscan {

namespace {
// A function-local list: the registrations of other files may run before this file's
// own static objects are made.
std::vector<RegisteredCommand>& List() {
    static std::vector<RegisteredCommand> commands;
    return commands;
}
}  // namespace

CommandRegistration::CommandRegistration(const char* name, CommandSetup setup) {
    List().push_back({name, setup});
}

std::vector<RegisteredCommand> RegisteredCommands() {
    std::vector<RegisteredCommand> commands = List();
    std::sort(commands.begin(), commands.end(),
              [](const RegisteredCommand& a, const RegisteredCommand& b) { return a.name < b.name; });
    return commands;
}

void ParseCommandLine(CLI::App& tool, int argc, const char* const* argv) {
    try {
        tool.parse(argc, argv);
    } catch (const std::out_of_range&) {
        // A flag given "=" and a number beyond 64 bits ("--rgb-correction=1111...").
        throw CLI::ConversionError("a flag's value is too large a number (flags take 0 or 1, true or false)");
    } catch (const std::invalid_argument&) {
        throw CLI::ConversionError("a flag's value is not a number (flags take 0 or 1, true or false)");
    }
}

}  // namespace lumiscan
