// Processor-time rates for the benchmarks that compare an operation with memcpy of the
// same bytes in the same run: wall time on a shared machine says little, processor time
// of the timed section says how much work the operation costs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

class CpuTimer {
public:
    void Start() { start_ = std::clock(); }
    void Stop() { seconds_ += static_cast<double>(std::clock() - start_) / CLOCKS_PER_SEC; }
    double Seconds() const { return seconds_; }

private:
    std::clock_t start_ = 0;
    double seconds_ = 0;
};

// Runs `op(block, lines)` over a page of `height` lines in blocks of `block` lines and
// reports its rate against `memcpyRate`. The page (with `dib`, `work`, `Restore()` and
// `Bytes()`) is restored from its pristine copy between iterations, outside the timing.
template <typename Page, typename Op>
void RunPageBlocks(benchmark::State& state, Page& page, long height, long block, double memcpyRate, Op op);

// Sets the "MB/s" counter of `bytes` per iteration, and "pct_memcpy" against the memcpy
// rate (bytes per second) when that has been measured.
inline void ReportRate(benchmark::State& state, double bytes, const CpuTimer& timer, double memcpyRate) {
    if (timer.Seconds() <= 0) return;
    const double rate = bytes * static_cast<double>(state.iterations()) / timer.Seconds();
    state.counters["MB/s"] = rate / 1e6;
    if (memcpyRate > 0) state.counters["pct_memcpy"] = rate * 100.0 / memcpyRate;
}

template <typename Page, typename Op>
void RunPageBlocks(benchmark::State& state, Page& page, long height, long block, double memcpyRate, Op op) {
    const long stride = page.dib.GetLineByte();
    CpuTimer timer;
    for (auto _ : state) {
        state.PauseTiming();
        page.Restore();
        state.ResumeTiming();
        timer.Start();
        for (long y = 0; y < height; y += block)
            op(page.work.data() + y * stride, std::min(block, height - y));
        benchmark::ClobberMemory();
        timer.Stop();
    }
    ReportRate(state, static_cast<double>(page.Bytes()), timer, memcpyRate);
}
