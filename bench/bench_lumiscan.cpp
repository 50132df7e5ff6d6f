// lumiscan's own cost of a full-page colour scan in each format, at 300 and 600 dpi:
//  - "tool_share": the processor time the tool spends beyond the scan service (encoding
//    the finished lines and writing the file) as a share of the time the page's raw
//    colour lines take on the USB bus (1,216,000 bytes/s of bulk data). Goals: PNG 5%,
//    the other formats 2%.
//  - "peak_rss_mb": the peak resident memory of a process that streams the whole page
//    through the encoder to a file; it must not grow with the page (300 vs 600 dpi within
//    a few MB).
// The page is a scanner-like image (smooth ramps, edges and sensor noise) made once per
// resolution and fed in blocks of 1 MB, as the tool feeds the lines of SS_Scan.
//
//   build/bench/bench_bench_lumiscan
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "image_writer.h"

namespace {

using lumiscan::ImageFormat;

constexpr double kBusBytesPerSecond = 1'216'000.0;
constexpr double kPageWidthIn = 8.5, kPageHeightIn = 11.7;
constexpr long kBlockBytes = 1L << 20;
// A band of distinct lines that the page repeats: enough to look like a page to the
// compressors, small enough not to count in the memory figure.
constexpr int kBandLines = 64;

struct Page {
    int width, height;
    long stride;
    std::vector<unsigned char> band;  // kBandLines lines
};

Page MakePage(int dpi) {
    Page p;
    p.width = static_cast<int>(kPageWidthIn * dpi);
    p.height = static_cast<int>(kPageHeightIn * dpi);
    p.stride = (p.width * 3L + 3) / 4 * 4;
    p.band.resize(static_cast<size_t>(p.stride) * kBandLines);
    unsigned seed = 12345;
    for (int y = 0; y < kBandLines; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c) {
                seed = seed * 1103515245u + 12345u;
                const int noise = static_cast<int>((seed >> 16) % 7) - 3;
                const int ramp = (x * 255 / p.width + c * 40) % 256;
                const int edge = (x / 97 + y / 13) % 5 == 0 ? -90 : 0;
                p.band[y * p.stride + x * 3 + c] =
                    static_cast<unsigned char>(std::clamp(ramp + edge + noise, 0, 255));
            }
    return p;
}

// Streams the page through the writer into `path` in blocks as the scan delivers them.
bool EncodePage(ImageFormat format, const Page& page, const std::string& path) {
    auto writer = lumiscan::CreateImageWriter(format, path);
    if (!writer || !writer->NewPage({page.width, page.height, 24, 300, 300})) return false;
    const int block = static_cast<int>(std::max(1L, std::min<long>(kBlockBytes / page.stride, kBandLines)));
    std::vector<unsigned char> lines(page.band.begin(), page.band.begin() + block * page.stride);
    for (int done = 0; done < page.height;) {
        const int n = std::min(block, page.height - done);
        if (!writer->WriteLines(lines.data(), n, page.stride)) return false;
        done += n;
    }
    return writer->Finish();
}

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// The peak resident memory, in MB, of a fresh process (this program again, started with
// --encode) that makes the page and encodes it: a forked copy would carry this
// process's own memory into the figure.
double PeakRssOfEncoding(ImageFormat format, int dpi, const std::string& path) {
    const std::string f = std::to_string(static_cast<int>(format)), d = std::to_string(dpi);
    char* argv[] = {const_cast<char*>("bench_lumiscan"), const_cast<char*>("--encode"),
                    const_cast<char*>(f.c_str()),        const_cast<char*>(d.c_str()),
                    const_cast<char*>(path.c_str()),     nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss / 1024.0;
}

void BM_FullPageColour(benchmark::State& state) {
    const auto format = static_cast<ImageFormat>(state.range(0));
    const int dpi = static_cast<int>(state.range(1));
    const Page page = MakePage(dpi);
    const std::string path =
        "/tmp/bench-lumiscan-" + std::to_string(getpid()) + "." + lumiscan::ImageFormatExtension(format);
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = ProcessCpuSeconds();
        if (!EncodePage(format, page, path)) state.SkipWithError("encoding failed");
        cpu += ProcessCpuSeconds() - t0;
    }
    const double busSeconds = static_cast<double>(page.width) * page.height * 3 / kBusBytesPerSecond;
    state.counters["tool_share_pct"] = 100.0 * cpu / state.iterations() / busSeconds;
    state.counters["peak_rss_mb"] = PeakRssOfEncoding(format, dpi, path);
    state.counters["bus_s"] = busSeconds;
    state.SetLabel(std::string(lumiscan::ImageFormatName(format)) + " " + std::to_string(dpi) + " dpi");
    std::remove(path.c_str());
}

void Formats(benchmark::internal::Benchmark* b) {
    for (ImageFormat f : {ImageFormat::Pnm, ImageFormat::Tiff, ImageFormat::Png, ImageFormat::Jpeg,
                          ImageFormat::Pdf, ImageFormat::Bmp})
        for (int dpi : {300, 600}) b->Args({static_cast<long>(f), dpi});
}

BENCHMARK(BM_FullPageColour)->Apply(Formats)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--encode") {
        const Page page = MakePage(std::atoi(argv[3]));
        return EncodePage(static_cast<ImageFormat>(std::atoi(argv[2])), page, argv[4]) ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
