// The fault matrix: every fault the virtual scanner can produce, in every phase of the
// scan service's work, at the transfers of each phase. A run ends either in the
// operation's failure result with a reason to read (the carriage parked where the
// machine still obeys, and no file under the caller's name unless it is whole), or in
// the very image of the fault-free run. Connecting a cold scanner includes the black
// calibration (lamps off) and the set-up includes the calibration of every scan.
//
// The transfers tried are generated from a recording of the fault-free run: in CI the
// places where the kind of transfer changes (the first and last of every run of alike
// polls, every command, every block), thinned evenly to a few dozen per phase; with
// LUMIKIT_FAULT_SWEEP=full every transfer of every phase. The machine is unplugged at
// lines spread over those each phase makes. Besides the shipped machine, a host too slow
// for the chip makes the scan pause and restart (with the carriage's jitter at each stop
// in one flow); its images may differ from the shipped machine's by less than a seam.
// LUMIKIT_FAULT_TABLE=1 prints one line per run (scripts/fault-sweep does both).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "reliability/fault_rig.h"
#include "service/service_state.h"

namespace lumikit::testing {
namespace {

using Dac = virt::VirtualFaults::OffsetDac;
// Mean level difference per line an offset DAC that cannot move the black level leaves
// once the per-pixel black correction has taken over.
constexpr double kDacNoise = 1.5;

// The black calibration runs inside the connection of a cold scanner.
enum Flow { kMemory, kFile, kPreview };
enum Step { kStepConnect, kStepSetUp, kStepScanning, kStepEnd, kStepToFile, kStepPreview, kSteps };
const char* StepName(int s) {
    static const char* const names[] = {"connect", "set-up", "scanning", "end", "scan to file", "preview"};
    return names[s];
}

struct Fault {
    std::string kind;
    virt::VirtualFaults faults;
    bool reachable = true;  // the machine still obeys commands after the fault
};

struct Result {
    int failedAt = -1;
    int ssErr = 0, shErr = 0;
    std::vector<uint8_t> image;  // memory lines, or the file's bytes
    long lineBytes = 0;          // of the memory lines
    bool fileUnderName = false;
    bool parked = true;
    std::pair<size_t, size_t> span[kSteps] = {};       // bus log indices
    std::pair<uint64_t, uint64_t> lines[kSteps] = {};  // lines the machine had made
    uint64_t pauses = 0;
};

// The largest mean level difference of one image line from the same line of `ref` (same
// sizes): memory lines as they are, a BMP file's pixel rows from its data offset.
double WorstLine(const Result& o, const Result& ref, bool file) {
    const std::vector<uint8_t>& a = o.image;
    const std::vector<uint8_t>& b = ref.image;
    size_t offset = 0, stride = size_t(ref.lineBytes);
    if (file) {
        if (b.size() < 54) return 1e9;
        auto le = [&](size_t at, int n) {
            uint32_t v = 0;
            for (int k = n - 1; k >= 0; --k) v = v << 8 | b[at + k];
            return v;
        };
        offset = le(10, 4);
        stride = (size_t(le(18, 4)) * le(28, 2) + 31) / 32 * 4;
    }
    double worst = 0;
    for (size_t at = offset; stride > 0 && at + stride <= std::min(a.size(), b.size()); at += stride) {
        double sum = 0;
        for (size_t j = at; j < at + stride; ++j) sum += std::abs(int(a[j]) - int(b[j]));
        worst = std::max(worst, sum / double(stride));
    }
    return worst;
}

class FaultMatrix : public FaultRig {
protected:
    static std::vector<int> StepsOf(Flow f) {
        switch (f) {
            case kMemory: return {kStepConnect, kStepSetUp, kStepScanning, kStepEnd};
            case kFile: return {kStepConnect, kStepToFile};
            default: return {kStepConnect, kStepPreview};
        }
    }
    static ScanStruct Record() {
        short status = 0;
        ScanStruct s{};
        SS_GetDefaultScanStruct(&status, &s);
        s.sh.nScanMode = 0;
        s.sh.nResolution = 75;
        s.sh.fLeft = 1.0f, s.sh.fTop = 1.0f, s.sh.fRight = 1.5f, s.sh.fBottom = 1.8f;
        return s;
    }
    std::string Target() { return Path("scan.bmp"); }

    Result Run(Flow flow, int faultStep, const virt::VirtualFaults& faults,
               const virt::VirtualScannerConfig& machine = virt::VirtualScannerConfig::Defaults()) {
        Fresh(machine);
        std::filesystem::remove(Target());
        Result r;
        int current = -1;
        auto begin = [&](int step) {
            if (current >= 0) {
                r.span[current].second = BusLog().size();
                r.lines[current].second = Scanner().Counters().linesMade;
            }
            current = step;
            r.span[step].first = BusLog().size();
            r.lines[step].first = Scanner().Counters().linesMade;
            if (step == faultStep) Scanner().SetFaults(faults);
        };
        auto finish = [&](int failed) {
            r.span[current].second = BusLog().size();
            r.lines[current].second = Scanner().Counters().linesMade;
            r.pauses = Scanner().Counters().pauses;
            r.failedAt = failed;
            r.ssErr = g_nErrCode;
            r.shErr = SH_GetErrCode();
            r.fileUnderName = std::filesystem::exists(Target());
            Settle();
            r.parked = Parked();
            return r;
        };
        begin(kStepConnect);
        if (!SS_ConnectScannerAuto()) return finish(kStepConnect);
        ScanStruct s = Record();
        switch (flow) {
            case kMemory: {
                begin(kStepSetUp);
                BITMAPINFOHEADER info{};
                long lineBytes = 0;
                int topFirst = 0;
                if (!SS_ScanInit(&s, &info, &lineBytes, &topFirst)) return finish(kStepSetUp);
                r.lineBytes = lineBytes;
                begin(kStepScanning);
                std::vector<uint8_t> block(size_t(lineBytes) * 16);
                int lines = 0, n = 0;
                while (lines < info.biHeight && (n = SS_Scan(block.data(), 16)) > 0) {
                    r.image.insert(r.image.end(), block.begin(), block.begin() + long(n) * lineBytes);
                    lines += n;
                }
                if (lines != info.biHeight) {
                    SS_ScanEnd();
                    return finish(kStepScanning);
                }
                begin(kStepEnd);
                if (!SS_ScanEnd()) return finish(kStepEnd);
                break;
            }
            case kFile: {
                begin(kStepToFile);
                if (!SS_Scan2File(Target().c_str(), &s, 16 * 1024)) return finish(kStepToFile);
                r.image = ReadBytes(Target());
                break;
            }
            case kPreview: {
                begin(kStepPreview);
                if (!SS_Preview2File(Target().c_str(), &s, 16 * 1024)) return finish(kStepPreview);
                r.image = ReadBytes(Target());
                break;
            }
        }
        return finish(-1);
    }
    std::vector<uint8_t> ReadBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // `tolerance`: the largest level difference allowed where the fault only slowed the
    // bus (the lamp and the chip's pauses then see other times; the noise differs).
    // `seamLimit`: where the machine paused the scan, the largest mean difference of a
    // line allowed (the level below which a restart leaves no visible seam).
    static std::string Verdict(Flow flow, const Result& o, const Result& ref, bool reachable, int tolerance,
                               double seamLimit = 0) {
        if (o.failedAt >= 0) {
            if (o.ssErr == 0 && o.shErr == 0) return "failed, no reason";
            if (reachable && o.failedAt != kStepConnect && !o.parked) return "failed, carriage left out";
            if (o.fileUnderName) return "failed, file under the name";
            return {};
        }
        if (o.image != ref.image) {
            double sum = 0;
            int most = 0;
            const size_t n = std::min(o.image.size(), ref.image.size());
            for (size_t i = 0; i < n; ++i) {
                const int d = std::abs(int(o.image[i]) - int(ref.image[i]));
                sum += d;
                most = std::max(most, d);
            }
            // Headers and sizes must still match exactly; only levels may move a little.
            const bool sameHeader =
                flow == kMemory ||
                std::equal(o.image.begin(), o.image.begin() + std::min<size_t>(n, 54), ref.image.begin());
            if (o.image.size() == ref.image.size() && sameHeader && most <= tolerance) return {};
            const double worst =
                o.image.size() == ref.image.size() && sameHeader ? WorstLine(o, ref, flow != kMemory) : 1e9;
            if (worst <= seamLimit) return {};
            return "success, different image (" + std::to_string(o.image.size()) + "/" +
                   std::to_string(ref.image.size()) + " bytes, mean difference " +
                   std::to_string(n ? sum / n : 0) + ", largest " + std::to_string(most) +
                   (worst < 1e9 ? ", worst line " + std::to_string(worst) : std::string()) + ")";
        }
        if (reachable && !o.parked) return "success, carriage left out";
        return {};
    }

    // Transfer numbers (1-based) to fail in [from, to): the run boundaries of alike
    // transfers, thinned to `most` evenly, or all of them for the full sweep.
    static std::vector<uint32_t> Sample(const std::vector<BusEvent>& log, size_t from, size_t to, size_t most,
                                        bool full) {
        std::vector<uint32_t> picks;
        for (size_t i = from; i < to; ++i) {
            const bool edge =
                full || i == from || i + 1 == to || !(log[i] == log[i - 1]) || !(log[i] == log[i + 1]);
            if (edge) picks.push_back(uint32_t(i + 1));
        }
        if (full || picks.size() <= most) return picks;
        std::vector<uint32_t> thin;
        for (size_t k = 0; k < most; ++k) thin.push_back(picks[k * (picks.size() - 1) / (most - 1)]);
        thin.erase(std::unique(thin.begin(), thin.end()), thin.end());
        return thin;
    }

    // A machine the faults are tried on: the shipped one, or one whose settings make the
    // scan pause (a slow host) and restart, where the image may differ from the shipped
    // machine's by less than a seam.
    struct Machine {
        const char* name;
        virt::VirtualScannerConfig config;
        double seamLimit = 0;
        size_t transfers = 48;  // failed transfers tried per step (in CI)
    };
    static Machine Shipped() { return {"shipped", virt::VirtualScannerConfig::Defaults()}; }
    static Machine SlowHost(double jitter) {
        Machine m{jitter > 0 ? "slow host, jitter" : "slow host", virt::VirtualScannerConfig::Defaults(), 2.0,
                  16};
        m.config.hostDelayMs = 400;
        m.config.jitterLines = jitter;
        return m;
    }

    // Lines numbers (1-based, counted from power-on) to unplug the machine at, evenly
    // over the lines made in [from, to].
    static std::vector<uint32_t> LineSample(std::pair<uint64_t, uint64_t> made, size_t most) {
        std::vector<uint32_t> picks;
        if (made.second <= made.first) return picks;
        const uint64_t n = made.second - made.first;
        for (size_t k = 0; k < most && k < n; ++k)
            picks.push_back(uint32_t(made.first + 1 + k * (n - 1) / std::max<size_t>(most - 1, 1)));
        picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
        return picks;
    }

    void Sweep(Flow flow, const Machine& machine = Shipped()) {
        const bool full =
            std::getenv("LUMIKIT_FAULT_SWEEP") && std::string(std::getenv("LUMIKIT_FAULT_SWEEP")) == "full";
        const bool table = full || std::getenv("LUMIKIT_FAULT_TABLE") != nullptr;
        const bool shipped = machine.seamLimit == 0;
        // The image is judged against the shipped machine's; the transfers to fail come
        // from the fault-free run of this machine.
        const Result ref = Run(flow, -1, {});
        ASSERT_EQ(ref.failedAt, -1) << "the fault-free run";
        ASSERT_FALSE(ref.image.empty());
        const Result own = shipped ? ref : Run(flow, -1, {}, machine.config);
        ASSERT_EQ(Scanner().Counters().transfers, BusLog().size());
        const std::vector<BusEvent> log = BusLog();
        if (!shipped) {
            ASSERT_GT(own.pauses, 0u) << machine.name << ": the scan never paused";
            ASSERT_EQ(Verdict(flow, own, ref, true, 0, machine.seamLimit), "")
                << machine.name << ", no fault";
        }
        std::map<std::string, int> tally;
        int violations = 0;

        for (int step : StepsOf(flow)) {
            const size_t from = own.span[step].first, to = own.span[step].second;
            std::vector<Fault> faults;
            for (uint32_t n : Sample(log, from, to, machine.transfers, full)) {
                Fault f{"fail-transfer=" + std::to_string(n), {}, true};
                f.faults.failTransfer = n;
                faults.push_back(f);
            }
            for (uint32_t n : Sample(log, from, to, 6, false)) {
                Fault f{"unplug-after=" + std::to_string(n - 1), {}, false};
                f.faults.unplugAfterTransfers = n - 1;
                faults.push_back(f);
            }
            // The machine vanishes while it makes a line (calibration strips included).
            for (uint32_t n : LineSample(own.lines[step], full ? 32 : 8)) {
                Fault f{"unplug-at-line=" + std::to_string(n), {}, false};
                f.faults.unplugAtLine = n;
                faults.push_back(f);
            }
            auto add = [&](const char* kind, bool reachable, auto set) {
                Fault f{kind, {}, reachable};
                set(f.faults);
                faults.push_back(f);
            };
            add("short-read=4093", true, [](virt::VirtualFaults& v) { v.shortReadMax = 4093; });
            add("short-read=61", true, [](virt::VirtualFaults& v) { v.shortReadMax = 61; });
            add("busy", false, [](virt::VirtualFaults& v) { v.stuckBusy = true; });
            add("never-home", false, [](virt::VirtualFaults& v) { v.neverHome = true; });
            add("lock-fails", false, [](virt::VirtualFaults& v) { v.lockFails = true; });
            add("fail-count=3", true, [&](virt::VirtualFaults& v) {
                v.failTransfer = uint32_t(from + (to - from) / 2 + 1);
                v.failTransferCount = 3;
            });
            // An offset DAC that cannot move the black level is broken from power-on, so
            // it is tried from the connection on: the per-pixel black correction takes
            // over, and the image stays within noise of the working machine's.
            if (step == kStepConnect) {
                add("offset-dac=stuck", true, [](virt::VirtualFaults& v) { v.offsetDac = Dac::Stuck; });
                add("offset-dac=weak", true, [](virt::VirtualFaults& v) { v.offsetDac = Dac::Weak; });
            }

            for (const Fault& f : faults) {
                const Result o = Run(flow, step, f.faults, machine.config);
                // Short reads are absorbed by the transport: those runs must succeed. A
                // failed transfer the driver recovers from costs time, which the lamp
                // warming or cooling sees as a level at most (FailedWriteOnlyCostsTime).
                const bool shortRead = f.kind.rfind("short-read", 0) == 0;
                const bool failed = f.kind.rfind("fail-", 0) == 0;
                const bool dac = f.faults.offsetDac != Dac::Working;
                std::string verdict =
                    Verdict(flow, o, ref, f.reachable,
                            shortRead ? 4
                            : failed  ? 1
                                      : 0,
                            dac ? std::max(machine.seamLimit, kDacNoise) : machine.seamLimit);
                if (verdict.empty() && dac && o.failedAt >= 0)
                    verdict = "a scanner with a faulty offset DAC refused";
                if (verdict.empty() && shortRead && o.failedAt >= 0) verdict = "short reads not absorbed";
                const std::string outcome =
                    !verdict.empty() ? "WRONG: " + verdict
                    : o.failedAt < 0 ? "same image"
                                     : std::string("failed in ") + StepName(o.failedAt) + " (SS " +
                                           std::to_string(o.ssErr) + ", SH " + std::to_string(o.shErr) + ")";
                ++tally[verdict.empty() ? (o.failedAt < 0 ? "same image" : "failed with reason") : "WRONG"];
                if (table)
                    std::printf("%-18s %-18s %-20s %s\n", StepName(step), machine.name, f.kind.c_str(),
                                outcome.c_str());
                if (!verdict.empty()) {
                    ++violations;
                    ADD_FAILURE() << machine.name << ", " << StepName(step) << ", " << f.kind << ": "
                                  << verdict;
                }
            }
        }
        if (table)
            for (auto& [k, v] : tally) std::printf("# %s: %d\n", k.c_str(), v);
        EXPECT_EQ(violations, 0);
    }
};

// The write that switches the offset correction on after the black calibration fails;
// the register block written two transfers later carries the same value before any line
// is made, so the calibration goes on. The image may still differ by a level in a few
// samples: the failure cost the host time, the lamp was dark for that much longer before
// the white calibration, and the same pause with the write succeeding gives the very
// same image.
TEST_F(FaultMatrix, FailedWriteOnlyCostsTime) {
    const uint64_t t0 = virt::Clock().NowMicros();
    const Result ref = Run(kMemory, -1, {});
    const uint64_t refMicros = virt::Clock().NowMicros() - t0;
    const std::vector<BusEvent> log = BusLog();
    size_t n = 0;  // 1-based number of that write
    for (size_t i = ref.span[kStepSetUp].first; i + 2 < ref.span[kStepSetUp].second && n == 0; ++i)
        if (log[i].out && log[i].op == 0x00 && log[i].reg == 0x42 && log[i + 2].op == 0x02 &&
            log[i + 2].reg == 0x08)
            n = i + 1;
    ASSERT_NE(n, 0u) << "no single write of register 0x42 before a register block";

    virt::VirtualFaults fault;
    fault.failTransfer = uint32_t(n);
    const uint64_t t1 = virt::Clock().NowMicros();
    const Result failed = Run(kMemory, kStepConnect, fault);
    const uint64_t failedMicros = virt::Clock().NowMicros() - t1;
    ASSERT_EQ(failed.failedAt, -1);
    ASSERT_GT(failedMicros, refMicros);

    PauseBefore() = {n, failedMicros - refMicros};
    const Result paused = Run(kMemory, -1, {});
    PauseBefore() = {};
    EXPECT_EQ(paused.image, failed.image);
    EXPECT_EQ(Verdict(kMemory, failed, ref, true, 1), "");
}

TEST_F(FaultMatrix, ScanIntoMemory) { Sweep(kMemory); }
TEST_F(FaultMatrix, ScanToFile) { Sweep(kFile); }
TEST_F(FaultMatrix, Preview) { Sweep(kPreview); }
// A model whose software calibrates black, with the lamps off, when a cold scanner connects.
TEST_F(FaultMatrix, ScanToFileSoftwareBlackCalibration) {
    ShipSoftwareBlackCalibration();
    Machine m = Shipped();
    m.transfers = 16;  // its connection is long; the sanitizer build must stay in CI time
    Sweep(kFile, m);
}
// A host too slow for the chip: the scan pauses and restarts, with and without the
// carriage's jitter at every stop.
TEST_F(FaultMatrix, ScanIntoMemorySlowHost) { Sweep(kMemory, SlowHost(0)); }
TEST_F(FaultMatrix, ScanToFileSlowHostJitter) { Sweep(kFile, SlowHost(0.5)); }

}  // namespace
}  // namespace lumikit::testing
