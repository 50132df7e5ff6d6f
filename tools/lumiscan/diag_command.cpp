// lumiscan diag: the image-quality measurements on the connected scanner - start-stop
// (with and without the carriage stopping), abrupt streaks and correlated noise - or the
// correlated noise of a given BMP, printed as one table of figures and their meaning.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "command.h"
#include "lumikit/wintypes.h"
#include "platform/staged_file.h"
#include "scanner_session.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

// CLI11 fills these fields while parsing and RunDiag reads them afterwards. When several are
// given, targetFile wins over noiseFile, and both win over the scans.
struct DiagOptions {
    std::string dir = ".";   // where the scans and the marked copies go
    std::string noiseFile;   // measure this BMP's correlated noise only
    bool columns = false;    // column series instead of line series
    std::string targetFile;  // write the virtual scanner's target here and stop
};

// The start-stop area on the target: both bands (2.0-3.35 and 5.35-6.7 inch) over half
// an inch of its slanted edges; the streak strip is fixed by the measurement.
constexpr float kStartStopArea[4] = {0.0f, 0.05f, 6.8f, 0.5f};
constexpr short kStartStopDpi = 300;
constexpr short kStreakDpi = 600;  // enough lines for the second block

// The widths are minimums: a longer figure or value pushes the rest of its row to the right and is
// not cut. The table goes to stdout and the progress messages to stderr, so redirecting the output
// keeps the table apart.
void Row(const std::string& figure, const std::string& value, const char* meaning) {
    std::printf("%-40s %-26s %s\n", figure.c_str(), value.c_str(), meaning);
}

// All three numbers are passed on whatever the format uses; printf ignores surplus arguments, so
// callers with two figures hand in 0 as the third. Each conversion must be a floating-point one,
// and text beyond 95 characters is cut.
std::string Format(const char* format, double a, double b, double c) {
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// `r` holds 18 figures: 9 for each band, in them 3 for each channel, in them minimum, maximum and
// deviation. Band 2, blue starts at 9 * 1 + 3 * 2 = 15 and takes r[15] to r[17], the last three.
void StartStopRows(const char* run, const double* r) {
    static const char* const kBands[2] = {"band 1", "band 2"};
    static const char* const kChannels[3] = {"red", "green", "blue"};
    for (int band = 0; band < 2; ++band)
        for (int c = 0; c < 3; ++c) {
            const double* s = r + 9 * band + 3 * c;
            Row(std::string("start-stop ") + run + ", " + kBands[band] + ", " + kChannels[c],
                Format("%.3f / %.3f / %.4f", s[0], s[1], s[2]),
                band == 0 ? "edge movement per line at 2.0-3.35 in, pixels: min / max / deviation"
                          : "the same at 5.35-6.7 in (all 0: no edge found)");
        }
}

// The measurement reads BMPs stored bottom line first; lumiscan writes them top line first
// (a negative height), so that they stream. Such a file is measured through a turned copy.
class BottomUpCopy {
public:
    // Each early return leaves m_copy empty, and Path() then gives the original file: one that is
    // already bottom-up is measured as it is, and an unreadable one is left for the measurement to
    // refuse.
    explicit BottomUpCopy(const std::string& path) : m_path(path) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        BITMAPFILEHEADER file{};
        BITMAPINFOHEADER info{};
        if (bytes.size() < sizeof file + sizeof info) return;
        std::memcpy(&file, bytes.data(), sizeof file);
        std::memcpy(&info, bytes.data() + sizeof file, sizeof info);
        // 0x4D42 is "BM" read as a little-endian word. A positive height means the bottom line
        // already comes first, so there is nothing to turn.
        if (file.bfType != 0x4D42 || info.biHeight >= 0 || info.biBitCount != 24 || info.biWidth <= 0) return;
        // BMP lines are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes
        // (15 + 3) / 4 * 4 = 16.
        const size_t stride = (static_cast<size_t>(info.biWidth) * 3 + 3) / 4 * 4;
        const size_t height = static_cast<size_t>(-static_cast<long>(info.biHeight));
        // The offset is compared first so that the unsigned subtraction cannot wrap. Dividing by
        // the stride avoids a product of height and stride that a damaged header could make
        // overflow; the stride is not zero because the width is positive.
        if (file.bfOffBits > bytes.size() || (bytes.size() - file.bfOffBits) / stride < height) return;
        std::string turned = bytes.substr(0, file.bfOffBits);
        for (size_t y = height; y-- > 0;) turned.append(bytes, file.bfOffBits + y * stride, stride);
        info.biHeight = static_cast<LONG>(height);
        std::memcpy(turned.data() + sizeof file, &info, sizeof info);
        // The process id keeps two runs at the same time from writing to one copy.
        m_copy = (std::filesystem::temp_directory_path() /
                  ("lumiscan-noise-" + std::to_string(::getpid()) + ".bmp"))
                     .string();
        std::ofstream out(m_copy, std::ios::binary);
        if (!(out << turned)) m_copy.clear();
    }
    // Removes the turned copy, never the file that was given. The error_code form does not throw,
    // which a destructor must not do.
    ~BottomUpCopy() {
        std::error_code ignored;
        if (!m_copy.empty()) std::filesystem::remove(m_copy, ignored);
    }
    // The reference points into this object, so the object has to outlive its use.
    const std::string& Path() const { return m_copy.empty() ? m_path : m_copy; }

private:
    std::string m_path, m_copy;
};

// Measures through the turned copy where one was needed, but names the given file in the error,
// since the copy's path would mean nothing to the user. `file` stays in scope to the end, which
// keeps the copy on disk during the measurement.
void NoiseRows(const std::string& given, bool columns) {
    const BottomUpCopy file(given);
    const std::string& path = file.Path();
    const int low[3] = {0, 0, 0}, high[3] = {255, 255, 255};
    double mx[3], mn[3];
    if (!IQ_CalcCorrNoise(columns ? 1 : 0, path.c_str(), low, high, mx, mn))
        Fail(kExitFailure, given +
                               " cannot be measured: it does not open or is not a 24-bit BMP. "
                               "Next: give a true-colour BMP scan");
    static const char* const kChannels[3] = {"red", "green", "blue"};
    for (int j = 0; j < 3; ++j)
        Row(std::string(columns ? "column" : "line") + " noise, " + kChannels[j],
            Format("%+.3f / %+.3f", mx[j], mn[j], 0),
            columns ? "largest / smallest departure of a column's mean level from the straight trend"
                    : "largest / smallest departure of a line's mean level from the straight trend");
}

// The scans go into --dir: a folder that cannot take them shows before the scanner moves.
void CheckFolderWritable(const std::string& dir) {
    lumikit::platform::StagedFile probe;
    // Cleared so that an old error is not reported as the cause; if Create fails without setting
    // errno, the message falls back to "not a folder".
    errno = 0;
    if (probe.Create(dir + "/diag-startstop.bmp")) return;
    const std::string why = errno != 0 ? std::strerror(errno) : "not a folder";
    Fail(kExitOutput, "the scans cannot be written into " + dir + ": " + why +
                          ". Next: give --dir a folder that exists and can be written");
}

int RunDiag(const ToolContext& context, const DiagOptions& o) {
    if (!o.targetFile.empty()) {
        if (IQ_WriteTarget(o.targetFile.c_str()) != 1)
            Fail(kExitOutput, "cannot write " + o.targetFile + ". Next: choose a folder you may write to");
        std::printf(
            "target written to %s; lay it on the virtual scanner's glass with "
            "LUMIKIT_VIRTUAL_GLASS=%s\n",
            o.targetFile.c_str(), o.targetFile.c_str());
        return kExitOk;
    }
    // Measuring a given BMP puts no scan into --dir, so the folder matters just for the scanning
    // run.
    if (o.noiseFile.empty()) CheckFolderWritable(o.dir);
    Row("figure", "value", "meaning");
    if (!o.noiseFile.empty()) {
        NoiseRows(o.noiseFile, o.columns);
        return kExitOk;
    }

    // Made after the two modes above have returned, so they get by without a scanner.
    ScannerSession session(context.deviceName);
    const std::string startStop = o.dir + "/diag-startstop.bmp", strip = o.dir + "/diag-strip.bmp";
    const float* a = kStartStopArea;
    double on[18], off[18];
    // The size of the result array, which also picks the run: 18 here for the carriage that stops,
    // -18 below for the one that runs through. It is passed by address, hence set anew before the
    // second call.
    short n = 18;
    std::fprintf(stderr, "lumiscan: start-stop, carriage stopping and restarting...\n");
    if (!IQ_CalcStartStop(a[0], a[1], a[2], a[3], kStartStopDpi, 128, startStop.c_str(), on, &n))
        Fail(kExitTransfer,
             "the start-stop scan failed. Next: check the scanner and that " + o.dir + " may be written");
    n = -18;
    std::fprintf(stderr, "lumiscan: start-stop, carriage running through...\n");
    if (!IQ_CalcStartStop(a[0], a[1], a[2], a[3], kStartStopDpi, 128, startStop.c_str(), off, &n))
        Fail(kExitTransfer, "the start-stop scan failed. Next: check the scanner");
    double steps[4] = {};
    // -1 is what the table explains as "none", so a slot the measurement leaves alone reads
    // correctly.
    long columns[4] = {-1, -1, -1, -1};
    short slots = 4;
    std::fprintf(stderr, "lumiscan: streaks across the strip...\n");
    if (!IQ_CalcAbruptStreaks(kStreakDpi, strip.c_str(), steps, columns, &slots))
        Fail(kExitTransfer,
             "the streak scan failed. Next: check the scanner and that " + o.dir + " may be written");

    // Printed after the last scan has succeeded: a scan that fails leaves no figures behind, just
    // the heading row.
    StartStopRows("stopping", on);
    StartStopRows("running", off);
    // One label for each slot, in the order of `steps` and `columns`; a change to the number of
    // slots has to change all three.
    static const char* const kBlocks[4] = {
        "streak, lines 15-64, 2 columns", "streak, lines 15-64, 20 columns",
        "streak, lines 273-322, 2 columns", "streak, lines 273-322, 20 columns"};
    for (int k = 0; k < slots; ++k)
        Row(kBlocks[k], Format("%.3f at column %.0f", steps[k], static_cast<double>(columns[k]), 0),
            "largest lightness step (L*) between column groups two apart (column -1: none)");
    // Reuses the strip that the streak measurement was told to store, so the noise figures need no
    // further scan.
    NoiseRows(strip, o.columns);
    std::printf(
        "\nscans in %s: diag-startstop.bmp, diag-strip.bmp; tracked edges marked in ss_stopchk.bmp, "
        "ss_nostopchk.bmp\n",
        o.dir.c_str());
    return kExitOk;
}

// Runs before the command line is parsed. The options keep references to the fields of `o`, so it
// lives on the heap and the returned function shares its ownership; a local DiagOptions would be
// gone by then. `context` is captured by reference, must outlive that function, and is read when
// the command runs.
CommandRun AddDiagCommand(CLI::App& tool, const ToolContext& context) {
    auto* sub = tool.add_subcommand("diag", "image-quality figures: start-stop, streaks, correlated noise");
    auto o = std::make_shared<DiagOptions>();
    sub->add_option("--dir", o->dir, "folder for the scans and marked copies")->capture_default_str();
    sub->add_option("--noise-file", o->noiseFile, "only the correlated noise of this 24-bit BMP; no scanner");
    sub->add_flag("--columns", o->columns, "correlated noise of columns instead of lines");
    sub->add_option("--write-target", o->targetFile,
                    "write the virtual scanner's test target (BMP) and stop");
    return [&context, o] { return RunDiag(context, *o); };
}

}  // namespace

LUMISCAN_COMMAND(diag, AddDiagCommand);

}  // namespace lumiscan
