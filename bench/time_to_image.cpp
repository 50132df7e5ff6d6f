// The time a user waits, on the virtual machine's clock: for colour, grey and line art
// at 150, 300, 600 and 1200 dpi, the machine time of the set-up (calibration and bus
// measurement), of the main scan (from the end of the set-up to the last line) and of
// the pauses in it, against the floor of the main scan. The floor comes from the
// machine's own figures, not from the engine's timing: the larger of the chip's raw
// bytes on a full-speed bus with the host's time per read of at most 65,535 bytes, the
// travel at the top scan speed, and the lines at the shortest line the chip makes
// (its pixel rate over the whole sensor, or its memory's write rate). The main scan as
// timed here also holds the run from home to the top of the area, which the floor
// leaves out: the ratio errs on the slow side. A plain program: `bench_time_to_image [height-inches]`
// (default: the whole glass, 11.7 in; the host delay is LUMIKIT_VIRTUAL_HOST_DELAY).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lumikit/hwapi.h"
#include "virtual/virtual_scanner.h"
#include "virtual_bench.h"

namespace {

using F = lumikit::virt::MachineFacts;

constexpr double kUsbBytesPerSec = 1216000;
constexpr double kMaxReadBytes = 65535;
constexpr double kMaxScanSpeed = 1.0;         // inch/s
constexpr double kMemoryPixelsPerSec = 1e6;   // the chip's DRAM write rate
constexpr double kPixelRate[2] = {2e6, 6e6};  // colour pixels, single samples per second

double NowSeconds() { return double(lumikit::virt::Clock().NowMicros()) * 1e-6; }

struct Floor {
    double wire, travel, lines;
    double Max() const { return std::max({wire, travel, lines}); }
};

Floor FloorOf(int mode, int dpi, double height, double hostDelayMs) {
    const int chipDpi = std::min(dpi, F::kOpticalDpi);  // across; down the lines follow dpi
    const double pixels = 8.5 * chipDpi;
    const double samples = mode == 0 ? 3 * pixels : pixels;
    const double lineBytes = (mode == 2 ? std::ceil(pixels / 8) : samples) + 2;
    const double lines = height * dpi;
    const double bytes = lines * lineBytes;
    Floor f{};
    f.wire = bytes / kUsbBytesPerSec + std::ceil(bytes / kMaxReadBytes) * hostDelayMs / 1000;
    f.travel = height / kMaxScanSpeed;
    const double shortest =
        std::max(F::kTotalPixels / kPixelRate[mode == 0 ? 0 : 1], pixels / kMemoryPixelsPerSec);
    f.lines = lines * shortest;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double height = argc > 1 ? std::atof(argv[1]) : 11.7;
    if (!(height > 0 && height <= 11.7)) {
        std::fprintf(stderr, "usage: %s [height in inches, up to 11.7]\n", argv[0]);
        return 2;
    }
    if (lumikit::bench::PrivateVirtualSettings().empty()) return 1;
    const double connectFrom = NowSeconds();
    if (SH_ConnectScannerAuto() != 1) {
        std::fprintf(stderr, "cannot connect to the virtual scanner\n");
        return 1;
    }
    const double hostDelayMs = lumikit::virt::ActiveScanner()->Config().hostDelayMs;
    std::printf("connect (warm-up included): %.1f s; host delay %.0f ms; area 8.5 x %.1f in\n",
                NowSeconds() - connectFrom, hostDelayMs, height);
    std::printf(
        "| mode, dpi | set-up | main scan | of it: pauses | floor (wire / travel / lines) | scan / floor "
        "|\n");
    std::printf("|---|---|---|---|---|---|\n");
    static const char* const kModes[3] = {"colour", "grey", "line art"};
    std::vector<unsigned char> buffer;
    for (int mode = 0; mode < 3; ++mode) {
        for (int dpi : {150, 300, 600, 1200}) {
            short status = 0;
            SHScanParam p;
            SH_GetDefaultScanParam(&status, &p);
            p.nScanMode = static_cast<short>(mode);
            p.nResolution = static_cast<short>(dpi);
            p.fLeft = 0;
            p.fTop = 0;
            p.fRight = 8.5f;
            p.fBottom = static_cast<float>(height);
            BITMAPINFOHEADER info{};
            int lineBytes = 0, started = 0;
            const double t0 = NowSeconds();
            if (!SH_ScanInit(&p, &info, &lineBytes, &started)) {
                std::printf("| %s %d | failed | | | | |\n", kModes[mode], dpi);
                continue;
            }
            const double t1 = NowSeconds();
            const uint64_t pausesBefore = lumikit::virt::ActiveScanner()->Counters().pauses;
            const int block = 64;
            buffer.resize(size_t(std::max(lineBytes, 1)) * block);
            while (SH_Scan(buffer.data(), block) > 0) {
            }
            const double t2 = NowSeconds();
            SH_ScanEnd();
            const uint64_t pauses = lumikit::virt::ActiveScanner()->Counters().pauses - pausesBefore;
            const Floor f = FloorOf(mode, dpi, height, hostDelayMs);
            const double floor = f.Max();
            std::printf("| %s %d | %.1f s | %.1f s | %llu | %.1f s (%.1f / %.1f / %.1f) | %.2f |\n",
                        kModes[mode], dpi, t1 - t0, t2 - t1, static_cast<unsigned long long>(pauses), floor,
                        f.wire, f.travel, f.lines, (t2 - t1) / floor);
            std::fflush(stdout);
        }
    }
    return 0;
}
