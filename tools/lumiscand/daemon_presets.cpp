/*
 * Presets from a file become scan requests the daemon can offer, or messages saying why not.
 * LoadDaemonPresets reads the file and passes each preset to ReadPreset, which applies its entries
 * one at a time to a Reading and then checks how they fit together. An empty `why` is what marks
 * success along that path. Presets that pass must still have a folder below one of the resolved
 * roots, and one refused preset does not stop the others.
 */
#include "daemon_presets.h"

#include <cmath>
#include <filesystem>

#include <strings.h>

#include "page_size.h"
#include "presets.h"

namespace lumiscand {

namespace {

namespace fs = std::filesystem;
using lumiscan::FileLine;
using lumiscan::Preset;
using lumiscan::PresetEntry;

constexpr double kMmPerInch = 25.4;

// Keys and values are matched without regard to case.
bool Is(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Millimetres in the protocol's unit, 1/300 inch.
int Hundredths(double mm) { return static_cast<int>(std::lround(mm / kMmPerInch * 300)); }

std::optional<double> Number(const std::string& text, double lo) {
    // Limiting the characters first keeps out what strtod would otherwise take: signs, exponents,
    // hexadecimal, "inf" and leading spaces.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at a second point, so "1.2.3" fails on the end check. Both limits are
    // themselves allowed.
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v < lo || v > 10000) return std::nullopt;
    return v;
}

// The flags record which kinds of key were seen, so that conflicts can be judged after the last
// entry, whatever their order in the file.
struct Reading {
    DaemonPreset preset;
    bool pageSize = false, edges = false, folder = false;
    std::string why;  // the first mistake, "FILE:LINE: ..."
};

// An unknown word returns false and leaves the request as it was.
bool Mode(const std::string& v, ScanRequest& r) {
    if (Is(v, "Color"))
        r.mode = ColorMode::Rgb24;
    else if (Is(v, "Gray"))
        r.mode = ColorMode::Grayscale8;
    else if (Is(v, "Lineart"))
        r.mode = ColorMode::BlackAndWhite1;
    else
        return false;
    return true;
}

bool Format(const std::string& v, ScanRequest& r) {
    if (Is(v, "png"))
        r.format = DocumentFormat::Png;
    else if (Is(v, "jpeg") || Is(v, "jpg"))
        r.format = DocumentFormat::Jpeg;
    else if (Is(v, "pdf"))
        r.format = DocumentFormat::Pdf;
    else
        return false;
    return true;
}

// The area keys: a page size, or the edges of an area in millimetres.
std::string AreaKey(const PresetEntry& e, Reading& reading) {
    ScanRequest& r = reading.preset.request;
    if (Is(e.key, "page-size")) {
        std::string why;
        const auto page = lumiscan::ParsePageSize(e.value, &why);
        if (!page) return "page-size " + e.value + ": " + why;
        // A page size sits at the glass corner and sets all four fields, which is why it cannot be
        // combined with the edge keys. A width of 210 mm becomes 2480 units.
        r.xOffset = r.yOffset = 0;
        r.width = Hundredths(page->widthMm);
        r.height = Hundredths(page->heightMm);
        reading.pageSize = true;
        return {};
    }
    // x and y are a width and a height, not positions. Their least value, 0.1 mm, still rounds to
    // 1 unit, so neither becomes 0.
    const bool size = Is(e.key, "x") || Is(e.key, "y");
    const auto mm = Number(e.value, size ? 0.1 : 0);
    if (!mm) return e.key + " = " + e.value + ": give millimetres, " + (size ? "above 0" : "0 or more");
    int& field = Is(e.key, "l")   ? r.xOffset
                 : Is(e.key, "t") ? r.yOffset
                 : Is(e.key, "x") ? r.width
                                  : r.height;
    // A key given twice keeps its last value.
    field = Hundredths(*mm);
    reading.edges = true;
    return {};
}

std::string OutputKey(const PresetEntry& e, Reading& reading) {
    std::string why;
    if (Is(e.key, "output-name")) {
        const auto pattern = lumiscan::OutputName::Parse(e.value, &why);
        if (!pattern) return "output-name " + e.value + ": " + why;
        reading.preset.pattern = *pattern;
        return {};
    }
    // The test for empty must come first, as front() needs a character. Only the form is checked
    // here; AllowedFolder later looks at whether the folder exists and where it lies.
    if (e.value.empty() || e.value.front() != '/')
        return "output-folder " + e.value + ": give the whole path";
    reading.preset.folder = e.value;
    reading.folder = true;
    return {};
}

// What is wrong with one entry; empty when it is good.
std::string ReadEntry(const PresetEntry& e, Reading& reading) {
    ScanRequest& r = reading.preset.request;
    if (Is(e.key, "mode"))
        return Mode(e.value, r) ? "" : "mode " + e.value + ": the daemon scans Color, Gray or Lineart";
    if (Is(e.key, "format"))
        return Format(e.value, r) ? "" : "format " + e.value + ": the daemon writes png, jpeg or pdf";
    if (Is(e.key, "resolution")) {
        const auto dpi = Number(e.value, 1);
        // Whole numbers only: "300" and "300.0" pass, "300.5" does not.
        if (!dpi || *dpi != std::floor(*dpi))
            return "resolution " + e.value + ": give dots per inch, such as 300";
        reading.preset.resolution = static_cast<int>(*dpi);
        return {};
    }
    if (Is(e.key, "ocr")) {
        // Tesseract's names joined by "+"; whether the daemon has them is the loader's to say.
        const bool plain =
            !e.value.empty() && e.value.find_first_not_of(
                                    "abcdefghijklmnopqrstuvwxyz"
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+") == std::string::npos;
        if (!plain) return "ocr " + e.value + ": give Tesseract's language names, such as eng or eng+deu";
        r.ocrLanguages = e.value;
        return {};
    }
    for (const char* key : {"page-size", "l", "t", "x", "y"})
        if (Is(e.key, key)) return AreaKey(e, reading);
    if (Is(e.key, "output-folder") || Is(e.key, "output-name")) return OutputKey(e, reading);
    return "'" + e.key +
           "' is not a key the daemon applies (mode, resolution, page-size, l, t, x, y, format, " +
           "output-folder, output-name)";
}

// The preset as the daemon scans it, or the message that refuses it.
Reading ReadPreset(const std::string& path, const Preset& p) {
    Reading reading;
    reading.preset.name = p.name;
    reading.preset.summary = lumiscan::PresetSummary(p);
    // Reading stops at the first mistake, so a preset gives one message, with the line of the
    // entry at fault.
    for (const PresetEntry& e : p.entries) {
        const std::string why = ReadEntry(e, reading);
        if (!why.empty()) {
            reading.why = FileLine(path, e.line) + why;
            return reading;
        }
    }
    // These checks need all the entries, and only the first that applies is reported.
    if (reading.pageSize && reading.edges)
        reading.why = FileLine(path, p.line) + "page-size and l/t/x/y both set the area of [" + p.name + "]";
    else if (!reading.preset.request.ocrLanguages.empty() &&
             reading.preset.request.format != DocumentFormat::Pdf)
        reading.why =
            FileLine(path, p.Find("ocr")->line) + "ocr needs format = pdf: only a PDF carries the text";
    else if (!reading.folder)
        reading.why = FileLine(path, p.line) + "[" + p.name + "] names no output-folder to scan into";
    return reading;
}

// The summary without the folder: a client is told what a button scans, not the
// daemon's paths.
std::string WithoutFolder(const std::string& summary, const std::string& folder) {
    // The folder must be given as the preset wrote it, since it is searched for as text.
    const std::string part = "into " + folder;
    const size_t at = summary.find(part);
    if (at == std::string::npos) return summary;
    std::string s = summary;
    s.erase(at, part.size());
    // One separator goes with the folder, so that no stray comma stays: "Color, into /srv/a, png"
    // becomes "Color, png". The one before it is preferred; the one after goes when the folder
    // came first.
    if (at >= 2 && s.compare(at - 2, 2, ", ") == 0)
        s.erase(at - 2, 2);
    else if (s.compare(at, 2, ", ") == 0)
        s.erase(at, 2);
    // Nothing is left when the folder was all the summary said.
    return s.empty() ? "the whole glass" : s;
}

}  // namespace

// The roots must already be resolved, because the comparison below works on the text of the paths.
// On success the resolved folder is returned, not the one passed in.
std::optional<std::string> AllowedFolder(const std::string& folder, const std::vector<std::string>& roots,
                                         std::string& why) {
    std::error_code ec;
    // Resolving links first means a link below a root is judged by where it leads. canonical also
    // fails for a path that does not exist.
    const fs::path real = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(real, ec)) {
        why = "the folder " + folder + " does not exist";
        return std::nullopt;
    }
    for (const std::string& root : roots) {
        const fs::path base = fs::path(root).lexically_normal();
        const auto rel = real.lexically_relative(base);
        // Paths are compared by whole components. Below the root /srv/scans, /srv/scans/a gives
        // "a" and the root itself gives ".", both allowed; /srv/scans2 gives "../scans2" and is
        // refused.
        if (!rel.empty() && *rel.begin() != "..") return real.string();
    }
    why = "the folder " + folder + (real.string() != folder ? " (" + real.string() + ")" : "") +
          " is not below the state folder nor an output-folders entry of the daemon's configuration";
    return std::nullopt;
}

PresetLoad LoadDaemonPresets(const std::string& path, const std::vector<std::string>& allowed,
                             const std::string& stateDir, bool missingOk) {
    PresetLoad load;
    lumiscan::PresetFile file;
    std::string error;
    bool missing = false;
    if (!lumiscan::ReadPresetFile(path, file, error, &missing)) {
        // A missing file is passed over in silence only when the caller allows it; any other read
        // error is reported.
        if (!(missing && missingOk)) load.refused.push_back(error);
        return load;
    }
    std::vector<std::string> roots;
    for (const std::string& folder : allowed) {
        std::error_code ec;
        const fs::path real = fs::canonical(folder, ec);
        // A configured folder that cannot be resolved is left out of the roots, so presets that
        // point below it are refused.
        if (!ec) roots.push_back(real.string());
    }
    std::error_code ec;
    // Unlike the folders above, the state folder may not exist yet, and weakly_canonical accepts
    // that. An empty name adds no root.
    if (const fs::path state = fs::weakly_canonical(stateDir, ec); !ec && !stateDir.empty())
        roots.push_back(state.string());
    for (const Preset& p : file.presets) {
        Reading reading = ReadPreset(path, p);
        std::string why;
        if (reading.why.empty()) {
            const auto folder = AllowedFolder(reading.preset.folder, roots, why);
            if (folder) {
                // The summary must be trimmed before the next line replaces the folder with its
                // resolved path, which the summary may not contain.
                reading.preset.summary = WithoutFolder(reading.preset.summary, reading.preset.folder);
                reading.preset.folder = *folder;
                reading.preset.folderName = fs::path(*folder).filename().string();
                load.presets.push_back(reading.preset);
                continue;
            }
            reading.why = FileLine(path, p.line) + "[" + p.name + "]: " + why;
        }
        // Both kinds of refusal arrive here: a mistake in the entries and a folder that is not
        // allowed.
        load.refused.push_back(reading.why + "; the preset is not offered");
    }
    return load;
}

}  // namespace lumiscand
