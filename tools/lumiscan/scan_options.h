// The scanning options of the command line, in the conventions of the standard Linux
// scanning tool, and how they become the scan service's settings record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "api/scan_limits.h"
#include "colour_writer.h"
#include "image_writer.h"
#include "lumikit/lumikit.h"

namespace lumiscan {

struct ScanOptions {
    std::string mode = "Color";
    int resolution = 0;            // when given (resolutionGiven); else the optical resolution
    bool resolutionGiven = false;  // --resolution was on the command line
    // Millimetres; a negative width or height reaches to the end of the glass.
    double left = 0, top = 0, width = -1, height = -1;
    std::string pageSize;  // --page-size: a named paper size or WxH mm, at the glass's corner
    std::string format;    // empty: from the output name, else pnm
    std::string output;    // empty (or "-" on the command line): standard output
    bool progress = false;
    bool verbose = false;  // -v: the machine time of each page

    bool batch = false;
    std::string batchPattern;  // empty: one multi-page file, or "out%d.<ext>"
    int batchStart = 1, batchCount = -1, batchIncrement = 1;
    bool batchPrompt = false;

    std::string preset;  // --preset: a named set of these options from the user's file

    bool dontScan = false, allOptions = false, listDevices = false;

    // Tone adjustments: one value for every channel, or red,green,blue.
    std::vector<int> brightness, contrast, highlight, shadow, gamma;
    bool invert = false, equalize = false, fillDarkEdge = false;
    std::optional<bool> rgbCorrection;
    std::string filter, halftonePattern, channel;
    int threshold = -1;

    bool autoArea = false;
    bool deskew = false;  // implies autoArea
    bool split = false;   // every photo on the glass its own image, straight and cut to its edges

    std::string iccProfile;        // -i: the profile the file carries (or the pixels' profile with convertTo)
    std::string convertTo;         // "srgb": the pixels converted from iccProfile to sRGB
    std::vector<std::string> ocr;  // OCR languages of a PDF's text layer, each "eng" or "eng+deu"
    bool pdfa = false;             // a PDF/A-2b file

    // The options the command line named, as their long names ("--threshold"), for the
    // warnings about options that do not apply.
    std::vector<std::string> given;
};

// Adds the options to the tool's top level.
void AddScanOptions(CLI::App& app, ScanOptions& options);

// What the parsed command line says beyond the option values themselves.
void ReadParsedScanOptions(const CLI::App& app, ScanOptions& options);

// The checks that need no scanner: names, value ranges, options that go together, the
// output format. Throws a ToolError. Returns the output format. Options that do not
// apply in the mode are named in a warning on stderr.
ImageFormat CheckScanOptions(const ScanOptions& options);

// The colour the options ask for: -i read and checked against the mode, --convert-to
// checked. Throws a ToolError naming what is wrong.
OutputColour CheckedColour(const ScanOptions& options);

// The warnings for options that do not apply in the chosen mode or without --batch,
// one line each; empty when every option given applies.
std::vector<std::string> InapplicableOptions(const ScanOptions& options);

// Ranges that depend on the connected scanner: the scanner interface's own.
using lumikit::api::LimitsOf;
using lumikit::api::ScanLimits;

// The settings record for the options, from the scanner's defaults; checks the
// resolution and area against `limits` (throws a ToolError naming the range).
ScanStruct BuildScanStruct(const ScanOptions& options, const ScanLimits& limits);

// A file name's extension without the dot; empty when it has none.
std::string ExtensionOf(const std::string& path);

// The names of a name table of the library, "a|b|c".
std::string NameList(short (*enumerate)(char*));

}  // namespace lumiscan
