// Scans whose lines the bus cannot carry at the pace the clock would make them: the
// engine measures what this host's bus carries and stretches the chip's lines to it, so
// the carriage runs through without stopping, the main scan stays close to the
// machine's floor, and the image is the one the same scan makes with pauses. The floor
// and the bus are worked out from the machine's own figures, not from the engine's
// timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/device_fixture.h"
#include "lumikit/dib.h"
#include "virtual/line_timing.h"
#include "virtual/register_file.h"

namespace lumikit::testing {
namespace {

using F = virt::MachineFacts;

constexpr double kUsbBytesPerSec = 1216000;  // full-speed bulk payload
constexpr double kMaxReadBytes = 65535;
constexpr double kMaxScanSpeed = 1.0;         // inch/s, the machine's figure
constexpr double kMemoryPixelsPerSec = 1e6;   // the chip's DRAM write rate
constexpr double kPixelRate[2] = {2e6, 6e6};  // colour pixels, single samples per second

const char* const kModeNames[3] = {"colour", "grey", "line art"};

struct Timed {
    double scanMs = 0;  // from the end of the set-up to the last line read
    uint64_t pauses = 0;
    double mean[3] = {};
    uint32_t lines = 0;
    double lineMicros = 0;  // the chip's line period, as its registers run it
};

// What the chip sends a line `width` inches wide: the samples across at the chip's
// resolution (at most the optical one) and the status word.
double RawLineBytes(int mode, int dpi, double width = 8.5) {
    const double pixels = std::round(width * std::min(dpi, F::kOpticalDpi));
    const double samples = mode == 0 ? 3 * pixels : mode == 1 ? pixels : std::ceil(pixels / 8);
    return samples + 2;
}

// The least the lines of a page `width` inches wide can take, per inch: their bytes on
// the bus with the host's time per read, the travel at the top speed, or the lines at
// the fastest the chip makes and stores them.
double FloorMsPerInch(int mode, int dpi, double hostDelayMs, double width) {
    const double bytes = dpi * RawLineBytes(mode, dpi, width);
    const double wire = bytes / kUsbBytesPerSec * 1000 + bytes / kMaxReadBytes * hostDelayMs;
    const double travel = 1000 / kMaxScanSpeed;
    const double pixels = width * std::min(dpi, F::kOpticalDpi);
    const double shortest =
        std::max(F::kTotalPixels / kPixelRate[mode == 0 ? 0 : 1], pixels / kMemoryPixelsPerSec);
    return std::max({wire, travel, dpi * shortest * 1000});
}

// What the bus carries in reads of 65,535 bytes with the host's time after each one,
// and at worst a frame of the bus's before the request and one before the data.
double BusRate(double hostDelayMs, double extraMs) {
    return kMaxReadBytes / (kMaxReadBytes / kUsbBytesPerSec + (hostDelayMs + extraMs) / 1000);
}

class ContinuousScan : public ScannerTest {
protected:
    void PlugHost(double hostDelayMs) {
        virt::VirtualScannerConfig config = virt::VirtualScannerConfig::Defaults();
        config.hostDelayMs = hostDelayMs;
        Plug(config);
    }

    Timed ScanPage(int mode, int dpi, float top, float bottom, float width = 8.5f) {
        Timed t;
        auto dev = Connect();
        SHScanParam p = Request(mode, dpi, 0.0f, top, width, bottom);
        CDib image;
        int started = 0;
        EXPECT_EQ(dev->ScanInit(&p, &image, &started), 1);
        virt::RegisterFile regs;
        const auto chip = Scanner().Registers();
        std::copy(chip.begin(), chip.end(), regs.r);
        t.lineMicros = virt::LineTiming::FromRegisters(regs).LineMicros();
        const uint64_t before = Scanner().Counters().pauses;
        const double start = NowMs();
        const uint32_t lineBytes = engine::UnpaddedLineBytes(image.GetNBit(), uint32_t(image.GetWidth()));
        const uint32_t stride = engine::AlignedLineBytes(lineBytes);
        std::vector<uint8_t> block(size_t(stride) * 32);
        const int channels = mode == 0 ? 3 : 1;
        uint64_t sum[3] = {};
        for (int16_t got; (got = dev->Scan(block.data(), 32)) > 0;)
            for (int k = 0; k < got; ++k, ++t.lines)
                for (uint32_t i = 0; i < lineBytes; ++i) sum[i % channels] += block[size_t(k) * stride + i];
        t.scanMs = NowMs() - start;
        t.pauses = Scanner().Counters().pauses - before;
        dev->ScanEnd();
        for (int c = 0; c < channels; ++c)
            t.mean[c] = double(sum[c]) / (double(std::max(t.lines, 1u)) * lineBytes / channels);
        return t;
    }

    // The rate the last measurement stored (negated), or the setting as it stands.
    int StoredRate() {
        const std::string ini = ReadFile("PictaroM470C.ini");
        const size_t at = ini.find("\nUSB_TransferRate=");
        return at == std::string::npos ? 0 : std::atoi(ini.c_str() + at + 18);
    }
};

// Every mode where the bus, not the chip, sets the pace, with a fast and with the
// default host: no pause, and each further inch of the page within its limit of the
// floor's inch (two heights, so the set-up's and the first line's fixed costs drop out).
TEST_F(ContinuousScan, TheLinesKeepUpWithTheBusWithoutPauses) {
    struct Case {
        int mode, dpi;
        double hostDelayMs;
        float inch;    // the first page's height
        float more;    // inches the second page adds
        double limit;  // of the floor, for the added part
    } cases[] = {
        {0, 300, 2, 0.2f, 0.6f, 1.10}, {0, 600, 2, 0.1f, 0.3f, 1.10},  {0, 1200, 2, 0.05f, 0.15f, 1.20},
        {1, 600, 2, 0.1f, 0.3f, 1.10}, {0, 600, 16, 0.1f, 0.3f, 1.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kModeNames[c.mode]) + " " + std::to_string(c.dpi) + " dpi, host " +
                     std::to_string(int(c.hostDelayMs)) + " ms");
        PlugHost(c.hostDelayMs);
        const float top = 1.0f;
        constexpr float kWidth = 8.5f;  // narrower, the chip's shortest line paces grey
        const Timed a = ScanPage(c.mode, c.dpi, top, top + c.inch, kWidth);
        const Timed b = ScanPage(c.mode, c.dpi, top, top + c.inch + c.more, kWidth);
        EXPECT_EQ(a.pauses + b.pauses, 0u);
        const double added = b.scanMs - a.scanMs;
        const double floor = c.more * FloorMsPerInch(c.mode, c.dpi, c.hostDelayMs, kWidth);
        EXPECT_LE(added, c.limit * floor) << added << " ms for " << c.more << " in";
        EXPECT_GE(added, floor);  // a floor that is not one would let anything pass
    }
}

// The measurement sees the bus: a slower host is measured slower, within what the
// machine's bus gives, and gets a longer line; a rate set by hand is used as it is.
TEST_F(ContinuousScan, TheBusIsMeasuredAndARateSetByHandIsKept) {
    double line[2] = {};
    const double hosts[2] = {2, 16};
    int rates[2] = {};
    for (int k = 0; k < 2; ++k) {
        PlugHost(hosts[k]);
        SetIni("PictaroM470C.ini", "Calibration", "USB_TransferRate", "-1000000");
        const Timed t = ScanPage(0, 600, 1.0f, 1.05f);
        rates[k] = -StoredRate();
        line[k] = t.lineMicros;
        EXPECT_LE(rates[k], BusRate(hosts[k], 0)) << "host " << hosts[k];
        EXPECT_GT(rates[k], BusRate(hosts[k], 2.5)) << "host " << hosts[k];
        // The line lasts as long as its bytes take on the measured bus, not much longer.
        const double busMicros = RawLineBytes(0, 600) / BusRate(hosts[k], 2) * 1e6;
        EXPECT_GE(t.lineMicros, busMicros) << "host " << hosts[k];
        EXPECT_LE(t.lineMicros, 1.25 * busMicros) << "host " << hosts[k];
    }
    EXPECT_LT(rates[1], rates[0]);
    EXPECT_GT(line[1], line[0]);

    // A rate set by hand stays, and the line is fitted to it even on a faster bus.
    PlugHost(2);
    SetIni("PictaroM470C.ini", "Calibration", "USB_TransferRate", "900000");
    const Timed t = ScanPage(0, 600, 1.0f, 1.05f);
    EXPECT_EQ(StoredRate(), 900000);
    EXPECT_GE(t.lineMicros, RawLineBytes(0, 600) / 900000.0 * 1e6);
}

// The same scan with the line left as short as the clock makes it: the chip fills its
// memory and pauses, and the image must come out the same within noise.
TEST_F(ContinuousScan, TheFittedLineGivesTheImageOfThePausedScan) {
    PlugHost(2);
    constexpr float kTop = 1.0f, kBottom = 2.2f;
    const Timed fitted = ScanPage(0, 600, kTop, kBottom);
    EXPECT_EQ(fitted.pauses, 0u);
    SetIni("PictaroM470C.ini", "Sensor Settings", "Fit_Line_To_Bus", "0");
    const Timed paused = ScanPage(0, 600, kTop, kBottom);
    EXPECT_GT(paused.pauses, 0u);
    EXPECT_GT(paused.scanMs, fitted.scanMs);
    EXPECT_EQ(paused.lines, fitted.lines);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(fitted.mean[c], paused.mean[c], 1.0) << "channel " << c;
}

}  // namespace
}  // namespace lumikit::testing
