// Throughput of the image toolkit's hot operations on a 600 dpi letter page (5,100 x 6,600
// pixels) handed over in blocks of 64 lines, the way the scan pipeline feeds them. Every
// figure is printed as MB/s and as a percentage of memcpy of the same bytes, measured in
// the same run. Both come from the processor time of the timed loops (std::clock), so a
// busy machine changes them less than the wall-clock columns.
//
// A second mode times one operation on a BMP file, for bench/compare:
//   bench_toolkit --make <width> <height> <8|24> <out.bmp>
//   bench_toolkit --op <convolve|dither|tone|equalize|reduce> <in.bmp> <out.bmp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lumikit/halftone.h"
#include "lumikit/histogram.h"
#include "lumikit/scaling.h"
#include "lumikit/spatial.h"
#include "lumikit/tone.h"

namespace {

constexpr long kWidth = 5100;
constexpr long kHeight = 6600;
constexpr long kBlock = 64;
constexpr unsigned short kDpi = 600;

// A page with some structure: smooth gradients plus noise, so that tables, comparisons and
// histograms see varied but not random data.
void FillPage(unsigned char* p, long width, long height, long stride, int channels) {
    std::mt19937 rng(1234);
    for (long y = 0; y < height; ++y) {
        unsigned char* line = p + y * stride;
        for (long x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const long v = (x * (c + 1) / 24 + y / 30 + static_cast<long>(rng() % 24)) & 0xFF;
                line[x * channels + c] = static_cast<unsigned char>(v);
            }
        }
        for (long i = width * channels; i < stride; ++i) line[i] = 0;
    }
}

struct Page {
    CDib dib;
    std::vector<unsigned char> pristine;
    std::vector<unsigned char> work;
    explicit Page(unsigned short bits) {
        dib.NewPixelBmp(bits, kHeight, kWidth, kDpi, kDpi);
        pristine.resize(static_cast<size_t>(dib.GetImgsize()));
        FillPage(pristine.data(), kWidth, kHeight, dib.GetLineByte(), bits / 8);
        work = pristine;
    }
    long Bytes() const { return static_cast<long>(pristine.size()); }
    void Restore() { std::memcpy(work.data(), pristine.data(), pristine.size()); }
};

Page& Grey() {
    static Page page(8);
    return page;
}
Page& Colour() {
    static Page page(24);
    return page;
}

// memcpy rate of each page size, measured first in the same run.
double g_memcpyRate[2] = {0, 0};

double& MemcpyRate(const Page& page) { return g_memcpyRate[&page == &Colour() ? 1 : 0]; }

// Processor time of a timed section.
class CpuTimer {
public:
    void Start() { start_ = std::clock(); }
    void Stop() { seconds_ += static_cast<double>(std::clock() - start_) / CLOCKS_PER_SEC; }
    double Seconds() const { return seconds_; }

private:
    std::clock_t start_ = 0;
    double seconds_ = 0;
};

void Report(benchmark::State& state, const Page& page, const CpuTimer& timer) {
    if (timer.Seconds() <= 0) return;
    const double rate = static_cast<double>(page.Bytes()) * static_cast<double>(state.iterations()) / timer.Seconds();
    state.counters["MB/s"] = rate / 1e6;
    if (MemcpyRate(page) > 0) state.counters["pct_memcpy"] = rate * 100.0 / MemcpyRate(page);
}

void BM_Memcpy(benchmark::State& state, Page& page) {
    std::vector<unsigned char> to(page.pristine.size());
    CpuTimer timer;
    for (auto _ : state) {
        timer.Start();
        for (long y = 0; y < kHeight; y += kBlock) {
            const long n = std::min(kBlock, kHeight - y) * page.dib.GetLineByte();
            const long at = y * page.dib.GetLineByte();
            std::memcpy(to.data() + at, page.pristine.data() + at, static_cast<size_t>(n));
        }
        benchmark::ClobberMemory();
        timer.Stop();
    }
    MemcpyRate(page) = static_cast<double>(page.Bytes()) * static_cast<double>(state.iterations()) / timer.Seconds();
    Report(state, page, timer);
}

// Runs `op(block, lines)` over the page in blocks of 64 lines; the page is restored from
// its pristine copy between iterations, outside the timing.
template <typename Op>
void RunBlocks(benchmark::State& state, Page& page, Op op) {
    const long stride = page.dib.GetLineByte();
    CpuTimer timer;
    for (auto _ : state) {
        state.PauseTiming();
        page.Restore();
        state.ResumeTiming();
        timer.Start();
        for (long y = 0; y < kHeight; y += kBlock) op(page.work.data() + y * stride, std::min(kBlock, kHeight - y));
        benchmark::ClobberMemory();
        timer.Stop();
    }
    Report(state, page, timer);
}

void BM_ToneTable(benchmark::State& state, Page& page, short channel) {
    CGammaFilter tone(10, 20, 0, 3, 0);
    tone.SetChannel(channel);
    tone.Reset(&page.dib);
    RunBlocks(state, page, [&](unsigned char* p, long n) { tone.Convert(p, n); });
}

void BM_HistogramCount(benchmark::State& state, Page& page) {
    CHistogram histo;
    histo.Reset(&page.dib);
    RunBlocks(state, page, [&](unsigned char* p, long n) { histo.Count(p, n); });
    benchmark::DoNotOptimize(histo.GetTable()[128]);
}

void BM_Halftone(benchmark::State& state, Page& page) {
    CDib des;
    CHalftone ht;
    ht.SetPattern("Checkerboard");
    ht.Reset(&page.dib, &des);
    RunBlocks(state, page, [&](unsigned char* p, long n) { ht.Convert(p, n); });
}

void BM_Spatial(benchmark::State& state, Page& page, const char* mask) {
    CSpatialFilter filter;
    filter.SetMask(mask);
    filter.Reset(&page.dib);
    RunBlocks(state, page, [&](unsigned char* p, long n) { filter.Convert(p, n); });
}

// 600 -> 300 dpi on both axes, in place.
void BM_ScaleReduce(benchmark::State& state, Page& page, int average) {
    CDib des;
    CScaling scaling;
    CpuTimer timer;
    for (auto _ : state) {
        state.PauseTiming();
        page.Restore();
        scaling.Reset(&page.dib, &des, 300, 0, average);
        state.ResumeTiming();
        timer.Start();
        const long stride = page.dib.GetLineByte();
        for (long y = 0; y < kHeight; y += kBlock)
            scaling.Convert(nullptr, page.work.data() + y * stride, std::min(kBlock, kHeight - y), 1);
        benchmark::ClobberMemory();
        timer.Stop();
    }
    Report(state, page, timer);
}

// 600 -> 900 dpi on both axes into a destination block.
void BM_ScaleEnlarge(benchmark::State& state, Page& page) {
    CDib des;
    CScaling scaling;
    scaling.Reset(&page.dib, &des, 900, 0);
    std::vector<unsigned char> out(static_cast<size_t>((scaling.CalcMaxDesBNLine(kBlock) + 1) * des.GetLineByte()));
    CpuTimer timer;
    for (auto _ : state) {
        state.PauseTiming();
        scaling.Reset(&page.dib, &des, 900, 0);
        state.ResumeTiming();
        timer.Start();
        const long stride = page.dib.GetLineByte();
        for (long y = 0; y < kHeight; y += kBlock)
            scaling.Convert(out.data(), page.pristine.data() + y * stride, std::min(kBlock, kHeight - y), 1);
        benchmark::ClobberMemory();
        timer.Stop();
    }
    Report(state, page, timer);
}

void Register() {
    auto reg = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    };
    reg("memcpy/8bit", [](benchmark::State& s) { BM_Memcpy(s, Grey()); });
    reg("memcpy/24bit", [](benchmark::State& s) { BM_Memcpy(s, Colour()); });
    reg("tone/8bit", [](benchmark::State& s) { BM_ToneTable(s, Grey(), 0); });
    reg("tone/24bit_all", [](benchmark::State& s) { BM_ToneTable(s, Colour(), 0); });
    reg("tone/24bit_green", [](benchmark::State& s) { BM_ToneTable(s, Colour(), 2); });
    reg("histogram/8bit", [](benchmark::State& s) { BM_HistogramCount(s, Grey()); });
    reg("histogram/24bit_luminance", [](benchmark::State& s) { BM_HistogramCount(s, Colour()); });
    reg("halftone/8bit_to_1bit", [](benchmark::State& s) { BM_Halftone(s, Grey()); });
    reg("halftone/24bit_to_4bit", [](benchmark::State& s) { BM_Halftone(s, Colour()); });
    reg("scaling/reduce_2to1_8bit", [](benchmark::State& s) { BM_ScaleReduce(s, Grey(), 0); });
    reg("scaling/reduce_2to1_24bit", [](benchmark::State& s) { BM_ScaleReduce(s, Colour(), 0); });
    reg("scaling/reduce_2to1_24bit_average", [](benchmark::State& s) { BM_ScaleReduce(s, Colour(), 1); });
    reg("scaling/enlarge_600to900_8bit", [](benchmark::State& s) { BM_ScaleEnlarge(s, Grey()); });
    reg("scaling/enlarge_600to900_24bit", [](benchmark::State& s) { BM_ScaleEnlarge(s, Colour()); });
    reg("spatial/3x3_8bit", [](benchmark::State& s) { BM_Spatial(s, Grey(), "Sharp"); });
    reg("spatial/3x3_24bit", [](benchmark::State& s) { BM_Spatial(s, Colour(), "Sharp"); });
}

// ---------------------------------------------------------------------------------------
// One operation on a BMP file, timed as a whole (read, convert, write) by the caller.

int MakeImage(long width, long height, int bits, const char* out) {
    CDib dib;
    if ((bits != 8 && bits != 24) || !dib.NewPixelBmp(static_cast<unsigned short>(bits), height, width, kDpi, kDpi) ||
        !dib.AllocBuffer(height))
        return 1;
    FillPage(dib.GetImgBuf(), width, height, dib.GetLineByte(), bits / 8);
    CFile file(out, CFile::modeCreate | CFile::modeWrite);
    return file.IsOpen() && dib.WriteBmp(file) && !file.HasError() ? 0 : 1;
}

int WriteLines(CDib& des, const unsigned char* lines, long nLine, const char* out) {
    if (!des.AllocBuffer(nLine)) return 1;
    std::memcpy(des.GetImgBuf(), lines, static_cast<size_t>(nLine * des.GetLineByte()));
    CFile file(out, CFile::modeCreate | CFile::modeWrite);
    return file.IsOpen() && des.WriteBmp(file) && !file.HasError() ? 0 : 1;
}

int RunOp(const std::string& op, const char* in, const char* out) {
    CDib src;
    {
        CFile file(in, CFile::modeRead);
        if (!file.IsOpen() || !src.ReadBmp(file)) {
            std::fprintf(stderr, "cannot read %s\n", in);
            return 1;
        }
    }
    unsigned char* lines = src.GetImgBuf();
    const long height = src.GetHeight();
    const auto t0 = std::chrono::steady_clock::now();
    int rc = 0;
    if (op == "convolve") {
        CSpatialFilter f;
        f.SetMask("Blur");
        if (!f.Reset(&src) || !f.Convert(lines, height)) rc = 1;
    } else if (op == "tone") {
        CGammaFilter f(0, 0, 0, 10, 0);
        if (!f.Reset(&src) || !f.Convert(lines, height)) rc = 1;
    } else if (op == "equalize") {
        CHistoFilter f;
        if (!f.HistoReset(&src)) rc = 1;
        for (long y = 0; rc == 0 && y < height; y += kBlock) f.HistoCount(lines + y * src.GetLineByte(), std::min(kBlock, height - y));
        f.HistoEqualization();
        if (rc == 0 && (!f.Reset(&src) || !f.Convert(lines, height))) rc = 1;
    } else if (op != "dither" && op != "reduce") {
        std::fprintf(stderr, "unknown operation %s\n", op.c_str());
        return 2;
    }
    CDib des;
    const unsigned char* result = lines;
    long resultLines = height;
    if (op == "dither") {
        CHalftone h;
        h.SetPattern("Checkerboard");
        h.Reset(&src, &des);
        if (!h.Convert(lines, height)) rc = 1;
    } else if (op == "reduce") {
        CScaling s;
        if (!s.Reset(&src, &des, 300, 0)) return 1;
        resultLines = s.Convert(nullptr, lines, height, 1);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
        std::fprintf(stderr, "%s failed on %s\n", op.c_str(), in);
        return 1;
    }
    if (des.GetInfoHeader() != nullptr) {
        rc = WriteLines(des, result, resultLines, out);
    } else {
        CFile file(out, CFile::modeCreate | CFile::modeWrite);
        rc = file.IsOpen() && src.WriteBmp(file) && !file.HasError() ? 0 : 1;
    }
    std::printf("%s: %.1f ms in the operation\n", op.c_str(), ms);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--make") == 0) {
        if (argc != 6) return 2;
        return MakeImage(std::atol(argv[2]), std::atol(argv[3]), std::atoi(argv[4]), argv[5]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--op") == 0) {
        if (argc != 5) return 2;
        return RunOp(argv[2], argv[3], argv[4]);
    }
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
