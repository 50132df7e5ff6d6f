/*
 * Declares the options of a scan, checks what was parsed and turns it into the ScanStruct record
 * for the scanner library. AddScanOptions binds the options to a ScanOptions, and
 * ReadParsedScanOptions must follow the parse to note which of them were given. CheckScanOptions
 * then refuses what can be judged without a scanner and settles the file format, and CheckedColour
 * reads the ICC profile. BuildScanStruct comes last, as it needs the limits of a connected
 * scanner; it looks names up again without testing the result, so it relies on the earlier checks
 * having passed.
 */
#include "scan_options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <strings.h>

#include "page_size.h"
#include "pdf_options.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

constexpr double kMmPerInch = 25.4;
// The help text of the tone options in AddScanOptions spells out the same limits and must change
// with these.
constexpr int kToneMin = -100, kToneMax = 100;

// A mode's name and its number in the record. The number also selects the mode's bit in kModeRules
// (1 << mode), and the checks below compare it directly: 0 is colour, 1 grey, 2 and above black
// and white.
struct ModeName {
    const char* name;
    int16_t mode;
};
// The scanning tool's names first; the library's own ("RGB") are taken too.
constexpr ModeName kModes[] = {{"Color", 0}, {"Gray", 1}, {"Lineart", 2}, {"Halftone", 3}};

// Tries kModes without regard to case, then the library's table, where a negative id means an
// unknown name. The number is not kept in ScanOptions: each function that needs it asks again by
// name.
std::optional<int16_t> ModeNumber(const std::string& name) {
    for (const ModeName& m : kModes)
        if (strcasecmp(m.name, name.c_str()) == 0) return m.mode;
    short id = Find_ScanModeID(name.c_str());
    if (id >= 0) return id;
    return std::nullopt;
}

// A name from one of the library's tables, or a usage error that lists them.
int16_t TableId(const std::string& option, const std::string& name, short (*find)(const char*),
                short (*enumerate)(char*)) {
    // find and enumerate must belong to the same table, or the message would offer names that find
    // refuses.
    short id = find(name.c_str());
    if (id < 0)
        Fail(kExitUsage, "unknown " + option + " '" + name + "'. Next: use one of " + NameList(enumerate));
    return id;
}

// Both ends belong to the range: --threshold 0 and 255 pass, 256 is refused.
void CheckRange(const std::string& option, double value, double lo, double hi, const std::string& unit = "") {
    // Written so that "nan", which reads as a number, is out of every range.
    if (!(value >= lo && value <= hi)) {
        std::ostringstream text;
        text << option << " " << value << unit << " is out of range. Next: give a value from " << lo << unit
             << " to " << hi << unit;
        Fail(kExitOutOfRange, text.str());
    }
}

// An empty list means the option was not given. "10,20" is refused for its count in any mode,
// "10,20,30" only outside colour; after that each value must be from -100 to 100.
void CheckTone(const std::string& option, const std::vector<int>& values, bool colour) {
    if (values.empty()) return;
    if (values.size() != 1 && values.size() != 3)
        Fail(kExitUsage, option + " takes one value, or three for red,green,blue");
    if (values.size() == 3 && !colour)
        Fail(kExitUsage, option + " with three values needs --mode Color. Next: give one value");
    for (int v : values) CheckRange(option, v, kToneMin, kToneMax);
}

// One value sets every channel (grey and the three colours); three set red, green, blue.
// The record is packed: its arrays are copied in and out, never addressed in place.
void SetTone(ScanStruct& s, size_t offset, const std::vector<int>& values) {
    // Holds one tone array of the record: grey at index 0, then red, green and blue, so offset
    // must be that of an array of four int16_t. It is read first so that what the values do not
    // cover stays: 10,-5,20 changes indexes 1 to 3 and leaves grey, and an empty list writes back
    // what was there.
    int16_t field[4];
    unsigned char* at = reinterpret_cast<unsigned char*>(&s) + offset;
    std::memcpy(field, at, sizeof field);
    if (values.size() == 1)
        for (int16_t& f : field) f = static_cast<int16_t>(values[0]);
    if (values.size() == 3)
        for (int c = 0; c < 3; ++c) field[c + 1] = static_cast<int16_t>(values[c]);
    std::memcpy(at, field, sizeof field);
}

}  // namespace

// enumerate writes the names one after another, each ended by a zero byte, and an empty name ends
// the list: "A", "B", "" becomes "A|B". The step of strlen + 1 moves past a name and its zero
// byte.
std::string NameList(short (*enumerate)(char*)) {
    // Zeroed so that the byte after the last name reads as the end of the list.
    char buf[1024] = {};
    enumerate(buf);
    std::string list;
    for (const char* p = buf; *p; p += std::strlen(p) + 1) list += (list.empty() ? "" : "|") + std::string(p);
    return list;
}

// The parser keeps references to the fields of o, so o must live until the command line has been
// parsed. The defaults shown by capture_default_str are the values the fields hold now. Ranges and
// contradictions are left to CheckScanOptions.
void AddScanOptions(CLI::App& app, ScanOptions& o) {
    app.add_flag("-L,--list-devices", o.listDevices, "list the scanners found and exit");
    app.add_option("--mode", o.mode, "Color|Gray|Lineart|Halftone")->capture_default_str();
    app.add_option("--resolution", o.resolution, "resolution in dpi (default: the optical resolution)");
    app.add_option("-l", o.left, "left offset of the scan area, mm")->capture_default_str();
    app.add_option("-t", o.top, "top offset of the scan area, mm")->capture_default_str();
    app.add_option("-x", o.width, "width of the scan area, mm (default: to the edge of the glass)");
    app.add_option("-y", o.height, "height of the scan area, mm (default: to the edge of the glass)");
    app.add_option(
           "--page-size", o.pageSize,
           "scan a paper size from the glass's corner: " + PageSizeNames() + ", or WIDTHxHEIGHT in mm")
        ->type_name("SIZE");
    app.add_option("--format", o.format, "pnm|tiff|png|jpeg|pdf|bmp (default: from the -o name, else pnm)");
    app.add_option("-o,--output-file", o.output, "write the image here (default: standard output)");
    app.add_flag("-p,--progress", o.progress, "show the progress of the scan on stderr");
    app.add_flag(
        "-v,--verbose", o.verbose,
        "after each page, show on stderr the scanner's time by phase (virtual seconds on the virtual "
        "scanner)");
    // expected(0, 1) allows a bare -b, which leaves batchPattern empty; only the option's count
    // then shows that a batch was asked for.
    app.add_option("-b,--batch", o.batchPattern,
                   "scan several pages; PATTERN names each file (%d: the page number), without it the "
                   "pages of a PDF or TIFF -o go into one file, else out%d.<format>")
        ->expected(0, 1);
    app.add_option("--batch-start", o.batchStart, "number of the first page")->capture_default_str();
    app.add_option("--batch-count", o.batchCount, "pages to scan (default: 1, or until the prompt is ended)");
    app.add_option("--batch-increment", o.batchIncrement, "step between page numbers")->capture_default_str();
    app.add_flag("--batch-prompt", o.batchPrompt, "ask before each page");
    app.add_option("--preset", o.preset,
                   "take the options of this preset of ~/.config/lumikit/presets.ini (lumiscan presets lists "
                   "them); options given here win")
        ->type_name("NAME");
    app.add_flag("-n,--dont-scan", o.dontScan, "check the options and connect, but do not scan");
    app.add_flag("-A,--all-options", o.allOptions, "list every option with its value and range, then exit");

    // Splits "10,20,30" at the commas into three numbers. The parser does not limit how many there
    // are; CheckTone does.
    auto tone = [&](const char* name, std::vector<int>& v, const char* what) {
        app.add_option(name, v, std::string(what) + ", -100..100; one value, or red,green,blue")
            ->delimiter(',');
    };
    tone("--brightness", o.brightness, "brightness");
    tone("--contrast", o.contrast, "contrast");
    tone("--highlight", o.highlight, "highlight");
    tone("--shadow", o.shadow, "shadow");
    tone("--gamma", o.gamma, "gamma");
    app.add_flag("--invert", o.invert, "negative image");
    app.add_flag("--equalize", o.equalize, "histogram equalisation");
    // The names come from the library's table while the options are being declared, so the help
    // shows them before any scanner is connected.
    app.add_option("--filter", o.filter, NameList(Enum_Filter));
    app.add_option("--halftone-pattern", o.halftonePattern, NameList(Enum_HTPattern));
    app.add_option("--threshold", o.threshold, "black/white threshold of line art, 0..255 (default 128)");
    app.add_option("--channel", o.channel, "channel of a grey scan: " + NameList(Enum_ImgChannel));
    app.add_flag("--fill-dark-edge", o.fillDarkEdge, "remove dark edges");
    app.add_flag("--auto-area", o.autoArea, "preview first, find the document and scan only its area");
    app.add_flag("--deskew", o.deskew,
                 "as --auto-area, and straighten the page by the skew found and cut it to its edges "
                 "(Color, Gray)");
    app.add_flag("--split", o.split,
                 "find each photo on the glass and write it straight and cut to its edges: one file a "
                 "photo with --batch=PATTERN, or the pages of a PDF or TIFF -o (Color, Gray)");
    // The "!" makes --no-rgb-correction store false. With neither form given the field stays
    // unset, a third state in which BuildScanStruct keeps the default record's choice.
    app.add_flag("--rgb-correction,!--no-rgb-correction", o.rgbCorrection,
                 "apply the scanner model's colour correction (default: off)");
    app.add_option("-i,--icc-profile", o.iccProfile,
                   "embed this ICC profile instead of sRGB (grey gamma 2.2 for grey and line art), such as "
                   "the scanner's own from lumiscan profile");
    app.add_option("--convert-to", o.convertTo,
                   "srgb: convert the pixels from the -i profile to sRGB (grey gamma 2.2), which the file "
                   "then carries");
    app.add_option("--ocr", o.ocr,
                   "PDF: an invisible text layer read by Tesseract in LANG (eng; several as eng+deu or "
                   "--ocr repeated)")
        ->type_name("LANG");
    app.add_flag("--pdfa", o.pdfa, "PDF: write PDF/A-2b, for archives");
}

// Call it once, after the parse: counts are zero before it, and a second call would add the names
// to given again.
void ReadParsedScanOptions(const CLI::App& app, ScanOptions& options) {
    // -b may come without a pattern: its presence is the switch.
    options.batch = app.count("--batch") > 0;
    // Without this flag BuildScanStruct takes the scanner's optical resolution, whatever the field
    // holds.
    options.resolutionGiven = app.count("--resolution") > 0;
    // "-o -" is standard output, as everywhere on the command line.
    if (options.output == "-") options.output.clear();
    // get_name returns the long form where an option has one, so -b is recorded as "--batch". The
    // tables below must spell their options in that form.
    for (const CLI::Option* option : app.get_options())
        if (option->count() > 0) options.given.push_back(option->get_name());
}

namespace {

// Bits of the modes an option works in, by mode number.
constexpr unsigned kColor = 1, kGray = 2, kLineart = 4, kHalftone = 8;
constexpr unsigned kToned = kColor | kGray | kHalftone;  // line art has no tone tables

// The bits of modes are 1 << mode number, so kToned is 1 + 2 + 8 = 11. The field where says the
// same in words for the warning, so the two must be changed together.
struct ModeRule {
    const char* option;
    unsigned modes;
    const char* where;
};
// An option in this table leads to a warning in the wrong mode, not to a refusal; --deskew and
// --split, which are refused, are handled in CheckedMode.
constexpr ModeRule kModeRules[] = {
    {"--threshold", kLineart, "--mode Lineart"},
    {"--halftone-pattern", kHalftone, "--mode Halftone"},
    {"--channel", kGray | kLineart | kHalftone, "--mode Gray, Lineart and Halftone"},
    {"--rgb-correction", kColor, "--mode Color"},
    {"--filter", kToned, "--mode Color, Gray and Halftone"},
    {"--equalize", kToned, "--mode Color, Gray and Halftone"},
    {"--brightness", kToned, "--mode Color, Gray and Halftone"},
    {"--contrast", kToned, "--mode Color, Gray and Halftone"},
    {"--highlight", kToned, "--mode Color, Gray and Halftone"},
    {"--shadow", kToned, "--mode Color, Gray and Halftone"},
    {"--gamma", kToned, "--mode Color, Gray and Halftone"},
};
constexpr const char* kBatchOnly[] = {"--batch-start", "--batch-count", "--batch-increment",
                                      "--batch-prompt"};

// Compares whole names in their recorded form; asking for a short form such as "-b" would find
// nothing.
bool Given(const ScanOptions& o, const char* option) {
    for (const std::string& name : o.given)
        if (name == option) return true;
    return false;
}

// Refuses an unknown mode, and --deskew or --split with mode numbers 2 and above. The later steps
// rely on this to read ModeNumber's result without a test.
int16_t CheckedMode(const ScanOptions& o) {
    auto mode = ModeNumber(o.mode);
    if (!mode)
        Fail(kExitUsage, "unknown --mode '" + o.mode + "'. Next: use one of Color|Gray|Lineart|Halftone");
    // Turning a page of black and white dots would smear them into grey.
    if (o.deskew && *mode >= 2)
        Fail(kExitUsage, "--deskew straightens colour and grey scans, not --mode " + o.mode +
                             ". Next: use --mode Color or Gray, or leave out --deskew");
    if (o.split && *mode >= 2)
        Fail(kExitUsage, "--split cuts photos from colour and grey scans, not --mode " + o.mode +
                             ". Next: use --mode Color or Gray, or leave out --split");
    return *mode;
}

// The ids are dropped here: the calls serve to refuse unknown names before the scanner is
// connected. BuildScanStruct finds the ids again and stores them unchecked.
void CheckNames(const ScanOptions& o) {
    if (!o.filter.empty()) TableId("--filter", o.filter, Find_FilterID, Enum_Filter);
    if (!o.halftonePattern.empty())
        TableId("--halftone-pattern", o.halftonePattern, Find_HTPatternID, Enum_HTPattern);
    if (!o.channel.empty()) TableId("--channel", o.channel, Find_ImgChannelID, Enum_ImgChannel);
}

// A page size is the whole area: it starts at the glass's corner and is as large as the
// paper, so options that set the area another way contradict it.
void CheckPageSize(const ScanOptions& o) {
    if (o.pageSize.empty()) return;
    std::string why;
    if (!ParsePageSize(o.pageSize, &why))
        Fail(kExitUsage, "--page-size '" + o.pageSize + "': " + why + ". Next: use one of " +
                             PageSizeNames() + ", or WIDTHxHEIGHT in mm");
    // Width and height are negative until given, so 0 or more counts as set. An offset of 0 is the
    // corner where the paper starts anyway, so -l 0 agrees with a page size.
    const bool area = o.left != 0 || o.top != 0 || o.width >= 0 || o.height >= 0;
    if (area) Fail(kExitUsage, "--page-size and -l/-t/-x/-y both set the scan area. Next: give one of them");
    // When several of these are given the message names one, --split before --deskew before
    // --auto-area.
    if (o.autoArea || o.deskew || o.split)
        Fail(kExitUsage, std::string("--page-size and ") +
                             (o.split    ? "--split"
                              : o.deskew ? "--deskew"
                                         : "--auto-area") +
                             " both set the scan area. Next: give one of them");
}

// A value that must be at least `lo`, before the scanner says how far up it may go.
void CheckAtLeast(const std::string& option, double value, double lo, const std::string& unit,
                  const std::string& next) {
    // Tested this way round so that "nan", which is not at least anything, goes on to the refusal.
    if (value >= lo) return;
    std::ostringstream text;
    text << option << " " << value << unit << " is out of range. Next: " << next;
    Fail(kExitOutOfRange, text.str());
}

// Tests only the bounds that hold for every scanner; the upper ones for resolution and area wait
// for BuildScanStruct.
void CheckNumbers(const ScanOptions& o) {
    // -1 stands for no threshold, and the record then keeps its default.
    if (o.threshold != -1) CheckRange("--threshold", o.threshold, 0, 255);
    if (o.resolutionGiven)
        CheckAtLeast("--resolution", o.resolution, 1, "dpi",
                     "give a resolution above 0 dpi (lumiscan -A shows the scanner's range)");
    CheckAtLeast("-l", o.left, 0, "mm", "give 0 mm or more, from the left edge of the glass");
    CheckAtLeast("-t", o.top, 0, "mm", "give 0 mm or more, from the top edge of the glass");
    // Negative sizes mean "to the edge of the glass" and pass. Sizes above 0 but under 0.1 mm are
    // refused later, in BuildScanStruct.
    if (o.width == 0 || o.height == 0)
        Fail(kExitOutOfRange, "an area of no width or height. Next: give -x and -y above 0");
    CheckPageSize(o);
    // -1 stands for no count given: PlanBatch makes it one page, or pages without end when it
    // prompts. So 0 is refused here with --batch, and anything below -1 by the next line even
    // without it.
    if (o.batch && o.batchCount == 0) Fail(kExitUsage, "--batch-count 0 scans nothing. Next: give 1 or more");
    if (o.batchCount < -1) CheckAtLeast("--batch-count", o.batchCount, 1, "", "give 1 or more pages");
}

// The format --format names, else the one the output's (or the pattern's) extension
// names; PNM, the scanning tool's own default, for a name without one.
ImageFormat CheckedFormat(const ScanOptions& o) {
    // --format wins over the name: --format png with -o scan.tif writes PNG.
    if (!o.format.empty()) {
        auto f = ParseImageFormat(o.format);
        if (!f)
            Fail(kExitUsage,
                 "unknown --format '" + o.format + "'. Next: use one of pnm|tiff|png|jpeg|pdf|bmp");
        return *f;
    }
    // The -o name is asked before the batch pattern, and the first one with a known extension
    // decides.
    for (const std::string* name : {&o.output, &o.batchPattern}) {
        if (auto f = GuessImageFormat(*name)) return *f;
        const std::string ext = ExtensionOf(*name);
        // An unknown extension made only of letters and digits, as in "scan.xyz", is refused, so
        // that no PNM is written under a name that promises something else. One such as "%d" in
        // "page.%d" is taken as part of the name, and the search goes on. The lambda takes
        // unsigned char because isalnum is undefined for negative values.
        const bool word = !ext.empty() && std::all_of(ext.begin(), ext.end(),
                                                      [](unsigned char c) { return std::isalnum(c) != 0; });
        if (word)
            Fail(kExitUsage, "lumiscan does not write ." + ext + " files (" + *name +
                                 "). Next: name the file .png, .tiff, .jpeg, .pdf, .pnm or .bmp, or "
                                 "give --format");
    }
    return ImageFormat::Pnm;
}

}  // namespace

// Gives the text after the last dot of the last path component, without the dot: "a/b.tar.gz"
// gives "gz". "dir.d/scan" gives nothing, as its dot lies before the slash, and so does
// "a/.hidden", where the dot is the name's first character.
std::string ExtensionOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= start) return {};  // none, or a hidden file's name
    return path.substr(dot + 1);
}

std::vector<std::string> InapplicableOptions(const ScanOptions& o) {
    std::vector<std::string> warnings;
    const auto mode = ModeNumber(o.mode);
    // For --mode Gray the bit is 1 << 1 = 2; --threshold has the mask 4, and 2 & 4 is 0, so it
    // draws a warning, while --gamma with mask 11 does not. An unknown mode gives no bit and would
    // draw a warning for each given option of the table, but CheckScanOptions refuses it first.
    const unsigned bit = mode ? 1u << *mode : 0u;
    for (const ModeRule& rule : kModeRules)
        if (Given(o, rule.option) && (rule.modes & bit) == 0)
            warnings.push_back(std::string(rule.option) + " applies to " + rule.where + " only, not --mode " +
                               o.mode + "; it is ignored");
    if (!o.batch)
        for (const char* option : kBatchOnly)
            if (Given(o, option))
                warnings.push_back(std::string(option) + " applies with --batch only; it is ignored");
    return warnings;
}

// The mode comes first because the tone checks need to know whether the scan is in colour, and the
// format before CheckPdfOptions, which takes it. Warnings are printed last, so a command line that
// is refused shows its error alone.
ImageFormat CheckScanOptions(const ScanOptions& o) {
    const bool colour = CheckedMode(o) == 0;
    CheckTone("--brightness", o.brightness, colour);
    CheckTone("--contrast", o.contrast, colour);
    CheckTone("--highlight", o.highlight, colour);
    CheckTone("--shadow", o.shadow, colour);
    CheckTone("--gamma", o.gamma, colour);
    CheckNames(o);
    CheckNumbers(o);
    const ImageFormat format = CheckedFormat(o);
    CheckPdfOptions(o, format);
    for (const std::string& warning : InapplicableOptions(o))
        std::fprintf(stderr, "lumiscan: warning: %s\n", warning.c_str());
    return format;
}

OutputColour CheckedColour(const ScanOptions& o) {
    OutputColour colour;
    if (!o.convertTo.empty() && strcasecmp(o.convertTo.c_str(), "srgb") != 0)
        Fail(kExitUsage, "unknown --convert-to '" + o.convertTo + "'. Next: use --convert-to srgb");
    // Tested before the return below, since a conversion without a source profile would otherwise
    // be dropped without a word.
    if (!o.convertTo.empty() && o.iccProfile.empty())
        Fail(kExitUsage,
             "--convert-to needs the profile of the scanner's pixels. Next: give -i scanner.icc "
             "(lumiscan profile makes one)");
    if (o.iccProfile.empty()) return colour;
    // Held by a shared pointer, so copies of the OutputColour refer to one loaded profile.
    auto profile = std::make_shared<IccProfile>(ReadIccProfile(o.iccProfile));
    if (!profile->error.empty())
        Fail(kExitUsage, profile->error + ". Next: give an ICC profile file (.icc or .icm)");
    const auto mode = ModeNumber(o.mode);
    // Bits per pixel of the image the profile must suit: 24 for colour, 8 for grey, 1 for line art
    // and halftone.
    const int bits = !mode || *mode == 0 ? 24 : *mode == 1 ? 8 : 1;
    const std::string why = CheckProfileFits(*profile, bits);
    if (!why.empty())
        Fail(kExitUsage, o.iccProfile + ": " + why + ". Next: give a profile made for --mode " + o.mode);
    colour.profile = std::move(profile);
    colour.convertToStandard = !o.convertTo.empty();
    return colour;
}

namespace {

// A glass's size is computed from its window in pixels, so a paper exactly as wide
// (Letter on an 8.5-inch glass) may come out a rounding error larger.
constexpr double kGlassSlackMm = 0.05;

// The paper's width and height, refused when the glass is smaller.
void PageArea(const std::string& name, const ScanLimits& limits, double& width, double& height) {
    // Read without a test because CheckPageSize has already refused names that do not parse.
    const PageSize page = *ParsePageSize(name);
    if (page.widthMm > limits.glassWidthMm + kGlassSlackMm ||
        page.heightMm > limits.glassHeightMm + kGlassSlackMm)
        Fail(kExitOutOfRange,
             "--page-size " + page.name + " (" + MmText(page.widthMm, page.heightMm) +
                 ") is larger than the glass (" + MmText(limits.glassWidthMm, limits.glassHeightMm) +
                 "). Next: choose a smaller size, or scan the page in parts with -l/-t/-x/-y");
    // Cuts off what the slack let through. On a glass that comes out as 215.88 mm wide, Letter at
    // 215.9 passes the test (up to 215.93) and is cut to 215.88; uncut, it would fail the -x check
    // in BuildScanStruct.
    width = std::min(page.widthMm, limits.glassWidthMm);
    height = std::min(page.heightMm, limits.glassHeightMm);
}

}  // namespace

// Starts from the library's default record and overwrites what the options set, so an option not
// given keeps the library's value unless a line below sets its own. Call it only after
// CheckScanOptions has passed: the mode, filter, channel and halftone names are used here
// unchecked.
ScanStruct BuildScanStruct(const ScanOptions& o, const ScanLimits& limits) {
    ScanStruct s{};
    short status = 0;
    SS_GetDefaultScanStruct(&status, &s);
    s.sh.nScanMode = *ModeNumber(o.mode);
    const int dpi = o.resolutionGiven ? o.resolution : limits.opticalDpi;
    // Checked as an int before the cast to int16_t below, which could otherwise change a large
    // number.
    CheckRange("--resolution", dpi, limits.minDpi, limits.maxDpi, "dpi");
    s.sh.nResolution = static_cast<int16_t>(dpi);

    // Millimetres from the corner of the glass; whole glass by default.
    CheckRange("-l", o.left, 0, limits.glassWidthMm, "mm");
    CheckRange("-t", o.top, 0, limits.glassHeightMm, "mm");
    // On a glass 216 mm wide, -l 16 without -x gives a width of 200 mm, which is also the most
    // that -x may ask for.
    double width = o.width < 0 ? limits.glassWidthMm - o.left : o.width;
    double height = o.height < 0 ? limits.glassHeightMm - o.top : o.height;
    if (!o.pageSize.empty()) PageArea(o.pageSize, limits, width, height);
    // The lower limit also catches an offset at the very edge of the glass: it passes the checks
    // above but leaves a width or height of 0.
    CheckRange("-x", width, 0.1, limits.glassWidthMm - o.left, "mm");
    CheckRange("-y", height, 0.1, limits.glassHeightMm - o.top, "mm");
    // The default record's left and top are the glass's corner in inches. They are saved because
    // fLeft and fTop are overwritten before fRight and fBottom are computed from them: -l 25.4 -x
    // 50.8 gives a left edge at origin + 1 and a right edge at origin + 3.
    const float originX = s.sh.fLeft, originY = s.sh.fTop;
    s.sh.fLeft = static_cast<float>(originX + o.left / kMmPerInch);
    s.sh.fTop = static_cast<float>(originY + o.top / kMmPerInch);
    s.sh.fRight = static_cast<float>(originX + (o.left + width) / kMmPerInch);
    s.sh.fBottom = static_cast<float>(originY + (o.top + height) / kMmPerInch);

    if (!o.channel.empty()) s.sh.nImgChannel = Find_ImgChannelID(o.channel.c_str());
    if (o.threshold >= 0) s.sh.nThreshold = static_cast<uint8_t>(o.threshold);
    s.bInvert = o.invert;
    s.bFillDarkEdge = o.fillDarkEdge;
    // The record's flag has the opposite sense, so true becomes 0. An unset option must not be
    // read as false, which would switch the correction off instead of leaving the default.
    if (o.rgbCorrection) s.bNoRGBCorrect = *o.rgbCorrection ? 0 : 1;
    // Set as soon as one tone option is given, even with the value 0. The SetTone calls below run
    // in any case, as they change nothing for an empty list.
    s.bToneAdjust = !(o.brightness.empty() && o.contrast.empty() && o.highlight.empty() && o.shadow.empty() &&
                      o.gamma.empty());
    SetTone(s, offsetof(ScanStruct, nBrightness), o.brightness);
    SetTone(s, offsetof(ScanStruct, nContrast), o.contrast);
    SetTone(s, offsetof(ScanStruct, nHighlight), o.highlight);
    SetTone(s, offsetof(ScanStruct, nShadow), o.shadow);
    SetTone(s, offsetof(ScanStruct, nGamma), o.gamma);
    if (!o.filter.empty()) s.nFilter = Find_FilterID(o.filter.c_str());
    if (!o.halftonePattern.empty()) s.nHTPattern = Find_HTPatternID(o.halftonePattern.c_str());
    // Lines come to memory top first, red-green-blue, tightly packed for the encoders.
    s.bToFile = 0;
    SS_GetSafeScanStruct(&s);
    // The repair clears equalisation: a record asks for it only after the histograms
    // of a preview were learnt (see LearnHistograms), and the scan then spreads those.
    s.bHistoEqualize = o.equalize;
    return s;
}

}  // namespace lumiscan
