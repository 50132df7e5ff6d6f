// What colour profiles cost lumiscan on a 300 dpi colour scan of the whole glass (the
// virtual scanner's built-in chart), to PNG:
//  - "Tool/plain", "Tool/scanner_profile", "Tool/convert": the processor time of the whole
//    tool (user + system, on the virtual scanner) for a scan tagged with the default sRGB,
//    tagged with the scanner's own profile (-i), and converted to sRGB with it
//    (--convert-to srgb); "extra_pct" is how much more than the plain scan each costs.
//  - "Encode/none", "Encode/tagged", "Encode/convert": the same page's lines through the
//    PNG encoder in memory without a profile, with sRGB embedded, and converted from the
//    scanner's profile; "pct_of_plain_tool" is the time beyond "none" as a share of the
//    plain tool's. Goal for tagging (and the conversion): under 10 %.
//
// On the 2-core CI class of machine (RelWithDebInfo): plain 1.13 s; -i +4 %, --convert-to
// +4 % (the run-to-run spread is a few per cent); in memory, embedding sRGB costs 0.1 % of
// the plain tool, converting a noisy page 13.6 % (Little CMS, about 11 ns a pixel; the
// chart's flat areas hit its one-pixel cache, hence the tool's smaller figure).
//
//   build/bench/bench_colour_profile
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_cpu.h"
#include "colour_writer.h"
#include "icc_profile.h"
#include "image_writer.h"

namespace {

constexpr int kDpi = 300;
constexpr double kGlassWidthIn = 8.5, kGlassHeightIn = 11.7;
double g_plainToolSeconds = 0;

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A folder with the shipped settings, the scanner's profile made from its chart once.
struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/bench_colour_profile_XXXXXX";
        path = mkdtemp(name) ? name : "";
        std::filesystem::copy(LUMIKIT_SHIPPED_DATA_DIR, path + "/data",
                              std::filesystem::copy_options::recursive);
        ChildSeconds(Tool("-x 130 -y 85 profile --chart data/profile-chart.it8 -o scanner.icc",
                          "LUMIKIT_VIRTUAL_GLASS=data/profile-chart.bmp"));
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string Tool(const std::string& args, const std::string& env = "") const {
        return "cd '" + path + "' && env LUMIKIT_DATA_DIR='" + path + "/data' LUMIKIT_STATE_DIR='" + path +
               "/state' LUMIKIT_REGISTRY='" + path + "/registry.db' XDG_RUNTIME_DIR='" + path +
               "' LUMIKIT_DEVICE=virtual " + env + " " LUMISCAN_TOOL " " + args + " >/dev/null 2>&1";
    }
};

Folder& SharedFolder() {
    static Folder folder;
    return folder;
}

void Tool(benchmark::State& state, const std::string& options) {
    Folder& folder = SharedFolder();
    ChildSeconds(folder.Tool("--resolution 50 -o warm.png"));  // calibration stored, lamp warm
    double seconds = 0;
    for (auto _ : state) {
        const double s = ChildSeconds(folder.Tool("--resolution 300 " + options + " -o glass.png"));
        if (s < 0) state.SkipWithError("lumiscan failed");
        seconds += s;
    }
    const double perRun = seconds / double(state.iterations());
    state.counters["cpu_s"] = perRun;
    if (options.empty()) g_plainToolSeconds = perRun;
    if (!options.empty() && g_plainToolSeconds > 0)
        state.counters["extra_pct"] = 100.0 * (perRun - g_plainToolSeconds) / g_plainToolSeconds;
}

// A scanner-like page: smooth ramps with noise, one band of lines repeated.
struct Page {
    int width = int(kGlassWidthIn * kDpi), height = int(kGlassHeightIn * kDpi);
    long stride = long(width) * 3;
    std::vector<unsigned char> band;
    Page() {
        band.resize(size_t(stride) * 64);
        unsigned seed = 12345;
        for (size_t i = 0; i < band.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            band[i] =
                static_cast<unsigned char>((i / 3 % size_t(width)) * 255 / size_t(width) + (seed >> 16) % 5);
        }
    }
};

double g_noneSeconds = 0;

void Encode(benchmark::State& state, int variant) {
    const Page page;
    const std::string out = "/tmp/bench_colour_profile_" + std::to_string(getpid()) + ".png";
    lumiscan::OutputColour colour;
    if (variant == 2) {
        colour.profile = std::make_shared<lumiscan::IccProfile>(
            lumiscan::ReadIccProfile(SharedFolder().path + "/scanner.icc"));
        colour.convertToStandard = true;
    }
    double seconds = 0;
    for (auto _ : state) {
        const double t0 = ProcessCpuSeconds();
        auto writer =
            lumiscan::WithColour(lumiscan::CreateImageWriter(lumiscan::ImageFormat::Png, out), colour);
        if (variant == 0) writer->SetProfile(nullptr, false);
        bool ok = writer->NewPage({page.width, page.height, 24, kDpi, kDpi});
        for (int done = 0; ok && done < page.height; done += 64)
            ok = writer->WriteLines(page.band.data(), std::min(64, page.height - done), page.stride);
        if (!(ok && writer->Finish())) state.SkipWithError("encoding failed");
        seconds += ProcessCpuSeconds() - t0;
    }
    std::filesystem::remove(out);
    const double perPage = seconds / double(state.iterations());
    state.counters["cpu_s"] = perPage;
    if (variant == 0) g_noneSeconds = perPage;
    if (variant > 0 && g_plainToolSeconds > 0)
        state.counters["pct_of_plain_tool"] = 100.0 * (perPage - g_noneSeconds) / g_plainToolSeconds;
}

}  // namespace

BENCHMARK_CAPTURE(Tool, plain, std::string())->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Tool, scanner_profile, std::string("-i scanner.icc"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Tool, convert, std::string("-i scanner.icc --convert-to srgb"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Encode, none, 0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Encode, tagged, 1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Encode, convert, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
