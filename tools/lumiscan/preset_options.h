// --preset NAME: the options of a preset of the user's file (presets.h), under those of
// the command line. The command line wins option by option, and by group where options
// go together: any of --page-size, -l, -t, -x, -y, --auto-area, --deskew, --split on the command
// line replaces the preset's whole area, and -o or a --batch pattern its output (and,
// with an extension, its format).
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "presets.h"

namespace lumiscan {

struct ScanOptions;

// Where a preset sends its scans when the command line names no output.
struct PresetOutput {
    std::string folder;  // empty: the preset names no folder
    std::string name;    // the name pattern (output_name.h)
};

// Checks every key and value of `preset` (from `file`) against the tool's options and
// returns the arguments that give the preset's options the command line has not given,
// with its output: none when the command line names one (`namedOutput`, the -o name or
// --batch pattern; "-" is standard output), whose extension then also wins over the
// preset's format. Throws a ToolError naming the file and line of a mistake.
std::vector<std::string> PresetArguments(const CLI::App& tool, const std::string& file, const Preset& preset,
                                         const std::string& namedOutput, PresetOutput& output);

// Reads the user's preset file, takes the preset `given.preset` and parses the command
// line again with the preset's arguments before its own; `given` is what the command
// line alone set. Throws a ToolError (or a CLI::ParseError from the parse).
PresetOutput ParseWithPreset(CLI::App& tool, const ScanOptions& given, int argc, const char* const* argv);

// Points the output at a new file in the preset's folder when the command line names none.
void ApplyPresetOutput(const PresetOutput& output, ScanOptions& options);

}  // namespace lumiscan
