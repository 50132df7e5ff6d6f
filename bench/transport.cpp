// Cost of the register protocol itself, over a device that accepts everything at
// once: packing data-port writes into 60-byte packets and batches, and chunking reads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lumikit/transport.h"
#include "transport/device.h"

namespace {

class NullDevice final : public lumikit::transport::Device {
public:
    bool Lock(uint32_t) override { return true; }
    void Unlock() override {}
    bool RawWrite(const uint8_t*, uint32_t length) override {
        bytesOut += length;
        return true;
    }
    bool RawRead(uint8_t* buffer, uint32_t length, uint32_t& received) override {
        std::memset(buffer, 0x80, length);
        received = length;
        return true;
    }
    bool Reset() override { return true; }
    uint64_t bytesOut = 0;
};

// A gamma or shading table to a data port, as the engine sends them.
void BM_BulkOutDataPort(benchmark::State& state) {
    NullDevice device;
    SC_SetSTIHandle(&device);
    std::vector<unsigned char> table(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(SC_BulkOut(0x06, table.data(), static_cast<unsigned>(table.size()), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["wire_bytes_per_byte"] =
        double(device.bytesOut) / double(int64_t(state.iterations()) * state.range(0));
    SC_ClearSTIHandle();
}
BENCHMARK(BM_BulkOutDataPort)->Arg(87)->Arg(16384)->Arg(196608);

void BM_BulkInImageData(benchmark::State& state) {
    NullDevice device;
    SC_SetSTIHandle(&device);
    std::vector<unsigned char> buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(SC_BulkIn(0x00, buffer.data(), static_cast<unsigned>(buffer.size()), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    SC_ClearSTIHandle();
}
BENCHMARK(BM_BulkInImageData)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
