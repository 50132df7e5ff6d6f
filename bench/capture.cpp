// Cost of recording the scanner's traffic (LUMIKIT_USB_CAPTURE): a 600 dpi colour page
// (8.5 x 11.7 inch, 8 bits a channel) read the way the engine reads image data, a read
// header and up to 65,535 bytes at a time, through a recording device into a pcap file.
//  - "capture_share_pct": the processor time the recording adds, as a share of the time
//    the page's bytes take on the USB bus (1,216,000 bytes/s). Goal: well below 3 %.
// With the variable unset no recording device is put in at all, so there is nothing to
// measure on that side.
//
//   build/bench/bench_capture
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "transport/capture/capture.h"
#include "transport/device.h"

namespace {

using namespace lumikit::transport;

constexpr double kBusBytesPerSecond = 1'216'000.0;
constexpr uint32_t kReadChunk = 65535;

class NullDevice final : public Device {
public:
    bool Lock(uint32_t) override { return true; }
    void Unlock() override {}
    bool RawWrite(const uint8_t*, uint32_t) override { return true; }
    bool RawRead(uint8_t* buffer, uint32_t length, uint32_t& received) override {
        std::memset(buffer, 0x80, length);
        received = length;
        return true;
    }
    bool Reset() override { return true; }
};

class NullService final : public DeviceService {
public:
    bool ListDevices(std::vector<DeviceInfo>& devices) override {
        devices.push_back({"Korvane", "Korvane Pictaro M470C", "0"});
        return true;
    }
    std::unique_ptr<Device> CreateDevice(const std::string&) override {
        return std::make_unique<NullDevice>();
    }
};

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Reads `bytes` from the device as the engine reads image data.
void ReadPage(Device& device, uint64_t bytes, std::vector<uint8_t>& buffer) {
    for (uint64_t done = 0; done < bytes;) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(kReadChunk, bytes - done));
        const uint8_t header[4] = {0x01, 0x00, static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)};
        uint32_t received = 0;
        device.RawWrite(header, 4);
        device.RawRead(buffer.data(), chunk, received);
        done += received;
    }
}

void BM_CapturedColourPage600(benchmark::State& state) {
    const uint64_t bytes = uint64_t(8.5 * 600) * 3 * uint64_t(11.7 * 600);
    const std::string path = "/tmp/bench-capture-" + std::to_string(getpid()) + ".pcap";
    std::vector<uint8_t> buffer(kReadChunk);
    double captured = 0, plain = 0;
    NullDevice bare;
    for (auto _ : state) {
        setenv(capture::kCaptureVariable, path.c_str(), 1);
        auto service = capture::WrapForCapture(std::make_unique<NullService>());
        std::vector<DeviceInfo> list;
        service->ListDevices(list);
        auto device = service->CreateDevice(list[0].internalName);
        double t0 = ProcessCpuSeconds();
        ReadPage(*device, bytes, buffer);
        captured += ProcessCpuSeconds() - t0;
        t0 = ProcessCpuSeconds();
        ReadPage(bare, bytes, buffer);
        plain += ProcessCpuSeconds() - t0;
    }
    unsetenv(capture::kCaptureVariable);
    const double busSeconds = static_cast<double>(bytes) / kBusBytesPerSecond;
    state.counters["capture_share_pct"] = 100.0 * (captured - plain) / state.iterations() / busSeconds;
    state.counters["bus_s"] = busSeconds;
    std::remove(path.c_str());
    std::remove((path + ".state").c_str());
}

}  // namespace

// One recording per process: every iteration appends to the same file, as one long run.
BENCHMARK(BM_CapturedColourPage600)->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
