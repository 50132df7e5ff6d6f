// Throughput of colour reduction, pixel calibration, dark-edge fill and the L*u*v*
// counting pass on a 600 dpi letter page (5,100 x 6,600 pixels, 24 bits) handed over in
// blocks of 64 lines, the way the scan pipeline feeds them. Every figure is printed as
// MB/s of source bytes and as a percentage of memcpy of the same bytes, measured in the
// same run from the processor time of the timed loops.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "cpu_rate.h"
#include "lumikit/calibrate.h"
#include "lumikit/colorreduce.h"
#include "lumikit/fillarea.h"
#include "lumikit/luvpalette.h"

namespace {

constexpr long kWidth = 5100;
constexpr long kHeight = 6600;
constexpr long kBlock = 64;
constexpr unsigned short kDpi = 600;
constexpr long kMargin = 120;  // dark lid on either side of the document

// A scanned document against a dark lid: smooth gradients with noise, dark margins.
struct Page {
    CDib dib;
    std::vector<unsigned char> pristine;
    std::vector<unsigned char> work;
    Page() {
        dib.NewPixelBmp(24, kHeight, kWidth, kDpi, kDpi);
        const long stride = dib.GetLineByte();
        pristine.assign(static_cast<size_t>(dib.GetImgsize()), 0);
        std::mt19937 rng(1234);
        for (long y = 0; y < kHeight; ++y) {
            unsigned char* line = pristine.data() + y * stride;
            for (long x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) {
                    const bool lid = x < kMargin || x >= kWidth - kMargin;
                    const long v =
                        lid ? static_cast<long>(rng() % 12)
                            : (60 + x * (c + 1) / 40 + y / 40 + static_cast<long>(rng() % 24)) % 256;
                    line[3 * x + c] = static_cast<unsigned char>(v);
                }
        }
        work = pristine;
    }
    long Bytes() const { return static_cast<long>(pristine.size()); }
    void Restore() { std::memcpy(work.data(), pristine.data(), pristine.size()); }
};

Page& ThePage() {
    static Page page;
    return page;
}

double g_memcpyRate = 0;

void Report(benchmark::State& state, const Page& page, const CpuTimer& timer) {
    ReportRate(state, static_cast<double>(page.Bytes()), timer, g_memcpyRate);
}

void BM_Memcpy(benchmark::State& state) {
    Page& page = ThePage();
    std::vector<unsigned char> to(page.pristine.size());
    const long stride = page.dib.GetLineByte();
    CpuTimer timer;
    for (auto _ : state) {
        timer.Start();
        for (long y = 0; y < kHeight; y += kBlock)
            std::memcpy(to.data() + y * stride, page.pristine.data() + y * stride,
                        static_cast<size_t>(std::min(kBlock, kHeight - y) * stride));
        benchmark::ClobberMemory();
        timer.Stop();
    }
    g_memcpyRate =
        static_cast<double>(page.Bytes()) * static_cast<double>(state.iterations()) / timer.Seconds();
    Report(state, page, timer);
}

template <typename Op>
void RunBlocks(benchmark::State& state, Op op) {
    RunPageBlocks(state, ThePage(), kHeight, kBlock, g_memcpyRate, op);
}

void BM_ReduceGray1(benchmark::State& state) {
    CDib des;
    CColorReduce reduce;
    reduce.Reset4Gray1(&ThePage().dib, &des, 0, 128);
    RunBlocks(state, [&](unsigned char* p, long n) { reduce.Convert(p, n); });
}

void BM_ReduceGray8(benchmark::State& state) {
    CDib des;
    CColorReduce reduce;
    reduce.Reset4Gray8(&ThePage().dib, &des, 0);
    RunBlocks(state, [&](unsigned char* p, long n) { reduce.Convert(p, n); });
}

// A reference of the page's width at its resolution: black levels 0 ... 99, white levels
// 180 ... 255, varying from pixel to pixel as a real sensor's do.
void LoadReference(CPixelCalibrate& cal) {
    const long stride = (3 * kWidth + 3) / 4 * 4;
    std::vector<unsigned char> ref(static_cast<size_t>(2 * stride));
    std::mt19937 rng(99);
    for (long i = 0; i < 3 * kWidth; ++i) {
        ref[static_cast<size_t>(i)] = static_cast<unsigned char>(rng() % 100);
        ref[static_cast<size_t>(stride + i)] = static_cast<unsigned char>(180 + rng() % 76);
    }
    cal.SetBlackWhite(ref.data(), kWidth, kDpi);
    const short whites[4] = {250, 250, 250, 250};
    cal.SetRefBW(0, whites);
}

void BM_PixelCalibrate(benchmark::State& state, int blackOnly) {
    CPixelCalibrate cal;
    LoadReference(cal);
    cal.Reset(&ThePage().dib, 0, 0, blackOnly);
    RunBlocks(state, [&](unsigned char* p, long n) { cal.Convert(p, n); });
}

void BM_FillArea(benchmark::State& state) {
    CFillArea fill;
    fill.Reset(&ThePage().dib, 3, 5, 30);
    RunBlocks(state, [&](unsigned char* p, long n) { fill.FillDarkEdge(p, n); });
}

void BM_LuvCount(benchmark::State& state) {
    auto luv = std::make_unique<CCIELUVPalette>();
    CDib& dib = ThePage().dib;
    RunBlocks(state, [&](unsigned char* p, long n) {
        if (p == ThePage().work.data()) luv->process_init(&dib, 8);
        luv->process_count(p, n, &dib, 8);
    });
}

void Register() {
    auto reg = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    };
    reg("memcpy/24bit", [](benchmark::State& s) { BM_Memcpy(s); });
    reg("colorreduce/24bit_to_1bit", [](benchmark::State& s) { BM_ReduceGray1(s); });
    reg("colorreduce/24bit_to_8bit_grey", [](benchmark::State& s) { BM_ReduceGray8(s); });
    reg("pixelcalibrate/24bit_general", [](benchmark::State& s) { BM_PixelCalibrate(s, 0); });
    reg("pixelcalibrate/24bit_black_only", [](benchmark::State& s) { BM_PixelCalibrate(s, 1); });
    reg("fillarea/24bit", [](benchmark::State& s) { BM_FillArea(s); });
    reg("luv/count_24bit", [](benchmark::State& s) { BM_LuvCount(s); });
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
