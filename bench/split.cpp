// What cutting the photos out of a glass costs lumiscan, for a 300 dpi glass of three
// photos (the test layout: 0, +4 and -7 degrees, two with white borders) on the white lid:
//  - "Tool/plain" and "Tool/split": the processor time of the whole tool (user + system,
//    on the virtual scanner) for a plain scan of the glass to PNG, and for --split into one
//    PNG a photo; "split_extra_pct" is how much more --split costs. Goal: under 10 %.
//  - "SplitWork": the split's own work in memory - finding the photos on a 50 dpi preview,
//    measuring their edges on the 300 dpi scan and cutting them out straight - with
//    "pct_of_plain_tool" its share of the plain tool's processor time.
//
//   build/bench/bench_split
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "child_cpu.h"
#include "../tests/lumiscan/photo_glass.h"
#include "photo_split.h"

namespace {

using lumikit::testing::GlassPhoto;
using lumiscan::Picture;

constexpr int kDpi = 300, kPreviewDpi = 50;
constexpr double kGlassWidthIn = 8.5, kGlassHeightIn = 11.7;
double g_plainToolSeconds = 0;

struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/bench_split_XXXXXX";
        path = mkdtemp(name) ? name : "";
        std::filesystem::copy(LUMIKIT_SHIPPED_DATA_DIR, path + "/data",
                              std::filesystem::copy_options::recursive);
        lumikit::testing::WritePhotoGlass(path + "/glass.bmp", lumikit::testing::ThreePhotos(), 7.5, 7.2,
                                          kDpi);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string Tool(const std::string& args) const {
        return "cd '" + path + "' && env LUMIKIT_DATA_DIR='" + path + "/data' LUMIKIT_STATE_DIR='" + path +
               "/state' LUMIKIT_REGISTRY='" + path + "/registry.db' XDG_RUNTIME_DIR='" + path +
               "' LUMIKIT_DEVICE=virtual LUMIKIT_VIRTUAL_GLASS=glass.bmp " LUMISCAN_TOOL " " + args +
               " 2>/dev/null";
    }
};

void Tool(benchmark::State& state, bool split) {
    Folder folder;
    ChildSeconds(folder.Tool("--resolution 50 -o warm.png"));  // calibration stored, lamp warm
    double seconds = 0;
    for (auto _ : state) {
        const double s = ChildSeconds(folder.Tool(split ? "--split --resolution 300 --batch=photo%d.png"
                                                        : "--resolution 300 -o glass.png"));
        if (s < 0) state.SkipWithError("lumiscan failed");
        seconds += s;
    }
    const double perRun = seconds / double(state.iterations());
    state.counters["cpu_s"] = perRun;
    if (!split) g_plainToolSeconds = perRun;
    if (split && g_plainToolSeconds > 0)
        state.counters["split_extra_pct"] = 100.0 * (perRun - g_plainToolSeconds) / g_plainToolSeconds;
}
BENCHMARK_CAPTURE(Tool, plain, false)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Tool, split, true)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The glass as a scan would show it at `dpi`: the photos on a white lid, a shadow line
// round each.
Picture RenderGlass(int dpi) {
    const std::vector<GlassPhoto> photos = lumikit::testing::ThreePhotos();
    Picture p = Picture::Blank(long(kGlassWidthIn * dpi), long(kGlassHeightIn * dpi), 3);
    const double shadow = 0.3 / 25.4;
    for (long y = 0; y < p.height; ++y)
        for (long x = 0; x < p.width; ++x) {
            unsigned char* px = p.Line(y) + 3 * x;
            const double gx = (x + 0.5) / dpi, gy = (y + 0.5) / dpi;
            px[0] = 226, px[1] = 229, px[2] = 236;
            for (const GlassPhoto& ph : photos) {
                double u = 0, v = 0;
                if (ph.PhotoPoint(gx, gy, u, v)) {
                    ph.Colour(u, v, px);
                    for (int c = 0; c < 3; ++c) px[c] = static_cast<unsigned char>(px[c] * 0.95);
                    break;
                }
                GlassPhoto grown = ph;
                grown.w += 2 * shadow, grown.h += 2 * shadow;
                if (grown.PhotoPoint(gx, gy, u, v))
                    for (int c = 0; c < 3; ++c) px[c] = static_cast<unsigned char>(px[c] * 0.6);
            }
        }
    return p;
}

void SplitWork(benchmark::State& state) {
    const Picture scan = RenderGlass(kDpi), preview = RenderGlass(kPreviewDpi);
    double seconds = 0;
    size_t cut = 0;
    for (auto _ : state) {
        const std::clock_t start = std::clock();
        const std::vector<lumiscan::GlassArea> areas = lumiscan::FindPhotos(preview, kPreviewDpi);
        for (const lumiscan::GlassArea& a : areas) {
            lumiscan::PhotoEdges edges;
            std::string why;
            const lumiscan::GlassArea px = lumiscan::Scaled(a, 0, 0, kDpi);
            if (!lumiscan::MeasurePhoto(scan, kDpi, px, 3.0 * kDpi / kPreviewDpi, edges, why)) continue;
            const Picture photo = lumiscan::CutPhoto(scan, edges);
            benchmark::DoNotOptimize(photo.pixels.data());
            ++cut;
        }
        seconds += double(std::clock() - start) / CLOCKS_PER_SEC;
    }
    const double perRun = seconds / double(state.iterations());
    state.counters["cpu_ms"] = perRun * 1000;
    state.counters["photos"] = double(cut) / double(state.iterations());
    if (g_plainToolSeconds > 0) state.counters["pct_of_plain_tool"] = 100.0 * perRun / g_plainToolSeconds;
}
BENCHMARK(SplitWork)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
