// The daemon's presets: the presets of the command-line tool's file format (a section per
// preset, keys named as lumiscan's options) that the page offers as buttons, each scanning
// straight into its folder, the way a document manager's consume folder is fed.
//
// The daemon writes only below its state folder or below a folder its configuration
// allows (output-folders): a preset whose folder lies elsewhere (after symbolic links are
// followed) is refused when the presets are loaded, and a request names a preset, never a
// path. The keys are those the daemon applies: mode (Color, Gray, Lineart), resolution,
// page-size or l/t/x/y, format (png, jpeg, pdf), ocr (with pdf: the PDF carries its text),
// output-folder (required), output-name.
// Any other key, or a bad value, refuses the preset with a message naming file and line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output_name.h"
#include "scan_types.h"

namespace lumiscand {

struct DaemonPreset {
    std::string name;
    std::string summary;     // "Gray, 300 dpi, A4, pdf": what the button does
    ScanRequest request;     // the area in 1/300 inch; no width: the whole glass
    int resolution = 0;      // 0: the page's default, else one the scanner must offer
    std::string folder;      // with symbolic links resolved
    std::string folderName;  // its last part, for the page: never the whole path
    lumiscan::OutputName pattern = *lumiscan::OutputName::Parse(lumiscan::kDefaultOutputName);
};

struct PresetLoad {
    std::vector<DaemonPreset> presets;
    std::vector<std::string> refused;  // one message per preset refused, or for the file
};

// Reads `path`. `allowed` are the folders the daemon may write into besides its state
// folder (`stateDir`); a missing file is `missingOk` (the default file need not exist).
PresetLoad LoadDaemonPresets(const std::string& path, const std::vector<std::string>& allowed,
                             const std::string& stateDir, bool missingOk);

// The folder's canonical form when it lies in (or is) one of `roots` (canonical too);
// nullopt with `why` otherwise.
std::optional<std::string> AllowedFolder(const std::string& folder, const std::vector<std::string>& roots,
                                         std::string& why);

}  // namespace lumiscand
