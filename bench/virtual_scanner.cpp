// Throughput of the virtual scanner: a full-page 300 dpi colour scan (8.5 x 11.7 inch)
// through the register protocol, reported as delivered image data per second of real
// time. Virtual time is not measured here; it follows the machine's own timing.
#include <benchmark/benchmark.h>

#include <vector>

#include "virtual/virtual_scanner.h"
#include "virtual/virtual_service.h"

namespace {

using namespace lumikit;

// The device is declared after the service that made it, so it is destroyed first.
struct Link {
    std::unique_ptr<transport::DeviceService> service;
    std::unique_ptr<transport::Device> device;

    // The header is a command byte, the register and a 16-bit length, high byte first; 60 bytes to
    // port 0x06 start with 00 06 00 3C. With inc the data goes to successive registers, without it
    // all of it goes to one.
    void Write(uint8_t reg, const std::vector<uint8_t>& data, bool inc) {
        std::vector<uint8_t> p = {uint8_t(inc ? 2 : 0), reg, uint8_t(data.size() >> 8), uint8_t(data.size())};
        p.insert(p.end(), data.begin(), data.end());
        device->RawWrite(p.data(), uint32_t(p.size()));
    }
    // n must fit the 16-bit length. got starts at 0, so a failed read that leaves it alone returns
    // 0.
    uint32_t Read(uint8_t reg, uint8_t* out, uint32_t n) {
        const uint8_t hdr[4] = {1, reg, uint8_t(n >> 8), uint8_t(n)};
        device->RawWrite(hdr, 4);
        uint32_t got = 0;
        device->RawRead(out, n, got);
        return got;
    }
};

void FullPageColour300(benchmark::State& state) {
    const uint32_t lines = 3510, lineBytes = 2550 * 3 + 2;
    std::vector<uint8_t> buffer(65535);
    uint64_t delivered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        virt::Configure(virt::VirtualScannerConfig::Defaults());
        Link link{virt::CreateVirtualDeviceService(), nullptr};
        link.device = link.service->CreateDevice("pictaro0");
        std::vector<uint8_t> gamma(60);
        for (int c = 0; c < 3; ++c) {
            // Selects the table for colour c with 2, 6 or 10; the address is then set to 0 before
            // the data port is filled.
            link.Write(0x03, {uint8_t(2 | c << 2)}, false);
            link.Write(0x04, {0, 0}, true);
            // 4,096 entries make 68 packets of 60 and a last one of 16. The ramp maps entry 1,600
            // to 100, and the clamp keeps indexes past the table from wrapping to 0.
            for (int at = 0; at < 4096; at += 60) {
                for (int i = 0; i < 60; ++i) gamma[i] = uint8_t(std::min(at + i, 4095) / 16);
                link.Write(0x06, std::vector<uint8_t>(gamma.begin(), gamma.begin() + std::min(60, 4096 - at)),
                           false);
            }
        }
        // 300 dpi colour over the whole bed, 2 steps per line, memory pausing on.
        std::vector<uint8_t> r(0x5F - 0x08, 0);
        // r starts at register 0x08. Wide values put the high byte in the lower register: 5,410 is
        // 0x1522, so 0x20 gets 0x15 and 0x21 gets 0x22.
        auto set = [&](int reg, uint16_t v, bool wide) {
            if (wide) {
                r[reg - 8] = uint8_t(v >> 8);
                r[reg - 7] = uint8_t(v);
            } else {
                r[reg - 8] = uint8_t(v);
            }
        };
        set(0x08, 4, false), set(0x09, 0x1A, false), set(0x0B, 2, false), set(0x0D, 0x27, false);
        set(0x0C, 0x20, false), set(0x11, 1, false), set(0x12, 2, false), set(0x17, 11, false);
        set(0x18, 1, false), set(0x51, 0xF4, false), set(0x56, 15, false), set(0x57, 15, false);
        set(0x0E, 1, false), set(0x1C, 15, false), set(0x1D, 50, false), set(0x20, 5410, true),
            set(0x22, 200, true), set(0x24, 5300, true);
        set(0x29, 1, false), set(0x2A, 4095, true), set(0x2C, 1, true), set(0x2E, 0x3FFF, true);
        set(0x34, 0x3FFF, true), set(0x36, 1, true), set(0x38, 0x30, false), set(0x39, 0x30, false);
        set(0x3A, 0x30, false), set(0x42, 0x20, false), set(0x45, 0x13, false), set(0x46, 677, true);
        set(0x48, 278, true), set(0x4A, 360, true), set(0x4E, 140, false), set(0x50, 40, false);
        // One write covers 0x08 to 0x5E, 87 bytes, so registers not set above are written as 0. It
        // must precede the write to 0x07.
        link.Write(0x08, r, true);
        link.Write(0x07, {3}, false);
        state.ResumeTiming();
        uint64_t want = uint64_t(lines) * lineBytes;
        while (want > 0) {
            // Asks for whole lines only: 65,535 / 7,652 = 8 lines, or 61,216 bytes. The last
            // request of a page is for the 6 lines left over.
            const uint32_t chunk = uint32_t(std::min<uint64_t>(want, 65535 / lineBytes * lineBytes));
            const uint32_t got = link.Read(0x00, buffer.data(), chunk);
            // An empty read ends the page early instead of looping forever; delivered counts only
            // what arrived.
            if (got == 0) break;
            want -= got;
            delivered += got;
        }
        benchmark::DoNotOptimize(buffer.data());
        state.PauseTiming();
        link.Write(0x07, {0}, false);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(delivered));
    state.counters["MB/s"] = benchmark::Counter(double(delivered) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(FullPageColour300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
