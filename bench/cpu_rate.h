// Processor-time rates for the benchmarks that compare an operation with memcpy of the
// same bytes in the same run: wall time on a shared machine says little, processor time
// of the timed section says how much work the operation costs.
#pragma once

#include <benchmark/benchmark.h>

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

// Sets the "MB/s" counter of `bytes` per iteration, and "pct_memcpy" against the memcpy
// rate (bytes per second) when that has been measured.
inline void ReportRate(benchmark::State& state, double bytes, const CpuTimer& timer, double memcpyRate) {
    if (timer.Seconds() <= 0) return;
    const double rate = bytes * static_cast<double>(state.iterations()) / timer.Seconds();
    state.counters["MB/s"] = rate / 1e6;
    if (memcpyRate > 0) state.counters["pct_memcpy"] = rate * 100.0 / memcpyRate;
}
