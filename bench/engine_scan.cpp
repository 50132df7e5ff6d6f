// The engine's own CPU time for a full-page (8.5 x 11.7 inch) 300 dpi colour scan, as a
// share of the time the same bytes take on a full-speed USB bus (1,216,000 bytes/s).
//
// The scanner model is left out: the raw lines are made once, and the benchmark runs
// everything the engine does with them on the way to the caller - reading them into the
// scan buffer in chunks (a copy stands in for the bus transfer's write into memory),
// keeping the lines the colour rows still need, recomposing, and padding the lines - in
// the block sizes a caller uses. The "bus_share" counter is the ratio; the goal is at
// most 0.02.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/recompose.h"
#include "lumikit/rotate.h"

namespace {

using lumikit::engine::RecomposeSetup;
using lumikit::engine::Recomposer;

constexpr uint32_t kPixels = 2550;          // 8.5 inches at 300 dpi
constexpr uint32_t kLines = 3510;           // 11.7 inches at 300 dpi
constexpr uint32_t kSeparation = 8;         // extra raw lines for the colour rows
constexpr uint32_t kScannedBPL = 3 * kPixels + 2;
constexpr uint32_t kDesiredBPL = 3 * kPixels;
constexpr double kBusBytesPerSecond = 1216000.0;

void FullPage(benchmark::State& state) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    const uint32_t rawTotal = kLines + kSeparation;
    // One page of raw lines, as the chip would deliver them.
    std::vector<uint8_t> chip(size_t{rawTotal} * kScannedBPL);
    for (size_t i = 0; i < chip.size(); ++i) chip[i] = static_cast<uint8_t>(i * 131 + (i >> 11));

    RecomposeSetup setup;
    setup.colorMode = 0;
    setup.desiredPPL = kPixels;
    setup.desiredBPL = kDesiredBPL;
    setup.scannedBPL = kScannedBPL;
    setup.offsets[0] = 4;
    setup.offsets[2] = -4;
    setup.bgr = true;

    // The scan buffer as the first block of a scan sizes it, and the caller's buffer.
    const uint32_t bufferLines = (block + 30) * 3;
    std::vector<uint8_t> buffer(size_t{bufferLines} * kScannedBPL);
    const uint32_t aligned = (kDesiredBPL + 3) / 4 * 4;
    std::vector<uint8_t> caller(size_t{block} * aligned);
    const uint32_t chunkLines = 65535 / kScannedBPL;

    for (auto _ : state) {
        Recomposer r;
        r.Start(setup);
        uint32_t held = 0, next = 0, delivered = 0;
        while (delivered < kLines) {
            const uint32_t want = std::min(block, kLines - delivered);
            uint32_t n = r.Run(buffer.data(), held, caller.data(), want, next == rawTotal);
            if (n == 0) {
                const uint32_t drop = r.Consumable(held);
                std::memmove(buffer.data(), buffer.data() + size_t{drop} * kScannedBPL,
                             size_t{held - drop} * kScannedBPL);
                held -= drop;
                r.Drop(drop);
                uint32_t add = std::min(bufferLines - held, rawTotal - next);
                while (add > 0) {  // chunked reads into the buffer
                    const uint32_t c = std::min(add, chunkLines);
                    std::memcpy(buffer.data() + size_t{held} * kScannedBPL,
                                chip.data() + size_t{next} * kScannedBPL, size_t{c} * kScannedBPL);
                    held += c;
                    next += c;
                    add -= c;
                }
                n = r.Run(buffer.data(), held, caller.data(), want, next == rawTotal);
            }
            CImgFunc::WordAlign(caller.data(), static_cast<long>(n), aligned, kDesiredBPL);
            benchmark::DoNotOptimize(caller.data());
            delivered += n;
        }
    }
    const double busSeconds = double(rawTotal) * kScannedBPL / kBusBytesPerSecond;
    state.counters["bus_seconds"] = busSeconds;
    // CPU seconds per page divided by the bus time of a page.
    state.counters["bus_share"] = benchmark::Counter(
        busSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(FullPage)->Arg(1)->Arg(64)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
