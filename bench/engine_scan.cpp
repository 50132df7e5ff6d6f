// The engine's own CPU time for a full-page (8.5 x 11.7 inch) 300 dpi colour scan, as a
// share of the time the same bytes take on a full-speed USB bus (1,216,000 bytes/s).
//
// The scanner model is left out: the raw lines are made once, and the benchmark runs
// everything the engine does with them on the way to the caller - reading them into the
// scan buffer in chunks (a copy stands in for the bus transfer's write into memory),
// keeping the lines the colour rows still need, recomposing, and padding the lines - in
// the block sizes a caller uses. The "bus_share" counter is the ratio; the goal is at
// most 0.02.
//
// FullPageVirtual scans the same page through the exported functions on the virtual
// scanner and subtracts the model: it times the scan loop (engine and model), then the
// same bytes read straight from the data port of a second scan (model and transport
// only); the difference is the engine's share.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/recompose.h"
#include "lumikit/hwapi.h"
#include "lumikit/rotate.h"
#include "lumikit/transport.h"
#include "virtual_bench.h"

namespace {

using lumikit::engine::Recomposer;
using lumikit::engine::RecomposeSetup;

constexpr uint32_t kPixels = 2550;   // 8.5 inches at 300 dpi
constexpr uint32_t kLines = 3510;    // 11.7 inches at 300 dpi
constexpr uint32_t kSeparation = 8;  // extra raw lines for the colour rows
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

using lumikit::bench::ThreadSeconds;

// The shipped settings in a private directory, the virtual scanner, and a connection.
bool ConnectVirtual() {
    static int connected = -1;
    if (connected < 0)
        connected = !lumikit::bench::PrivateVirtualSettings().empty() && SH_ConnectScannerAuto() == 1;
    return connected == 1;
}

SHScanParam FullPageRequest() {
    short status;
    SHScanParam p;
    SH_GetDefaultScanParam(&status, &p);
    p.nScanMode = 0;
    p.nResolution = 300;
    p.fLeft = 0;
    p.fTop = 0;
    p.fRight = 8.5f;
    p.fBottom = 11.7f;
    return p;
}

void FullPageVirtual(benchmark::State& state) {
    if (!ConnectVirtual()) {
        state.SkipWithError("no virtual scanner");
        return;
    }
    const int block = static_cast<int>(state.range(0));
    double engineSeconds = 0, busSeconds = 0;
    for (auto _ : state) {
        SHScanParam p = FullPageRequest();
        BITMAPINFOHEADER info{};
        int lineBytes = 0, started = 0;
        if (!SH_ScanInit(&p, &info, &lineBytes, &started)) {
            state.SkipWithError("scan did not start");
            return;
        }
        std::vector<uint8_t> buffer(size_t(lineBytes) * block);
        const double t0 = ThreadSeconds();
        long lines = 0;
        for (int n; (n = SH_Scan(buffer.data(), block)) > 0;) lines += n;
        const double both = ThreadSeconds() - t0;
        SH_ScanEnd();
        if (lines != info.biHeight) {
            state.SkipWithError("short scan");
            return;
        }
        // The model alone: the same raw bytes of a second scan, read in the engine's
        // chunk size straight from the data port.
        SH_ScanInit(&p, &info, &lineBytes, &started);
        const uint32_t scanned = 3 * 2550 + 2;
        const uint64_t raw = uint64_t{scanned} * (3510 + 8);
        const uint32_t chunk = 65535 / scanned * scanned;
        std::vector<uint8_t> sink(chunk);
        const double t1 = ThreadSeconds();
        for (uint64_t done = 0; done < raw;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, raw - done));
            if (!SC_BulkIn(0x00, sink.data(), n, 0)) break;
            done += n;
        }
        const double model = ThreadSeconds() - t1;
        SH_ScanEnd();
        engineSeconds += std::max(0.0, both - model);
        busSeconds += double(raw) / kBusBytesPerSecond;
        state.SetIterationTime(both);
    }
    state.counters["engine_cpu_s"] = engineSeconds / state.iterations();
    state.counters["bus_share"] = busSeconds > 0 ? engineSeconds / busSeconds : 0;
}

BENCHMARK(FullPageVirtual)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
