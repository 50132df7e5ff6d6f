// Line recomposition throughput, in bytes of output per second, next to a plain copy of
// the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/recompose.h"

namespace {

using lumikit::engine::Recomposer;
using lumikit::engine::RecomposeSetup;

// A full-width 300 dpi line: 2550 pixels.
constexpr uint32_t kPixels = 2550;
constexpr uint32_t kRawLines = 256;

// Mode 0 gives three output bytes a pixel (7650 a line), other modes one (2550); a scanned line is
// two bytes longer, 7652 or 2552.
RecomposeSetup Setup(int mode, double step, double sep) {
    RecomposeSetup s;
    s.colorMode = mode;
    s.desiredPPL = kPixels;
    s.desiredBPL = mode == 0 ? 3 * kPixels : kPixels;
    s.scannedBPL = s.desiredBPL + 2;
    s.step = step;
    // The outer offsets mirror each other: sep -4.0 gives +4 at index 0 and -4 at index 2, while
    // index 1 keeps its default.
    s.offsets[0] = -sep;
    s.offsets[2] = sep;
    s.bgr = true;
    return s;
}

void Recompose(benchmark::State& state, int mode, double step, double sep) {
    const RecomposeSetup setup = Setup(mode, step, sep);
    std::vector<uint8_t> raw(size_t{kRawLines} * setup.scannedBPL);
    // i * 31 alone repeats every 256 bytes; the shifted term changes the pattern every 512.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    std::vector<uint8_t> out(size_t{kRawLines} * setup.desiredBPL);
    uint64_t bytes = 0;
    for (auto _ : state) {
        // A new Recomposer per pass keeps state from carrying over, so its start-up is timed too.
        Recomposer r;
        r.Start(setup);
        const uint32_t n = r.Run(raw.data(), kRawLines, out.data(), kRawLines, false);
        benchmark::DoNotOptimize(out.data());
        // Counts the lines Run returned, not the 256 fed in, so a shorter result does not inflate
        // the rate.
        bytes += uint64_t{n} * setup.desiredBPL;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void Memcpy(benchmark::State& state) {
    // The same output volume as a colour block at step 1.
    const size_t size = size_t{kRawLines} * 3 * kPixels;
    std::vector<uint8_t> a(size, 1), b(size);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), size);
        benchmark::DoNotOptimize(b.data());
    }
    // Each pass copies 256 * 7650 = 1,958,400 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(Memcpy);
BENCHMARK_CAPTURE(Recompose, colour_aligned, 0, 1.0, -4.0);
BENCHMARK_CAPTURE(Recompose, colour_resampled, 0, 2.9, -1.2);
BENCHMARK_CAPTURE(Recompose, grey_aligned, 1, 1.0, 0.0);
BENCHMARK_CAPTURE(Recompose, grey_resampled, 1, 1.37, 0.0);

}  // namespace

BENCHMARK_MAIN();
