#include "command.h"

#include <algorithm>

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

}  // namespace lumiscan
