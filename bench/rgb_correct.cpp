// Throughput of the RGB correction on a 600 dpi letter page (5,100 x 6,600 pixels, 24
// bits) handed over in blocks of 64 lines, as the scan pipeline feeds it: with the
// identity matrix (three byte tables) and with a mixing matrix (nine product tables).
// Figures are MB/s of page bytes from the processor time of the timed loops.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cpu_rate.h"
#include "service/rgb_correct.h"

namespace {

constexpr long kWidth = 5100;
constexpr long kHeight = 6600;
constexpr long kBlock = 64;

struct Page {
    CDib dib;
    std::vector<unsigned char> pristine, work;
    Page() {
        dib.NewPixelBmp(24, kHeight, kWidth, 600, 600);
        pristine.resize(static_cast<size_t>(dib.GetImgsize()));
        // Every byte value, in no order a cache would favour.
        for (size_t i = 0; i < pristine.size(); ++i)
            pristine[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
        work = pristine;
    }
    long Bytes() const { return static_cast<long>(pristine.size()); }
    void Restore() { work = pristine; }
};

// A correction file with neutral input tables and the given matrix numbers.
std::string WriteCorrection(const double (&m)[9]) {
    const std::string path = "/tmp/lumikit-bench-rgb-" + std::to_string(::getpid()) + ".dat";
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i) std::fprintf(f, "T%d %d\n", c, i);
        for (double v : m) std::fprintf(f, "M %.9g\n", v / 256);
        std::fclose(f);
    }
    return path;
}

void BM_RgbCorrect(benchmark::State& state, const double (&matrix)[9]) {
    static Page page;
    lumikit::service::CRGBCorrect rc;
    rc.Init();
    const std::string path = WriteCorrection(matrix);
    if (!rc.ReadFile(path.c_str())) state.SkipWithError("correction file not read");
    std::remove(path.c_str());
    rc.SetOutput(2.2, 1.0);
    rc.SetDib(&page.dib);
    RunPageBlocks(state, page, kHeight, kBlock, 0, [&](unsigned char* p, long n) { rc.Convert(p, n); });
}

constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr double kMixing[9] = {1.29, -0.25, -0.04, -0.18, 1.36, -0.19, -0.03, -0.30, 1.32};

}  // namespace

BENCHMARK_CAPTURE(BM_RgbCorrect, identity, kIdentity)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RgbCorrect, matrix, kMixing)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
