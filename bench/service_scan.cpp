// The scan service's own CPU time for a full page (8.5 x 11.7 inches) at 300 dpi, as a
// share of the time the page's raw bytes take on a full-speed USB bus (1,216,000
// bytes/s). Goal: at most 0.01.
//
// Pages: true colour with every effect of the chain on (pixel calibration, RGB
// correction, tone adjustment, equalisation, Sharp filter), line art, and halftone (grey
// lines dithered to 1 bit).
//
// Chain/<page>: the raw lines of one real scan on the virtual scanner are kept, and the
// benchmark runs the service's chain on them in blocks of 64 final lines (the scanner and
// the engine left out). "bus_share" is the chain's CPU time over the bus time.
//
// Virtual/<page>: the same page through SS_Scan on the virtual scanner, minus the same
// scan read through SH_Scan (engine and model); the difference is the service's share.
// Noisier, because it is the difference of two long measurements.
//
// ReadLoop/<way>: one grey page at 300 dpi read in blocks of 64 lines through SS_Scan
// (0) or through the scanner interface's lk_read (1, a scanner of its own); "cpu_s" is
// the reading thread's CPU time of the whole loop, engine and model included, so the
// two compare directly: lk_read should add nothing measurable.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "lumikit/hwapi.h"
#include "lumikit/scanner.h"
#include "lumikit/service.h"
#include "service/pipeline.h"
#include "service/service_state.h"
#include "virtual_bench.h"

namespace {

namespace svc = lumikit::service;

constexpr double kBusBytesPerSecond = 1216000.0;
constexpr int kBlock = 64;

using lumikit::bench::ThreadSeconds;

void SetCan(const char* dir, const char* model, const char* key) {
    const std::string ini = std::string(dir) + "/" + model + ".ini";
    lumikit::engine::WriteSettingString("Software\\lumikit-bench\\none\\", "Scanner Can", key, "1",
                                        ini.c_str());
}

// The shipped settings in a private directory, with the pixel calibration and the RGB
// correction granted and a correction file that mixes the channels, and a connection
// through the service (which measures the black reference of a cold scanner).
bool ConnectVirtual() {
    static int connected = -1;
    if (connected >= 0) return connected == 1;
    const std::string dir = lumikit::bench::PrivateVirtualSettings();
    if (dir.empty()) return (connected = 0) == 1;
    const char* pattern = dir.c_str();
    for (const char* model : {"PictaroM470C", "PictaroM470CR"}) {
        SetCan(pattern, model, "CanRGBCorrect");
        std::ofstream dat(std::string(pattern) + "/" + model + ".dat");
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i) dat << "in " << i * 0.98 << "\n";
        dat << "m 0.0043 m -0.0002 m -0.0002 m -0.0002 m 0.0043 m -0.0002 m -0.0002 m -0.0002 m 0.0043\n";
    }
    connected = SS_ConnectScannerAuto() == 1 ? 1 : 0;
    if (connected != 1) return false;
    // The pixel calibration with a reference of black levels 4 ... 19 across the sensor
    // (granted after the connection, which would otherwise measure one with the lamps off).
    SetCan(pattern, "PictaroM470C", "CanSwCalibBlack");
    SetCan(pattern, "PictaroM470CR", "CanSwCalibBlack");
    const long width = 5100;
    std::vector<unsigned char> ref(2 * ((3 * width + 3) / 4 * 4), 255);
    for (long i = 0; i < 3 * width; ++i) ref[i] = static_cast<unsigned char>(4 + i % 16);
    g_pixelCalib.SetBlackWhite(ref.data(), width, 600);
    return g_pixelCalib.HasRef() == 1;
}

enum Page { kColourEffects = 0, kLineArt = 1, kHalftone = 2 };

ScanStruct PageRecord(int page) {
    short status;
    ScanStruct s;
    SS_GetDefaultScanStruct(&status, &s);
    s.sh.nResolution = 300;
    s.sh.fLeft = 0;
    s.sh.fTop = 0;
    s.sh.fRight = 8.5f;
    s.sh.fBottom = 11.7f;
    if (page == kColourEffects) {
        s.sh.nScanMode = 0;
        s.bPixelCalib = 1;
        s.bNoRGBCorrect = 0;
        s.bToneAdjust = 1;
        for (int i = 0; i < 4; ++i) {
            s.nBrightness[i] = 8;
            s.nContrast[i] = 12;
            s.nGamma[i] = 2;
        }
        s.nFilter = 3;  // Sharp
    } else if (page == kLineArt) {
        s.sh.nScanMode = 2;
    } else {
        s.sh.nScanMode = 3;
        s.nHTPattern = 2;
    }
    return s;
}

void Label(benchmark::State& state, int page) {
    static const char* names[] = {"colour, every effect", "line art", "halftone"};
    state.SetLabel(names[page]);
}

// The raw lines of one scan of the page, and the chain built for it.
struct RawPage {
    BITMAPINFOHEADER info{};  // the raw image
    ScanStruct settings{};    // the repaired record the chain was built from
    std::vector<unsigned char> lines;
    long lineBytes = 0, height = 0;
    bool ok = false;
};

RawPage CaptureRaw(const ScanStruct& s) {
    RawPage raw;
    BITMAPINFOHEADER info{};
    long line = 0;
    int top = 0;
    if (!SS_ScanInit(&s, &info, &line, &top)) return raw;
    raw.lineBytes = g_dibRaw.GetLineByte();
    raw.height = g_dibRaw.GetHeight();
    raw.lines.resize(static_cast<size_t>(raw.lineBytes) * raw.height);
    long got = 0;
    for (int n;
         got < raw.height && (n = SH_Scan(raw.lines.data() + got * raw.lineBytes,
                                          static_cast<int>(std::min<long>(256, raw.height - got)))) > 0;)
        got += n;
    SS_ScanEnd();
    g_dibRaw.GetInfoHeader(&raw.info);
    raw.settings = g_scanStruct;
    raw.ok = got == raw.height;
    return raw;
}

// One scan per page for the whole run: the benchmark calls its function more than once.
const RawPage& Raw(int page) {
    static RawPage pages[3];
    if (!pages[page].ok) pages[page] = CaptureRaw(PageRecord(page));
    return pages[page];
}

void Chain(benchmark::State& state) {
    const int page = static_cast<int>(state.range(0));
    Label(state, page);
    if (!ConnectVirtual()) {
        state.SkipWithError("no virtual scanner");
        return;
    }
    const RawPage& raw = Raw(page);
    if (!raw.ok) {
        state.SkipWithError("scan failed");
        return;
    }
    // The chain as SS_ScanInit built it; equalisation is added here because the record's
    // repair always clears it (it works from a preview's histograms).
    ScanStruct chain = raw.settings;
    if (page == kColourEffects) chain.bHistoEqualize = 1;
    std::vector<unsigned char> caller;
    double cpu = 0;
    long delivered = 0;
    for (auto _ : state) {
        g_scanStruct = chain;
        if (!svc::DescribeImage(g_dibRaw, raw.info) || !svc::BuildChain()) {
            state.SkipWithError("chain not built");
            return;
        }
        const long finalLine = g_dibFinal.GetLineByte();
        // Raw blocks sized as the scan sizes them for a buffer of kBlock final lines.
        const long rawBlock =
            std::max(1L, g_scalingIn.CalcSrcBNLine(kBlock) / (page == kColourEffects ? 1 : 8));
        caller.assign(static_cast<size_t>(std::max(finalLine * kBlock, raw.lineBytes * rawBlock)), 0);
        delivered = 0;
        const double t0 = ThreadSeconds();
        for (long y = 0; y < raw.height; y += rawBlock) {
            const long n = std::min(rawBlock, raw.height - y);
            std::memcpy(caller.data(), raw.lines.data() + y * raw.lineBytes,
                        static_cast<size_t>(n * raw.lineBytes));
            delivered += svc::StageB(caller.data(), svc::StageA(caller.data(), n));
            benchmark::DoNotOptimize(caller.data());
        }
        cpu += ThreadSeconds() - t0;
    }
    const double bus = static_cast<double>(raw.lines.size()) / kBusBytesPerSecond;
    state.counters["lines"] = static_cast<double>(delivered);
    state.counters["bus_s"] = bus;
    state.counters["service_cpu_s"] = cpu / state.iterations();
    state.counters["bus_share"] = cpu / state.iterations() / bus;
}

BENCHMARK(Chain)->Arg(kColourEffects)->Arg(kLineArt)->Arg(kHalftone)->Unit(benchmark::kMillisecond);

void Virtual(benchmark::State& state) {
    const int page = static_cast<int>(state.range(0));
    Label(state, page);
    if (!ConnectVirtual()) {
        state.SkipWithError("no virtual scanner");
        return;
    }
    const ScanStruct record = PageRecord(page);
    double service = 0, bus = 0;
    for (auto _ : state) {
        BITMAPINFOHEADER info{};
        long line = 0;
        int top = 0;
        if (!SS_ScanInit(&record, &info, &line, &top)) {
            state.SkipWithError("scan did not start");
            return;
        }
        std::vector<unsigned char> buf(static_cast<size_t>(line) * kBlock);
        const double t0 = ThreadSeconds();
        long lines = 0;
        for (short n; (n = SS_Scan(buf.data(), kBlock)) > 0;) lines += n;
        const double all = ThreadSeconds() - t0;
        SS_ScanEnd();
        if (lines != info.biHeight) {
            state.SkipWithError("short scan");
            return;
        }
        // Engine and model alone: the same hardware request read through SH_Scan.
        const long rawLine = g_dibRaw.GetLineByte(), rawHeight = g_dibRaw.GetHeight();
        SHScanParam req = svc::HardwareRequest(g_scanStruct);
        BITMAPINFOHEADER rawInfo{};
        int rawBytes = 0, started = 0;
        if (!SH_ScanInit(&req, &rawInfo, &rawBytes, &started)) {
            state.SkipWithError("raw scan did not start");
            return;
        }
        std::vector<unsigned char> rawBuf(static_cast<size_t>(rawBytes) * kBlock);
        const double t1 = ThreadSeconds();
        for (int n; (n = SH_Scan(rawBuf.data(), kBlock)) > 0;) {
        }
        const double engine = ThreadSeconds() - t1;
        SH_ScanEnd();
        service += std::max(0.0, all - engine);
        bus += static_cast<double>(rawLine) * rawHeight / kBusBytesPerSecond;
        state.SetIterationTime(all);
    }
    state.counters["service_cpu_s"] = service / state.iterations();
    state.counters["bus_share"] = bus > 0 ? service / bus : 0;
}

BENCHMARK(Virtual)
    ->Arg(kColourEffects)
    ->Arg(kLineArt)
    ->Arg(kHalftone)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

double ReadThroughService() {
    ScanStruct s = PageRecord(kLineArt);
    s.sh.nScanMode = 1;
    s.bToFile = 0;
    BITMAPINFOHEADER info{};
    long line = 0;
    int top = 0;
    if (!SS_ScanInit(&s, &info, &line, &top)) return -1;
    std::vector<unsigned char> buf(static_cast<size_t>(line) * kBlock);
    const double t0 = ThreadSeconds();
    long lines = 0;
    for (short n; (n = SS_Scan(buf.data(), kBlock)) > 0;) lines += n;
    const double cpu = ThreadSeconds() - t0;
    SS_ScanEnd();
    return lines == info.biHeight ? cpu : -1;
}

double ReadThroughInterface() {
    static lk_context* ctx = nullptr;
    static lk_device* dev = nullptr;
    if (dev == nullptr) {
        setenv("LUMIKIT_VIRTUAL_SCANNERS", "2", 1);
        if (lk_context_new(&ctx) != LK_OK || lk_open(ctx, "virtual:pictaro1", &dev) != LK_OK) return -1;
        const char* options[][2] = {{"mode", "Gray"}, {"resolution", "300"}, {"x", "215.9"}, {"y", "297.18"}};
        for (const auto& o : options)
            if (lk_set_option(dev, o[0], o[1]) != LK_OK) return -1;
    }
    lk_parameters p{};
    if (lk_get_parameters(dev, &p) != LK_OK || lk_start(dev, nullptr, nullptr) != LK_OK) return -1;
    std::vector<unsigned char> buf(static_cast<size_t>(p.bytes_per_line) * kBlock);
    const double t0 = ThreadSeconds();
    size_t got = 0, lines = 0;
    lk_status status;
    while ((status = lk_read(dev, buf.data(), kBlock, &got)) == LK_OK) lines += got;
    const double cpu = ThreadSeconds() - t0;
    return status == LK_EOF && lines == size_t(p.height) ? cpu : -1;
}

void ReadLoop(benchmark::State& state) {
    const bool viaInterface = state.range(0) == 1;
    state.SetLabel(viaInterface ? "lk_read" : "SS_Scan");
    if (!ConnectVirtual()) {
        state.SkipWithError("no virtual scanner");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const double cpu = viaInterface ? ReadThroughInterface() : ReadThroughService();
        if (cpu < 0) {
            state.SkipWithError("the scan failed");
            return;
        }
        total += cpu;
        state.SetIterationTime(cpu);
    }
    state.counters["cpu_s"] = total / state.iterations();
}

BENCHMARK(ReadLoop)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
