// Paths that no ordinary scan takes, because the shipped settings skip them or only a
// failing machine leads there: the measurement of the bus rate (it runs only when the
// stored rate asks for it), the black level measured with the lamps off, an offset DAC
// that cannot move the black level, an area wider than the correction tables, a clock too
// slow for one line per read, and failures once the carriage has left home for a scan.
// Each ends in the failure result with a reason to read, the carriage parked and the
// settings files whole, or in a whole image within noise of the fault-free run's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/log.h"
#include "reliability/fault_rig.h"

namespace lumikit::testing {
namespace {

using Dac = virt::VirtualFaults::OffsetDac;

// One setting of the model files changed for a run.
struct Setting {
    const char* section;
    const char* key;
    const char* value;
};

class RiskyPaths : public FaultRig {
protected:
    void SetUp() override {
        FaultRig::SetUp();
        m_original = m_shipped;
    }

    // The model files as shipped with `settings` changed; every later run starts from them.
    void Ship(const std::vector<Setting>& settings) {
        m_shipped = m_original;
        for (auto& [name, text] : m_shipped) {
            WriteFile(name, text);
            for (const Setting& s : settings) SetIni(name, s.section, s.key, s.value);
            text = ReadFile(name);
        }
    }

    Plan Colour() {
        Plan plan;
        plan.request = Request(0, 150, {1.0, 1.0, 3.0, 2.0});
        plan.block = 32;
        plan.phase = kSetUp;
        return plan;
    }

    // A run with the engine's log switched on; `log` receives what it wrote.
    Outcome RunLogged(Plan plan, std::string& log) {
        std::remove(engine::kLogFileName);
        engine::ResetEngineLogForTesting();
        const Outcome o = Run(plan);
        log = ReadFile(engine::kLogFileName);
        return o;
    }

    // A value of the model's settings file after a run.
    std::string Stored(const char* key) {
        const std::string text = ReadFile("PictaroM470C.ini");
        const std::string name = std::string("\n") + key + "=";
        const size_t at = text.find(name);
        if (at == std::string::npos) return "";
        const size_t end = text.find_first_of("\r\n", at + 1);
        return text.substr(at + name.size(), end - at - name.size());
    }
    std::string StoredRate() { return Stored("USB_TransferRate"); }

    // Why the model files are no longer whole after a run (a section or a key of the
    // shipped files gone, or the file unreadable); empty when they are.
    std::string Broken() {
        for (const auto& [name, shipped] : m_shipped) {
            const std::string now = ReadFile(name);
            size_t from = 0;
            while (from < shipped.size()) {
                size_t end = shipped.find('\n', from);
                if (end == std::string::npos) end = shipped.size();
                std::string line = shipped.substr(from, end - from);
                from = end + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const size_t eq = line.find('=');
                const std::string must = line.rfind('[', 0) == 0   ? line
                                         : eq != std::string::npos ? line.substr(0, eq + 1)
                                                                   : std::string();
                if (!must.empty() && now.find(must) == std::string::npos)
                    return name + " lost \"" + must + "\"";
            }
        }
        return {};
    }

    // The largest mean level difference of one line from the same line of `b`; a
    // different size is as bad as it gets.
    static double WorstLine(const Image& a, const Image& b) {
        if (a.data.size() != b.data.size() || a.info.biWidth != b.info.biWidth ||
            a.info.biHeight != b.info.biHeight || a.lineBytes != b.lineBytes || a.lineBytes <= 0)
            return 1e9;
        const size_t stride = size_t(a.lineBytes);
        double worst = 0;
        for (size_t at = 0; at + stride <= a.data.size(); at += stride) {
            double sum = 0;
            for (size_t j = at; j < at + stride; ++j) sum += std::abs(int(a.data[j]) - int(b.data[j]));
            worst = std::max(worst, sum / double(stride));
        }
        return worst;
    }

    // Why `o` is not an acceptable end: the failure result with a reason, the carriage
    // parked and the files whole; or the whole image within `tolerance` levels per line
    // of `reference`, the carriage parked. Empty when acceptable.
    std::string Verdict(const Outcome& o, const Outcome& reference, double tolerance) {
        if (const std::string broken = Broken(); !broken.empty()) return broken;
        if (!o.parked) return "carriage left out";
        if (o.failedAt >= 0)
            return o.errCode != 0 ? ""
                                  : std::string("failed in ") + PhaseName(o.failedAt) + " with error code 0";
        if (o.errCode != 0) return "success with error code " + std::to_string(o.errCode);
        const double worst = WorstLine(o.image, reference.image);
        if (worst > tolerance) return "success with an image " + std::to_string(worst) + " levels off";
        return {};
    }

    // Transfers of the fault-free run in [from, to) to aim a fault at: the first of every
    // kind (direction, command, register, command value) and the last of the stretch, so
    // that each step is hit once without walking the long runs of waiting.
    static std::vector<size_t> Points(size_t from, size_t to) {
        const std::vector<BusEvent>& log = BusLog();
        std::vector<size_t> points;
        std::vector<BusEvent> seen;
        for (size_t i = from; i < to; ++i) {
            if (std::find(seen.begin(), seen.end(), log[i]) != seen.end()) continue;
            seen.push_back(log[i]);
            points.push_back(i);
        }
        if (to > from && points.back() != to - 1) points.push_back(to - 1);
        return points;
    }

    // Fails each transfer of `points` once, and unplugs the machine at every
    // `unplugEvery`-th of them and at the last (unplugging ends the same way wherever it
    // happens). An unplugged run must fail the set-up with a reason and leave the files
    // whole; `check` judges every run besides. Returns how many of the runs with a failed
    // transfer failed the set-up.
    int FailEach(const std::vector<size_t>& points, size_t unplugEvery,
                 const std::function<void(const Outcome&, bool unplugged, const std::string& where)>& check) {
        int failures = 0;
        for (size_t k = 0; k < points.size(); ++k) {
            const size_t i = points[k];
            for (int mode = 0; mode < (k % unplugEvery == 0 || k + 1 == points.size() ? 2 : 1); ++mode) {
                const bool unplug = mode == 1;
                Plan plan = Colour();
                if (unplug)
                    plan.faults.unplugAfterTransfers = uint32_t(i);
                else
                    plan.faults.failTransfer = uint32_t(i + 1);
                const Outcome o = Run(plan);
                const std::string where =
                    "transfer " + std::to_string(i + 1) + (unplug ? " unplugged" : " failed");
                if (unplug) {
                    EXPECT_EQ(o.failedAt, kSetUp) << where;
                    EXPECT_NE(o.errCode, 0) << where;
                    EXPECT_EQ(Broken(), "") << where;
                } else {
                    failures += o.failedAt >= 0;
                }
                check(o, unplug, where);
            }
        }
        return failures;
    }

    std::map<std::string, std::string> m_original;
};

// The transfers of the measurement in the fault-free run: it reads a correction table
// back through the memory port (0x06) with the chip idle, before any calibration; from
// the start of the set-up through the last of those reads before the first image read.
std::pair<size_t, size_t> MeasurementSpan(const FaultRig::Outcome& o) {
    const std::vector<BusEvent>& log = BusLog();
    size_t last = 0;
    for (size_t i = o.phaseStart[FaultRig::kSetUp]; i < o.phaseStart[FaultRig::kScanning]; ++i) {
        if (!log[i].out && log[i].reg == 0x00) break;
        if (!log[i].out && log[i].reg == 0x06) last = i;
    }
    if (last == 0) return {0, 0};
    return {o.phaseStart[FaultRig::kSetUp], last + 1};
}

// The black level measured with the lamps off: from the gain codes written at the end of
// the white measurement to the first chip memory download of the per-pixel black step.
std::pair<size_t, size_t> LampOffSpan(const FaultRig::Outcome& o) {
    const std::vector<BusEvent>& log = BusLog();
    size_t from = 0;
    for (size_t i = o.phaseStart[FaultRig::kSetUp]; i < o.phaseStart[FaultRig::kScanning]; ++i) {
        if (log[i].out && log[i].reg == 0x3B) from = i + 1;
        if (from != 0 && log[i].out && log[i].reg == 0x03) return {from, i};
    }
    return {0, 0};
}

// From the start of the shading scan, which carries the carriage over the white strip,
// to the start of the scan itself: every transfer made with the carriage away from home
// or on its way back.
std::pair<size_t, size_t> LeftHomeSpan(const FaultRig::Outcome& o) {
    const std::vector<BusEvent>& log = BusLog();
    std::vector<size_t> starts;
    for (size_t i = o.phaseStart[FaultRig::kSetUp]; i < o.phaseStart[FaultRig::kScanning]; ++i)
        if (log[i].out && log[i].reg == 0x07 && log[i].value == 0x03) starts.push_back(i);
    if (starts.size() < 2) return {0, 0};
    return {starts[starts.size() - 2], starts.back() + 1};
}

TEST_F(RiskyPaths, FaultsWhileTheBusIsMeasured) {
    Ship({{"Calibration", "USB_TransferRate", "0"}});
    const Outcome reference = Run(Colour());
    ASSERT_EQ(reference.failedAt, -1);
    ASSERT_EQ(Scanner().Counters().transfers, BusLog().size()) << "every transfer recorded";
    const std::string measured = StoredRate();
    // A measurement is stored negated: what the bus carries in reads of 65,535 bytes.
    ASSERT_LT(std::atoi(measured.c_str()), 0) << measured;
    const auto [from, to] = MeasurementSpan(reference);
    ASSERT_GT(to, from + 4) << "no table reads in the set-up";

    auto check = [&](const Outcome& o, bool unplugged, const std::string& where) {
        if (unplugged) {
            EXPECT_EQ(StoredRate(), "0") << where << ": a rate stored from an unplugged machine";
            return;
        }
        // Either the measurement went through whole (and stored what the
        // fault-free run stored), or nothing was stored and the next scan measures.
        const std::string stored = StoredRate();
        EXPECT_TRUE(stored == "0" || stored == measured) << where << ": stored " << stored;
        // A measurement given up leaves the clock to the stored rate: a whole image,
        // a little apart from the measured run's in its exposure.
        EXPECT_EQ(Verdict(o, reference, 2.0), "") << where;
    };
    // Every kind of transfer of the measurement, from the register block to the stop,
    // failed once, and the machine unplugged at every third of them.
    EXPECT_GT(FailEach(Points(from, to), 3, check), 0) << "no failed transfer made the set-up fail";
}

// A machine or a request the calibration cannot work with as intended. The engine
// either carries on (the per-pixel black correction takes what the front end's offset
// could not) or refuses the scan, saying why, with the carriage at home.
TEST_F(RiskyPaths, CalibrationThatCannotWorkAsIntended) {
    const Outcome reference = Run(Colour());
    ASSERT_EQ(reference.failedAt, -1);
    ASSERT_TRUE(reference.parked);

    const struct Case {
        const char* name;
        std::vector<Setting> settings;
        Dac dac;
        bool wide;  // an area one pixel wider than the correction tables take
        bool carriesOn;
        const char* logged;  // what the engine's log must say ("" nothing in particular)
        bool frozen;         // some channel's offset code stored at the end of its range
    } cases[] = {
        // Moved code by code until frozen at the end of the range (raised while the black
        // sits clipped at the floor, lowered while it sits above); the step counts that
        // as settled, and the digital black correction does the rest.
        {"stuck offset DAC", {}, Dac::Stuck, false, true, "", true},
        {"weak offset DAC", {}, Dac::Weak, false, true, "", false},
        // The black level measured with both lamps off, then the lamps lit again.
        {"lamp-off black level",
         {{"Calibration", "Line_BlackCalibration2_On", "-500"}},
         Dac::Working,
         false,
         true,
         "",
         false},
        {"lamp-off black level, stuck DAC",
         {{"Calibration", "Line_BlackCalibration2_On", "-500"}},
         Dac::Stuck,
         false,
         true,
         "",
         true},
        {"lamp-off black level, weak DAC",
         {{"Calibration", "Line_BlackCalibration2_On", "-20"}},
         Dac::Weak,
         false,
         true,
         "",
         true},
        // Refused before the carriage moves, with a reason.
        {"area wider than the correction tables", {}, Dac::Working, true, false, "", false},
        // A model file naming a crystal so slow that a line takes longer than any read
        // waits: the first calibration read cannot be made.
        {"no whole line fits one read",
         {{"Scanner Info", "Crystal_Frequency", "10000"}},
         Dac::Working,
         false,
         false,
         "CLM9831::ReadData, no whole line fits one read",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Setting> settings = c.settings;
        settings.push_back({"Scanner Can", "CanLogFile", "1"});
        Ship(settings);
        Plan plan = Colour();
        plan.phase = kConnect;
        plan.faults.offsetDac = c.dac;
        if (c.wide) plan.request = Request(0, 600, {0.0, 1.0, 16399.5 / 600, 1.0 + 2.5 / 600});
        std::string log;
        const Outcome o = RunLogged(plan, log);
        EXPECT_EQ(Verdict(o, reference, 1.5), "");
        EXPECT_EQ(o.failedAt, c.carriesOn ? -1 : kSetUp);
        if (*c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << "the log does not say why";
        }
        if (c.frozen) {
            const auto atEnd = [&](const char* key) { return Stored(key) == "63" || Stored(key) == "31"; };
            EXPECT_TRUE(atEnd("ROffset") || atEnd("GOffset") || atEnd("BOffset"))
                << Stored("ROffset") << " " << Stored("GOffset") << " " << Stored("BOffset");
        }
    }
}

// Transfers failed once, or the machine unplugged, where the set-up has left the paths
// every scan takes: while the black level is measured with the lamps off, and once the
// carriage has left home for the shading scan and the approach.
TEST_F(RiskyPaths, FailuresInTheSetUpsRarerStretches) {
    const struct Case {
        const char* name;
        std::vector<Setting> settings;
        std::pair<size_t, size_t> (*span)(const Outcome&);
    } cases[] = {
        {"lamp-off black level", {{"Calibration", "Line_BlackCalibration2_On", "-20"}}, LampOffSpan},
        {"carriage away from home", {}, LeftHomeSpan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ship(c.settings);
        const Outcome reference = Run(Colour());
        ASSERT_EQ(reference.failedAt, -1);
        const auto [from, to] = c.span(reference);
        ASSERT_GT(to, from + 4) << "span not found";
        auto check = [&](const Outcome& o, bool unplugged, const std::string& where) {
            if (!unplugged) {
                EXPECT_EQ(Verdict(o, reference, 1.5), "") << where;
            }
        };
        // Unplugging at every fourth place will do.
        EXPECT_GT(FailEach(Points(from, to), 4, check), 0) << "no failed transfer made the set-up fail";
    }
}

}  // namespace
}  // namespace lumikit::testing
