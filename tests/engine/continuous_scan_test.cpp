// A full-width colour scan at the optical resolution with a fast host: the chip's lines
// are stretched to what the bus carries, so the carriage runs through without stopping,
// the main scan stays close to the machine's floor, and the image is the one the same
// scan makes with pauses. The floor is worked out from the machine's own figures, not
// from the engine's timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/device_fixture.h"
#include "lumikit/dib.h"

namespace lumikit::testing {
namespace {

using F = virt::MachineFacts;

constexpr double kUsbBytesPerSec = 1216000;  // full-speed bulk payload
constexpr double kMaxReadBytes = 65535;
constexpr double kMaxScanSpeed = 1.0;        // inch/s, the machine's figure
constexpr double kMemoryPixelsPerSec = 1e6;  // the chip's DRAM write rate

struct Timed {
    double scanMs = 0;  // from the end of the set-up to the last line read
    uint64_t pauses = 0;
    double mean[3] = {};
    uint32_t lines = 0, rawLineBytes = 0;
};

class ContinuousScan : public ScannerTest {
protected:
    Timed ScanColour(int dpi, float top, float bottom) {
        Timed t;
        auto dev = Connect();
        SHScanParam p = Request(0, dpi, 0.0f, top, 8.5f, bottom);
        CDib image;
        int started = 0;
        EXPECT_EQ(dev->ScanInit(&p, &image, &started), 1);
        const uint64_t before = Scanner().Counters().pauses;
        const double start = NowMs();
        const uint32_t lineBytes = engine::UnpaddedLineBytes(image.GetNBit(), uint32_t(image.GetWidth()));
        const uint32_t stride = engine::AlignedLineBytes(lineBytes);
        std::vector<uint8_t> block(size_t(stride) * 32);
        uint64_t sum[3] = {};
        for (int16_t got; (got = dev->Scan(block.data(), 32)) > 0;)
            for (int k = 0; k < got; ++k, ++t.lines)
                for (uint32_t i = 0; i < lineBytes; ++i) sum[i % 3] += block[size_t(k) * stride + i];
        t.scanMs = NowMs() - start;
        t.pauses = Scanner().Counters().pauses - before;
        dev->ScanEnd();
        for (int c = 0; c < 3; ++c) t.mean[c] = double(sum[c]) / (double(t.lines) * lineBytes / 3);
        // What the chip sends a line: three samples a pixel across the bed and the status word.
        const double chipDpi = std::min(dpi, F::kOpticalDpi);
        t.rawLineBytes = uint32_t(std::lround(8.5 * chipDpi)) * 3 + 2;
        return t;
    }

    // The least the scan can take once set up: the run to the area's top, then the least
    // the lines can take: their bytes on the bus with the host's time per
    // read, the travel at the top speed, or the lines at the fastest the chip stores them.
    static double FloorMs(const Timed& t, int dpi, float top, float bottom, double hostDelayMs) {
        const double lines = (bottom - top) * dpi;
        const double bytes = lines * t.rawLineBytes;
        const double wire = bytes / kUsbBytesPerSec * 1000 + std::ceil(bytes / kMaxReadBytes) * hostDelayMs;
        const double travel = (bottom - top) / kMaxScanSpeed * 1000;
        const double stored = lines * (t.rawLineBytes / 3.0) / kMemoryPixelsPerSec * 1000;
        // The carriage first runs from home to the top of the area, at the top speed at best.
        const double toTop = (double(F::kYStart) / F::kStepsPerInch + top) / kMaxScanSpeed * 1000;
        return toTop + std::max({wire, travel, stored});
    }
};

TEST_F(ContinuousScan, AFastHostGetsTheLinesWithoutPausesAndTheSameImage) {
    constexpr double kHostDelayMs = 2;
    constexpr float kTop = 1.0f, kBottom = 2.2f;
    virt::VirtualScannerConfig config = virt::VirtualScannerConfig::Defaults();
    config.hostDelayMs = kHostDelayMs;
    Plug(config);
    const Timed fitted = ScanColour(600, kTop, kBottom);
    EXPECT_EQ(fitted.pauses, 0u);
    // The line is fitted to the transfer rate of the settings (1,000,000 B/s), a little
    // below what this host's bus carries: within a fifth of the floor.
    EXPECT_LE(fitted.scanMs, 1.20 * FloorMs(fitted, 600, kTop, kBottom, kHostDelayMs))
        << "main scan " << fitted.scanMs << " ms";

    // The same scan with the line left as short as the clock makes it: the chip fills
    // its memory and pauses, and the image must come out the same within noise.
    SetIni("PictaroM470C.ini", "Sensor Settings", "Fit_Line_To_Bus", "0");
    const Timed paused = ScanColour(600, kTop, kBottom);
    EXPECT_GT(paused.pauses, 0u);
    EXPECT_GT(paused.scanMs, fitted.scanMs);
    EXPECT_EQ(paused.lines, fitted.lines);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(fitted.mean[c], paused.mean[c], 1.0) << "channel " << c;
}

}  // namespace
}  // namespace lumikit::testing
