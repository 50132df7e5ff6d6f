// Named presets: sets of scanning options kept under a name in an INI file, one
// section per preset, the keys named as lumiscan's options without their dashes
// ("resolution = 300", "page-size = A4", "x = 100"), besides "output-folder" and
// "output-name" (where a scan goes, see output_name.h):
//
//   [Invoices]
//   mode = Gray
//   resolution = 300
//   page-size = A4
//   format = pdf
//   output-folder = /srv/documents/consume
//
// This file reads the file and checks its shape (every line a section or a key, every
// key in a section, no preset or key twice); what the keys may hold is checked by the
// program that applies them. Every mistake is named by file and line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumiscan {

struct PresetEntry {
    std::string key, value;
    int line = 0;
};

struct Preset {
    std::string name;
    int line = 0;  // of its [section]
    std::vector<PresetEntry> entries;

    const PresetEntry* Find(const std::string& key) const;
};

struct PresetFile {
    std::string path;
    std::vector<Preset> presets;

    // The preset of that name (names compare without regard to case, as INI sections do).
    const Preset* Find(const std::string& name) const;
};

// Reads and checks `path`. False with `error` ("FILE:LINE: what is wrong", or what kept
// the file from being read); `missing` tells a file that is not there at all.
bool ReadPresetFile(const std::string& path, PresetFile& file, std::string& error, bool* missing = nullptr);

// The user's file: $XDG_CONFIG_HOME/lumikit/presets.ini, else ~/.config/lumikit/presets.ini.
std::string UserPresetsPath();

// One line for a listing: "Gray, 300 dpi, A4, pdf, into /srv/documents/consume".
std::string PresetSummary(const Preset& preset);

// "FILE:LINE: " for messages about a line of the file.
std::string FileLine(const std::string& path, int line);

}  // namespace lumiscan
