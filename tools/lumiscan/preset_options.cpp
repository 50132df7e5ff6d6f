/*
 * Merges a named preset into a command line that has already been parsed once. ParseWithPreset
 * reads the preset file, has PresetArguments turn the entries into arguments, puts them before the
 * user's own and parses the whole again. What the first parse counted on the tool decides which
 * preset entries give way. Output folder and name travel apart, in a PresetOutput that
 * ApplyPresetOutput later turns into a file name. Entries that yield arguments are first tried on
 * a scratch parser, so that an error can name the preset file and line.
 */
#include "preset_options.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <strings.h>

#include "command.h"
#include "output_name.h"
#include "scan_options.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

// These stand or fall together: one of them on the command line drops the preset's whole group, so
// that two half-given areas are never mixed.
constexpr const char* kAreaOptions[] = {"--page-size", "-l",          "-t",       "-x",
                                        "-y",          "--auto-area", "--deskew", "--split"};
// Options that are no scan setting: what a preset holds is how to scan.
constexpr const char* kNotInPresets[] = {"--preset",    "--list-devices",
                                         "--dont-scan", "--all-options",
                                         "--help",      "--version",
                                         "-L",          "-n",
                                         "-A",          "-h",
                                         "-V"};
constexpr const char* kOutputFolder = "output-folder";
constexpr const char* kOutputName = "output-name";

bool Is(const std::string& key, const char* name) { return strcasecmp(key.c_str(), name) == 0; }

// The list is taken by reference to keep its length N; `name` being a std::string, the text is
// compared, not the pointers.
template <size_t N>
bool OneOf(const std::string& name, const char* const (&list)[N]) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* o) { return name == o; });
}

// The option a key names: "x" is -x, "page-size" --page-size.
std::string OptionName(const std::string& key) { return (key.size() == 1 ? "-" : "--") + key; }

[[noreturn]] void FailAt(const std::string& file, int line, const std::string& what, int code = kExitUsage) {
    // The checks of the options say themselves what to give instead.
    const bool next = what.find("Next:") != std::string::npos;
    Fail(code, FileLine(file, line) + what + (next ? "" : ". Next: correct the preset in " + file));
}

// A page size is the whole area: a preset that also gives an offset, a size or the
// area finder contradicts itself.
void CheckArea(const std::string& file, const Preset& preset) {
    const PresetEntry* page = preset.Find("page-size");
    if (page == nullptr) return;
    for (const char* key : {"l", "t", "x", "y", "auto-area", "deskew", "split"})
        if (const PresetEntry* other = preset.Find(key))
            FailAt(file, std::max(page->line, other->line),
                   "page-size and " + std::string(key) + " both set the scan area; give one of them");
}

// Case is ignored. Other text, an empty value included, gives nullopt, so callers must test for a
// value before reading it as on or off.
std::optional<bool> Switch(const std::string& value) {
    for (const char* yes : {"yes", "true", "on", "1"})
        if (strcasecmp(value.c_str(), yes) == 0) return true;
    for (const char* no : {"no", "false", "off", "0"})
        if (strcasecmp(value.c_str(), no) == 0) return false;
    return std::nullopt;
}

// Parses `args` into the tool's scanning options alone and checks them as a scan
// would, so that a value is held to exactly what the command line takes. `context`
// comes first: the preset's own options that others depend on.
void CheckAlone(const std::vector<std::string>& context, const std::vector<std::string>& args,
                const std::string& file, const PresetEntry& e) {
    // A parser of its own keeps the trial from touching the option counts of the real tool, which
    // Given still reads afterwards.
    CLI::App scratch;
    ScanOptions options;
    AddScanOptions(scratch, options);
    // The first element stands for the program name. The pointers borrow from `context` and
    // `args`, which outlive the parse.
    std::vector<const char*> argv = {"lumiscan"};
    for (const std::string& a : context) argv.push_back(a.c_str());
    for (const std::string& a : args) argv.push_back(a.c_str());
    try {
        ParseCommandLine(scratch, static_cast<int>(argv.size()), argv.data());
        ReadParsedScanOptions(scratch, options);
        options.given.clear();  // warnings about other options are the scan's to give
        CheckScanOptions(options);
    } catch (const CLI::ParseError& error) {
        FailAt(file, e.line, e.key + " = " + e.value + ": " + error.what());
    } catch (const ToolError& error) {
        FailAt(file, e.line, error.what(), error.Code());
    }
}

// The arguments for one entry; none for a switch that is off.
std::vector<std::string> EntryArguments(const CLI::App& tool, const std::string& file, const PresetEntry& e) {
    const std::string name = OptionName(e.key);
    const CLI::Option* option = tool.get_option_no_throw(name);
    if (option == nullptr || OneOf(name, kNotInPresets))
        FailAt(file, e.line,
               "'" + e.key + "' is not a preset key (keys are lumiscan's scanning options without their " +
                   "dashes, and output-folder, output-name)");
    std::vector<std::string> args;
    // An option that takes no value could not be given "no" on a command line, so off becomes an
    // empty list and on becomes the bare name.
    if (option->get_expected_max() == 0) {  // a switch
        const auto on = Switch(e.value);
        if (!on) FailAt(file, e.line, e.key + " = " + e.value + ": a switch is yes or no");
        if (*on) args.push_back(name);
    } else if (name.size() == 2) {
        args = {name, e.value};
    } else {
        // Joined by "=", a value that begins with a dash, such as -10, cannot be taken for another
        // option.
        args = {name + "=" + e.value};
    }
    return args;
}

// No shell expands a value read from a file. With HOME=/home/me, "~/scans" becomes /home/me/scans;
// "~other/scans" stays as written, as does any folder when HOME is unset or empty.
std::string ExpandHome(const std::string& folder) {
    const char* home = std::getenv("HOME");
    if (home && *home && (folder == "~" || folder.rfind("~/", 0) == 0)) return home + folder.substr(1);
    return folder;
}

void TakeOutput(const std::string& file, const PresetEntry& e, const Preset& preset, PresetOutput& output) {
    if (preset.Find("output-file"))
        FailAt(file, e.line, e.key + " and output-file both name the output; give one of them");
    if (e.value.empty()) FailAt(file, e.line, e.key + " is empty");
    if (Is(e.key, kOutputFolder)) {
        output.folder = ExpandHome(e.value);
        return;
    }
    std::string why;
    // Parsed here only to report a bad pattern with its line; the text is stored, and
    // ApplyPresetOutput parses it again.
    if (!OutputName::Parse(e.value, &why)) FailAt(file, e.line, "output-name " + e.value + ": " + why);
    output.name = e.value;
}

// Options whose values others depend on (--ocr needs a PDF, three tone values colour):
// every other entry is checked together with the preset's own of these.
constexpr const char* kContextKeys[] = {"mode", "format", "output-file"};

// `entry` points into the preset's own list, so the preset must outlive these. `args` is empty for
// a switch that is off.
struct Entry {
    const PresetEntry* entry;
    std::vector<std::string> args;
    bool context;
};

// Each entry's arguments, checked: the context entries alone, the others with them.
std::vector<Entry> CheckedEntries(const CLI::App& tool, const std::string& file, const Preset& preset,
                                  PresetOutput& output) {
    // The checks wait until the loop has seen the whole preset, because an entry may stand above
    // the format or mode it depends on.
    std::vector<Entry> entries;
    std::vector<std::string> context;
    for (const PresetEntry& e : preset.entries) {
        if (Is(e.key, kOutputFolder) || Is(e.key, kOutputName)) {
            TakeOutput(file, e, preset, output);
            continue;
        }
        const bool isContext = std::any_of(std::begin(kContextKeys), std::end(kContextKeys),
                                           [&](const char* k) { return Is(e.key, k); });
        entries.push_back({&e, EntryArguments(tool, file, e), isContext});
        if (isContext) context.insert(context.end(), entries.back().args.begin(), entries.back().args.end());
    }
    for (const Entry& e : entries)
        if (e.context) CheckAlone({}, e.args, file, *e.entry);
    for (const Entry& e : entries)
        if (!e.context && !e.args.empty()) CheckAlone(context, e.args, file, *e.entry);
    return entries;
}

// Reads the count left by the last parse of `tool`, so it tells what the user typed only until the
// merged line is parsed.
bool Given(const CLI::App& tool, const std::string& name) {
    const CLI::Option* option = tool.get_option_no_throw(name);
    return option != nullptr && option->count() > 0;
}

}  // namespace

// Entries are checked before any is dropped, so a mistake in the preset is reported even where the
// command line overrides that entry.
std::vector<std::string> PresetArguments(const CLI::App& tool, const std::string& file, const Preset& preset,
                                         const std::string& namedOutput, PresetOutput& output) {
    const bool outputGiven = !namedOutput.empty();
    // "-o scan.png" names its format as much as --format png does.
    const bool formatGiven = GuessImageFormat(namedOutput).has_value();
    std::vector<std::string> args;
    output = PresetOutput{};
    bool areaGiven = false;
    for (const char* o : kAreaOptions) areaGiven = areaGiven || Given(tool, o);
    for (const Entry& checked : CheckedEntries(tool, file, preset, output)) {
        const std::vector<std::string>& entry = checked.args;
        const std::string name = OptionName(checked.entry->key);
        const bool area = OneOf(name, kAreaOptions);
        const bool out = name == "--output-file";
        const bool format = name == "--format";
        // With -x on the command line, a preset's page-size, l and t are left out too, not just
        // its x.
        if (Given(tool, name) || (area && areaGiven) || (out && outputGiven) || (format && formatGiven))
            continue;  // the command line wins
        args.insert(args.end(), entry.begin(), entry.end());
    }
    CheckArea(file, preset);
    // An output named on the command line displaces folder and name together. This comes before
    // the next check, so a preset with a name but no folder is accepted in that case.
    if (outputGiven) output = PresetOutput{};
    if (!output.name.empty() && output.folder.empty())
        FailAt(file, preset.Find(kOutputName)->line, "output-name needs an output-folder");
    return args;
}

PresetOutput ParseWithPreset(CLI::App& tool, const ScanOptions& given, int argc, const char* const* argv) {
    const std::string& name = given.preset;
    PresetFile file;
    std::string error;
    bool missing = false;
    const std::string path = UserPresetsPath();
    if (!ReadPresetFile(path, file, error, &missing))
        Fail(kExitUsage, error + (missing ? ". Next: write the preset there (man lumiscan, PRESETS)"
                                          : ". Next: correct the file"));
    const Preset* preset = file.Find(name);
    if (preset == nullptr)
        Fail(kExitUsage,
             "there is no preset '" + name + "' in " + path + ". Next: lumiscan presets lists them");
    PresetOutput output;
    const std::string& named = given.output.empty() ? given.batchPattern : given.output;
    const std::vector<std::string> args = PresetArguments(tool, path, *preset, named, output);
    // Preset arguments go right behind the program name: after a "--" among the user's arguments
    // they would be read as positionals. Order does not settle conflicts, since PresetArguments
    // has already left out what the user gave.
    std::vector<const char*> merged = {argv[0]};
    for (const std::string& a : args) merged.push_back(a.c_str());
    merged.insert(merged.end(), argv + 1, argv + argc);
    ParseCommandLine(tool, static_cast<int>(merged.size()), merged.data());
    return output;
}

// Does nothing without a preset folder, or when the options already name an output or a batch
// pattern.
void ApplyPresetOutput(const PresetOutput& output, ScanOptions& options) {
    if (output.folder.empty() || !options.output.empty() || !options.batchPattern.empty()) return;
    const auto format = options.format.empty() ? ImageFormat::Pnm : ParseImageFormat(options.format);
    if (!format) return;  // the scan names the unknown format
    const auto pattern = OutputName::Parse(output.name.empty() ? kDefaultOutputName : output.name);
    // The folder is not empty here, as back() requires; "scans" and "scans/" both give "scans/".
    const std::string folder = output.folder.back() == '/' ? output.folder : output.folder + "/";
    // The callback tells the pattern which candidates are taken in that folder.
    const std::string name =
        pattern->Next(std::time(nullptr), ImageFormatExtension(*format), [&](const std::string& candidate) {
            // symlink_status does not follow links, so a dangling link counts as taken. A path
            // that cannot be examined counts as free instead of throwing.
            std::error_code ignored;
            return std::filesystem::exists(std::filesystem::symlink_status(folder + candidate, ignored));
        });
    options.output = folder + name;
}

}  // namespace lumiscan
