// lumiscan profile: the scanner's own colour profile from a chart whose patch colours a
// reference file gives. The glass is scanned in colour with the tool's options (150 dpi
// unless --resolution says), the chart found (its frame, or an IT8.7/2 target's patch
// area, at the small angle a hand-laid chart lies at), each patch's levels measured, a
// matrix/shaper profile fitted and written, and how near it brings the patches to their
// reference said in CIEDE2000. With --check, a profile already made is judged on the
// chart instead (a chart it was not made from tells how well it holds).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "chart_finder.h"
#include "command.h"
#include "platform/staged_file.h"
#include "scan_options.h"
#include "scan_page.h"
#include "scanner_profile.h"
#include "scanner_session.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

constexpr int kChartDpi = 150;

// A non-empty `check` selects judging; `output` and `matrixOnly` then have no effect.
struct ProfileOptions {
    std::string chart;
    std::string output = "scanner.icc";
    std::string check;
    bool matrixOnly = false;
};

// The scan's lines kept in memory for the chart finder.
class MemoryWriter final : public ImageWriter {
public:
    // Holds a reference, so the image must outlive the writer.
    explicit MemoryWriter(RgbImage& image) : m_image(image) {}
    bool NewPage(const ImageFormatInfo& info) override {
        if (info.bitsPerPixel != 24) return Fail("the chart needs a colour scan");
        m_image = RgbImage{info.width, info.height, double(info.xDpi), double(info.yDpi), {}};
        // Widening before multiplying keeps a large scan from overflowing int. A page of 1275 x
        // 1650 pixels reserves 6,311,250 bytes, so adding lines does not reallocate.
        m_image.rgb.reserve(size_t(info.width) * size_t(info.height) * 3);
        m_pages = 1;
        return true;
    }
    // Copies only the pixels of each line and drops the padding: at 1275 pixels and a stride of
    // 3828, 3825 bytes are kept. Rows in the image are therefore packed.
    bool WriteLines(const unsigned char* lines, int n, long stride) override {
        for (int k = 0; k < n; ++k)
            m_image.rgb.insert(m_image.rgb.end(), lines + k * stride, lines + k * stride + m_image.width * 3);
        m_lines += n;
        return true;
    }
    // A scan that delivered fewer lines than the page announced counts as failed.
    bool Finish() override { return m_lines == m_image.height; }
    int Pages() const override { return m_pages; }

private:
    RgbImage& m_image;
    int m_pages = 0;
};

// Works on a copy, so the tool's own options stay as given. Colour is forced whatever mode was
// asked for, and any profile or conversion is cleared so that the patches are measured in the
// scanner's own levels. The options are checked before the session opens, and the session ends on
// return, before the chart is measured.
RgbImage ScanGlass(const ToolContext& context) {
    ScanOptions o = *context.scan;
    o.mode = "Color";
    if (!o.resolutionGiven) o.resolution = kChartDpi, o.resolutionGiven = true;
    o.iccProfile.clear(), o.convertTo.clear();
    CheckScanOptions(o);
    ScannerSession session(context.deviceName);
    const ScanStruct settings = BuildScanStruct(o, LimitsOf(session.Caps()));
    RgbImage image;
    MemoryWriter writer(image);
    std::fprintf(stderr, "lumiscan: scanning the chart at %d dpi...\n", o.resolution);
    ScanPage(settings, writer, o.progress);
    return image;
}

// The three steps stop at the first failure. errno is cleared beforehand so that a failure without
// a system error does not print an unrelated reason.
void WriteProfile(const std::string& path, const std::vector<unsigned char>& bytes) {
    lumikit::platform::StagedFile file;
    errno = 0;
    if (!file.Create(path) ||
        !file.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ||
        !file.Commit())
        Fail(kExitOutput, "cannot write " + path + (errno ? std::string(": ") + std::strerror(errno) : "") +
                              ". Next: choose a file in a folder you can write to");
}

std::string AccuracyText(const ProfileAccuracy& a) {
    char text[160];
    std::snprintf(text, sizeof text, "%d patches, mean CIEDE2000 %.2f, largest %.2f (%s)", a.patches, a.mean,
                  a.max, a.worst.c_str());
    return text;
}

// Both input files are read before the scan, so a mistake in either costs no scanner time. Making
// and judging then share one path: `profile` holds either the given bytes or the newly fitted
// ones, and the same accuracy check runs on it.
int MakeProfile(const ToolContext& context, const ProfileOptions& p) {
    ChartReference chart;
    std::string error;
    if (!LoadChartReference(p.chart, chart, error))
        Fail(kExitUsage, error + ". Next: give the chart's reference file, such as profile-chart.it8");
    std::vector<unsigned char> profile;
    if (!p.check.empty()) {
        IccProfile given = ReadIccProfile(p.check);
        // Runs only after a successful read, so that it cannot overwrite the read error; 24 is the
        // colour depth in bits that the profile must suit.
        if (given.error.empty()) given.error = CheckProfileFits(given, 24);
        if (!given.error.empty()) Fail(kExitUsage, given.error + ". Next: give the scanner's RGB profile");
        profile = given.bytes;
    }
    RgbImage image = ScanGlass(context);
    if (!MeasureChart(image, chart, error))
        Fail(kExitFailure,
             error + ". Next: lay the chart flat and square on the glass, inside the scanned area");
    // Below 0.05 the angle would print as 0.0 degrees, so nothing is said.
    if (std::abs(chart.angleDegrees) >= 0.05)
        std::fprintf(stderr, "lumiscan: the chart lies %.1f degrees from square; read along its edges\n",
                     chart.angleDegrees);
    if (p.check.empty()) {
        const std::string name =
            "lumiscan scanner profile" + std::string(p.matrixOnly ? " (matrix only)" : "");
        profile = FitScannerProfile(
            chart.patches, p.matrixOnly ? ProfileFit::MatrixOnly : ProfileFit::MatrixShaper, name, error);
        if (profile.empty()) Fail(kExitFailure, error + ". Next: check the chart and its reference file");
    }
    // A new profile is judged on the same patches it was fitted to, so its figure shows how close
    // the fit is, not how it does on another chart.
    const ProfileAccuracy accuracy = CheckScannerProfile(profile, chart.patches, error);
    if (!error.empty()) Fail(kExitFailure, error);
    // Writing comes after the accuracy check, so a profile that fails it never reaches the output
    // path. The result line goes to standard output, while the notes during the scan go to
    // standard error.
    if (p.check.empty()) {
        WriteProfile(p.output, profile);
        std::printf("%s: %s\n", p.output.c_str(), AccuracyText(accuracy).c_str());
    } else {
        std::printf("%s on %s: %s\n", p.check.c_str(), p.chart.c_str(), AccuracyText(accuracy).c_str());
    }
    return kExitOk;
}

CommandRun AddProfileCommand(CLI::App& tool, const ToolContext& context) {
    auto* sub = tool.add_subcommand("profile",
                                    "scan a colour chart and make the scanner's ICC profile from its "
                                    "reference file (for -i and --convert-to srgb)");
    // The parser keeps references to these fields and fills them after this function has returned.
    // The returned callback shares ownership, which keeps them alive until the command runs;
    // `context` is held by reference and must outlive the callback.
    auto options = std::make_shared<ProfileOptions>();
    sub->add_option("--chart", options->chart, "the chart's reference file (CGATS text)")->required();
    sub->add_option("-o,--output-file", options->output, "write the profile here")->capture_default_str();
    sub->add_option("--check", options->check,
                    "judge this profile on the chart instead of making one (nothing is written)");
    sub->add_flag("--matrix-only", options->matrixOnly,
                  "fit a colour matrix alone, without tone curves (to compare)");
    return [&context, options] { return MakeProfile(context, *options); };
}

}  // namespace

LUMISCAN_COMMAND(profile, AddProfileCommand);

}  // namespace lumiscan
