// Test helper: speaks the register protocol to a virtual scanner device directly,
// without the transport, and writes register images by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_service.h"

namespace lumikit::virt::testing {

class Bus {
public:
    // Plugs in a fresh machine built from `config` and opens it.
    explicit Bus(const VirtualScannerConfig& config = VirtualScannerConfig::Defaults()) {
        Configure(config);
        service = CreateVirtualDeviceService();
        device = service->CreateDevice("pictaro0");
        scanner = ActiveScanner();
    }

    bool Write(uint8_t reg, const std::vector<uint8_t>& data, bool increment = true) {
        std::vector<uint8_t> packet = {uint8_t(increment ? 0x02 : 0x00), reg, uint8_t(data.size() >> 8),
                                       uint8_t(data.size())};
        packet.insert(packet.end(), data.begin(), data.end());
        return device->RawWrite(packet.data(), uint32_t(packet.size()));
    }
    bool Write1(uint8_t reg, uint8_t v) { return Write(reg, {v}, false); }
    bool Write16(uint8_t reg, uint16_t v) { return Write(reg, {uint8_t(v >> 8), uint8_t(v)}); }

    // One header, then bulk-in until the count arrived or a read returns nothing.
    std::vector<uint8_t> Read(uint8_t reg, uint32_t n, bool increment = false) {
        std::vector<uint8_t> out(n);
        uint32_t done = 0;
        while (done < n) {
            const uint32_t chunk = std::min<uint32_t>(n - done, 65535);
            const uint8_t hdr[4] = {uint8_t(increment ? 0x03 : 0x01), uint8_t(reg + (increment ? done : 0)),
                                    uint8_t(chunk >> 8), uint8_t(chunk)};
            if (!device->RawWrite(hdr, 4)) break;
            uint32_t got = 0;
            if (!device->RawRead(out.data() + done, chunk, got) || got == 0) break;
            done += got;
        }
        out.resize(done);
        return out;
    }
    uint8_t Read1(uint8_t reg) {
        auto v = Read(reg, 1);
        return v.empty() ? 0xEE : v[0];
    }

    // Loads a chip memory (kind 0 offset, 1 shading, 2 gamma) for one channel.
    void WriteMemory(int kind, int channel, const std::vector<uint8_t>& data) {
        ASSERT_TRUE(Write1(0x03, uint8_t(kind | (channel == 1 ? 4 : channel == 2 ? 8 : 0))));
        ASSERT_TRUE(Write(0x04, {0, 0}));
        for (size_t at = 0; at < data.size(); at += 60) {
            std::vector<uint8_t> part(data.begin() + at, data.begin() + std::min(data.size(), at + 60));
            ASSERT_TRUE(Write(0x06, part, false));
        }
    }
    void IdentityGamma() {
        std::vector<uint8_t> g(4096);
        for (int i = 0; i < 4096; ++i) g[i] = uint8_t(i / 16);
        for (int c = 0; c < 3; ++c) WriteMemory(2, c, g);
    }
    void Sleep(uint32_t ms) { Clock().Sleep(ms); }
    // Lights lamp A for the whole line, as a driver does, and waits until it gives its
    // full light.
    void WarmUp() {
        ASSERT_TRUE(Write1(0x29, 1));
        ASSERT_TRUE(Write(0x2C, {0x00, 0x01, 0x3F, 0xFF}));
        Sleep(30000);
    }
    // Polls the command register until the chip is idle or the time is up.
    bool WaitIdle(uint32_t ms) {
        const uint64_t end = Clock().NowMicros() + uint64_t(ms) * 1000;
        while (Clock().NowMicros() < end)
            if (Read1(0x07) == 0) return true;
        return false;
    }

    std::unique_ptr<transport::DeviceService> service;
    std::unique_ptr<transport::Device> device;
    VirtualScanner* scanner = nullptr;
};

// A scan set up by hand, the way a driver would program the chip.
struct ScanSetup {
    bool colour = true;
    int greyChannel = 1;             // 0 red, 1 green, 2 blue
    int bits = 8;                    // 1, 8 or 16
    int hdivCode = 2;                // 600 / 2 = 300 dpi across
    double left = 3.5, width = 3.0;  // inches of the document area
    uint16_t sts = 0;                // steps travelled before the first line
    bool motor = true;
    bool lamp = true;
    uint8_t gain = 0, offset = 0x20;
    uint8_t mclkReg = 4;      // divider 3
    uint16_t stepSize = 677;  // 2 steps per line with the line length below
    uint8_t corrections = 0x20;
    uint16_t duty = 4095;
    uint8_t pause = 140;
};

// Line length of this register image: 5410 pixels + 6 pixel periods of gate timing.
constexpr uint32_t kLinePixels = 5416;

inline void Program(Bus& bus, const ScanSetup& s) {
    static constexpr double kDiv[8] = {1, 1.5, 2, 3, 4, 6, 8, 12};
    std::vector<uint8_t> r(0x5F - 0x08, 0);
    auto set = [&](int reg, uint8_t v) { r[reg - 0x08] = v; };
    auto set16 = [&](int reg, uint16_t v) {
        set(reg, uint8_t(v >> 8));
        set(reg + 1, uint8_t(v));
    };
    const uint16_t dps = uint16_t(200 + s.left * 600);
    const uint16_t dpe = uint16_t(dps + s.width * 600);
    set(0x08, s.mclkReg);
    uint8_t r9 = uint8_t(s.hdivCode);
    if (s.bits >= 8) r9 |= 0x18;
    if (s.bits == 16) r9 |= 0x20;
    set(0x09, r9);
    set(0x0B, 0x02);
    set(0x0C, 0x20);  // the transfer gate is active low
    set(0x0D, 0x27);
    set(0x0E, 0x01);
    // Reset pulse and sample points in the pixel period: 24 slots in pixel-rate colour,
    // 8 otherwise.
    set(0x11, s.colour ? 1 : 0);
    set(0x12, s.colour ? 2 : 1);
    set(0x17, s.colour ? 11 : 4);
    set(0x18, s.colour ? 1 : 0);
    // The line clamp on the masked pixels at the sensor's start, as a driver sets it.
    set(0x1C, 15);
    set(0x1D, 50);
    set16(0x20, 5410);
    set16(0x22, dps);
    set16(0x24, dpe);
    set(0x26, s.colour ? 0 : uint8_t(4 | s.greyChannel << 3));
    set(0x29, 1);
    set16(0x2A, s.duty);
    set16(0x2C, s.lamp ? 1 : 0x3FFF);
    set16(0x2E, s.lamp ? 0x3FFF : 1);
    set16(0x34, 0x3FFF);
    set16(0x36, 1);
    for (int c = 0; c < 3; ++c) {
        set(0x38 + c, s.offset);
        set(0x3B + c, s.gain);
    }
    set(0x42, s.corrections);
    set(0x45, s.motor ? 0x13 : 0x03);
    set16(0x46, s.stepSize);
    set16(0x48, s.colour ? 278 : 834);  // 1 inch per second at this clock
    set16(0x4A, s.sts);
    set(0x4E, s.pause);
    set(0x50, 40);
    set(0x51, 0xF4);  // three steps at a quarter and three at half speed after a stop
    set(0x54, 3);
    set(0x56, 15);
    set(0x57, 15);  // full drive current
    set(0x58, 0x0F);
    ASSERT_TRUE(bus.Write(0x08, r));
    (void)kDiv;
}

inline uint32_t LineBytes(const ScanSetup& s) {
    static constexpr double kDiv[8] = {1, 1.5, 2, 3, 4, 6, 8, 12};
    const uint32_t px = uint32_t(s.width * 600 / kDiv[s.hdivCode]);
    return (s.bits * (s.colour ? 3 : 1) * px) / 16 * 2 + 2;
}

// Starts the scan and reads `lines` whole lines of image data.
inline std::vector<uint8_t> Scan(Bus& bus, const ScanSetup& s, uint32_t lines) {
    EXPECT_TRUE(bus.Write1(0x07, 3));
    // Like a driver: wait until the chip holds data, then read.
    for (int polls = 0; polls < 100000 && bus.Read1(0x01) == 0; ++polls) {
    }
    auto data = bus.Read(0x00, lines * LineBytes(s));
    EXPECT_TRUE(bus.Write1(0x07, 0));
    return data;
}

}  // namespace lumikit::virt::testing
