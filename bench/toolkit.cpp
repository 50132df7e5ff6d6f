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

#include "cpu_rate.h"
#include "lumikit/halftone.h"
#include "lumikit/histogram.h"
#include "lumikit/scaling.h"
#include "lumikit/spatial.h"
#include "lumikit/tone.h"

namespace {

constexpr long kWidth = 5100;
constexpr long kHeight = 6600;
// 6,600 is not a multiple of 64: a page is 103 full blocks plus a last one of 8 lines, which is
// why the loops clip the count with std::min.
constexpr long kBlock = 64;
constexpr unsigned short kDpi = 600;

// A page with some structure: smooth gradients plus noise, so that tables, comparisons and
// histograms see varied but not random data.
void FillPage(unsigned char* p, long width, long height, long stride, int channels) {
    // The fixed seed makes the page identical from run to run, so figures stay comparable and
    // --make writes the same pixels for the same arguments.
    std::mt19937 rng(1234);
    for (long y = 0; y < height; ++y) {
        unsigned char* line = p + y * stride;
        for (long x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // The mask wraps the gradient instead of clamping it. At x = 5,099, c = 2, y = 0
                // and noise 0 the sum is 5,099 * 3 / 24 = 637, stored as 637 - 512 = 125.
                const long v = (x * (c + 1) / 24 + y / 30 + static_cast<long>(rng() % 24)) & 0xFF;
                line[x * channels + c] = static_cast<unsigned char>(v);
            }
        }
        // Clears the padding behind the pixels, so a file from --make has defined bytes there when
        // the width leaves a line shorter than its stride.
        for (long i = width * channels; i < stride; ++i) line[i] = 0;
    }
}

// The dib only describes the page; its pixels live in the two vectors. In-place operations
// overwrite work, and Restore copies pristine back over it, which relies on both vectors keeping
// the size set in the constructor.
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

// Built on the first call, so filling the page happens before the benchmark that asked for it
// enters its loop.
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

// Pages are told apart by address: slot 1 is the colour page, anything else lands in slot 0. The
// comparison calls Colour() and so builds the colour page even in a grey-only run; the callers
// here do that outside their timed loops.
double& MemcpyRate(const Page& page) { return g_memcpyRate[&page == &Colour() ? 1 : 0]; }

void Report(benchmark::State& state, const Page& page, const CpuTimer& timer) {
    ReportRate(state, static_cast<double>(page.Bytes()), timer, MemcpyRate(page));
}

// Copies block by block like the operations do, so that the base figure is taken over the same
// division of the page.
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
    // Must be stored before Report, which reads it back as the base. The library may call this
    // function several times with growing iteration counts; a later call overwrites the rate of an
    // earlier one. As an example, 100 passes over 33,660,000 grey bytes in 0.5 s give 6.73e9 bytes
    // per second.
    MemcpyRate(page) =
        static_cast<double>(page.Bytes()) * static_cast<double>(state.iterations()) / timer.Seconds();
    Report(state, page, timer);
}

// op receives the start of a block and its number of lines. The rate is looked up when this is
// called, so the memcpy benchmark of the same page must have run by then.
template <typename Op>
void RunBlocks(benchmark::State& state, Page& page, Op op) {
    RunPageBlocks(state, page, kHeight, kBlock, MemcpyRate(page), op);
}

void BM_ToneTable(benchmark::State& state, Page& page, short channel) {
    CGammaFilter tone(10, 20, 0, 3, 0);
    tone.SetChannel(channel);
    tone.Reset(&page.dib);
    RunBlocks(state, page, [&](unsigned char* p, long n) { tone.Convert(p, n); });
}

void BM_HistogramCount(benchmark::State& state, Page& page) {
    CHistogram histo;
    // Reset runs once per call and not per page, so the counter is not cleared between passes.
    histo.Reset(&page.dib);
    RunBlocks(state, page, [&](unsigned char* p, long n) { histo.Count(p, n); });
    // Reading one entry through DoNotOptimize gives the counts a use, so the compiler cannot drop
    // the counting as dead work.
    benchmark::DoNotOptimize(histo.GetTable()[128]);
}

void BM_Halftone(benchmark::State& state, Page& page) {
    CDib des;
    CHalftone ht;
    ht.SetPattern("Checkerboard");
    // des takes the description of the result only. Convert gets no destination, so the halftoned
    // lines replace the source in the block.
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
        // The reduction overwrites work, so each pass needs a fresh page and a scaler reset to its
        // start. Both are kept out of the wall-clock time here and out of the processor time by
        // starting the timer later.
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
    // This first Reset is for sizing: the line bound and the stride of des used below depend on
    // it.
    scaling.Reset(&page.dib, &des, 900, 0);
    // 900 / 600 = 1.5, so 64 lines become about 96 longer ones and cannot go back into the source
    // block. One block's output is enough, with a spare line, because the next block overwrites
    // it.
    std::vector<unsigned char> out(
        static_cast<size_t>((scaling.CalcMaxDesBNLine(kBlock) + 1) * des.GetLineByte()));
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
    // The rate counts source bytes, although the output has 1.5 * 1.5 = 2.25 times as many pixels.
    Report(state, page, timer);
}

void Register() {
    auto reg = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    };
    // The memcpy entries come first because benchmarks run in the order of registration by default
    // and the others need these rates. A filter that leaves them out leaves the base at 0.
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
// One operation on a BMP file, for bench/compare.

int MakeImage(long width, long height, int bits, const char* out) {
    CDib dib;
    // The order matters: the format must be set before AllocBuffer can size a buffer for all
    // lines. The result is the exit code, 0 or 1.
    if ((bits != 8 && bits != 24) ||
        !dib.NewPixelBmp(static_cast<unsigned short>(bits), height, width, kDpi, kDpi) ||
        !dib.AllocBuffer(height))
        return 1;
    FillPage(dib.GetImgBuf(), width, height, dib.GetLineByte(), bits / 8);
    CFile file(out, CFile::modeCreate | CFile::modeWrite);
    return file.IsOpen() && dib.WriteBmp(file) && !file.HasError() ? 0 : 1;
}

// Streams the file through the operation in blocks of 64 lines, the way the scan
// pipeline works: read a block, convert it in place, write what it produced.
int RunOp(const std::string& op, const char* in, const char* out) {
    CFile fin(in, CFile::modeRead);
    CDib src;
    if (!fin.IsOpen() || !src.ReadBmpHead(fin)) {
        std::fprintf(stderr, "cannot read %s\n", in);
        return 1;
    }
    const bool grey = src.IsGray8() != 0;
    const bool needsGrey = op == "dither" || op == "equalize";
    // Any other name, even an unknown one, counts as wanting 24 bits here, so the "unknown
    // operation" branch below is reached only with a 24-bit image.
    if ((needsGrey && !grey) || (!needsGrey && src.GetNBit() != 24)) {
        std::fprintf(stderr, "%s wants a %s image\n", op.c_str(), needsGrey ? "grey 8-bit" : "24-bit");
        return 1;
    }
    const long stride = src.GetLineByte();
    const long height = src.GetHeight();
    // Where the pixel lines begin, just behind the head; equalize returns here for its second
    // pass.
    const int64_t dataStart = static_cast<int64_t>(fin.GetPosition());

    CSpatialFilter spatial;
    CGammaFilter gamma(0, 0, 0, 10, 0);
    CHistoFilter histo;
    CHalftone halftone;
    CScaling scaling;
    CDib des;
    CDib* result = &src;
    std::vector<unsigned char> block(static_cast<size_t>(kBlock * stride));
    double opSeconds = 0;
    // Adds up wall-clock time of the operation alone, leaving file access out. fn must return a
    // value because r cannot be void, hence the dummy 1 in the equalize step.
    auto timed = [&](auto&& fn) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = fn();
        opSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r;
    };
    auto readBlock = [&](long n) {
        return fin.Read(block.data(), static_cast<uint32_t>(n * stride)) == n * stride;
    };

    bool ok = true;
    if (op == "convolve") {
        ok = spatial.SetMask("Blur") && spatial.Reset(&src);
    } else if (op == "tone") {
        ok = gamma.Reset(&src);
    } else if (op == "equalize") {
        // Equalizing takes two passes: the whole file is counted first, the mapping is made from
        // those counts, and the file is then rewound so that the common loop below can convert it.
        // Without the seek that loop would start at the end of the data.
        ok = histo.HistoReset(&src);
        for (long y = 0; ok && y < height; y += kBlock) {
            const long n = std::min(kBlock, height - y);
            ok = readBlock(n) && timed([&] { return histo.HistoCount(block.data(), n); });
        }
        timed([&] {
            histo.HistoEqualization();
            return 1;
        });
        ok = ok && histo.Reset(&src) && fin.Seek(dataStart, CFile::begin) == dataStart;
    } else if (op == "dither") {
        ok = halftone.SetPattern("Checkerboard") && halftone.Reset(&src, &des);
        result = &des;
    } else if (op == "reduce") {
        ok = scaling.Reset(&src, &des, 300, 0);
        result = &des;
    } else {
        std::fprintf(stderr, "unknown operation %s\n", op.c_str());
        return 2;
    }
    CFile fout(out, CFile::modeCreate | CFile::modeWrite);
    ok = ok && fout.IsOpen() && result->WriteBmpHead(fout);
    // Output lines can be shorter than source lines. Reducing 5,100 colour pixels from 600 to 300
    // dpi gives 2,550 * 3 = 7,650 bytes, padded to 7,652.
    const long outStride = result->GetLineByte();
    for (long y = 0; ok && y < height; y += kBlock) {
        const long n = std::min(kBlock, height - y);
        if (!readBlock(n)) {
            ok = false;
            break;
        }
        // Lines now in block, or -1 on failure. The first four operations keep the line count and
        // return a success flag, which is turned into n; the scaler returns its own count, about
        // 32 for 64 lines at 2:1, and 0 is accepted as nothing to write yet.
        const long produced = timed([&]() -> long {
            if (op == "convolve") return spatial.Convert(block.data(), n) ? n : -1;
            if (op == "tone") return gamma.Convert(block.data(), n) ? n : -1;
            if (op == "equalize") return histo.Convert(block.data(), n) ? n : -1;
            if (op == "dither") return halftone.Convert(block.data(), n) ? n : -1;
            return scaling.Convert(nullptr, block.data(), n, 1);
        });
        ok = produced >= 0 && fout.Write(block.data(), static_cast<uint32_t>(produced * outStride));
    }
    if (!ok || fout.HasError()) {
        std::fprintf(stderr, "%s failed on %s\n", op.c_str(), in);
        return 1;
    }
    std::printf("%s: %.1f ms in the operation\n", op.c_str(), opSeconds * 1000.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The file modes are handled before the benchmark library sees the arguments. A wrong argument
    // count exits with 2, a failed operation with 1.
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
