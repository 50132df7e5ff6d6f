// lumiscan presets: the presets of the user's file, one line each: the name, and what
// the preset does. The file is checked as --preset checks it, so a mistake shows here
// before a scan needs the preset.
#include <algorithm>
#include <cstdio>

#include "command.h"
#include "preset_options.h"
#include "presets.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

int ListPresets(const CLI::App& tool) {
    PresetFile file;
    std::string error;
    bool missing = false;
    if (!ReadPresetFile(UserPresetsPath(), file, error, &missing)) {
        if (!missing) Fail(kExitUsage, error + ". Next: correct the file");
        std::fprintf(
            stderr,
            "lumiscan: no presets: %s does not exist. Next: write them there (man lumiscan, PRESETS)\n",
            file.path.c_str());
        return kExitOk;
    }
    size_t width = 0;
    for (const Preset& p : file.presets) width = std::max(width, p.name.size());
    for (const Preset& p : file.presets) {
        PresetOutput output;
        PresetArguments(tool, file.path, p, "", output);  // the same checks as a scan's
        std::printf("%-*s  %s\n", static_cast<int>(width), p.name.c_str(), PresetSummary(p).c_str());
    }
    if (file.presets.empty()) std::fprintf(stderr, "lumiscan: %s holds no presets\n", file.path.c_str());
    return kExitOk;
}

CommandRun AddPresetsCommand(CLI::App& tool, const ToolContext&) {
    tool.add_subcommand("presets", "list the presets of ~/.config/lumikit/presets.ini (for --preset)");
    return [&tool] { return ListPresets(tool); };
}

}  // namespace

LUMISCAN_COMMAND(presets, AddPresetsCommand);

}  // namespace lumiscan
