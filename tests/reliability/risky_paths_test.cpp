// Paths that no ordinary scan takes, because the shipped settings skip them: the
// measurement of the bus rate runs only when the stored rate asks for it (zero or
// negative). A measurement that goes wrong must end in the failure result with a
// reason, or in a whole image (a measurement that gives up leaves the clock to the
// stored rate, so within noise of the measured run's); and it must never store a rate
// it did not measure, so the next scan measures again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "reliability/fault_rig.h"

namespace lumikit::testing {
namespace {

class RiskyPaths : public FaultRig {
protected:
    void SetUp() override {
        FaultRig::SetUp();
        // Every run starts from settings that ask for a measurement.
        for (auto& [name, text] : m_shipped) {
            const std::string key = "USB_TransferRate=";
            const size_t at = text.find(key);
            ASSERT_NE(at, std::string::npos) << name;
            text.replace(at + key.size(), text.find('\n', at) - at - key.size(), "0");
        }
    }

    Plan Colour() {
        Plan plan;
        plan.request = Request(0, 150, {1.0, 1.0, 3.0, 2.0});
        plan.block = 32;
        plan.phase = kSetUp;
        return plan;
    }

    // The rate stored in the model's settings, as text.
    std::string StoredRate() {
        const std::string text = ReadFile("PictaroM470C.ini");
        const std::string key = "USB_TransferRate=";
        const size_t at = text.find(key);
        if (at == std::string::npos) return "";
        const size_t end = text.find_first_of("\r\n", at);
        return text.substr(at + key.size(), end - at - key.size());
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

    // The transfers of the measurement in the fault-free run: it reads the image data
    // port with the carriage standing, before any calibration; from the start of the
    // set-up to the end of its first run of data reads.
    static std::pair<size_t, size_t> MeasurementSpan(const Outcome& o) {
        const std::vector<BusEvent>& log = BusLog();
        size_t first = 0, last = 0;
        for (size_t i = o.phaseStart[kSetUp]; i < o.phaseStart[kScanning]; ++i) {
            const bool dataRead = !log[i].out && log[i].reg == 0x00;
            if (dataRead && first == 0) first = i;
            if (first != 0 && !dataRead && log[i].out && log[i].reg == 0x07) break;
            if (dataRead) last = i;
        }
        return {o.phaseStart[kSetUp], last + 1};
    }
};

TEST_F(RiskyPaths, FaultsWhileTheBusIsMeasured) {
    const Outcome reference = Run(Colour());
    ASSERT_EQ(reference.failedAt, -1);
    ASSERT_EQ(Scanner().Counters().transfers, BusLog().size()) << "every transfer recorded";
    const std::string measured = StoredRate();
    // A measurement is stored negated: what the chip and the bus delivered together.
    ASSERT_LT(std::atoi(measured.c_str()), 0) << measured;
    const auto [from, to] = MeasurementSpan(reference);
    ASSERT_GT(to, from + 4) << "no data reads in the set-up";

    // A dozen transfers spread over the measurement, its first and last among them;
    // each one failed once, and the machine unplugged there.
    const size_t points = 12;
    int failures = 0;
    for (size_t k = 0; k < points; ++k) {
        const size_t i = from + (to - 1 - from) * k / (points - 1);
        for (bool unplug : {false, true}) {
            Plan plan = Colour();
            if (unplug)
                plan.faults.unplugAfterTransfers = uint32_t(i);
            else
                plan.faults.failTransfer = uint32_t(i + 1);
            const Outcome o = Run(plan);
            const std::string where = "transfer " + std::to_string(i + 1) + (unplug ? " unplugged" : " failed");
            if (unplug) {
                EXPECT_EQ(o.failedAt, kSetUp) << where;
                EXPECT_NE(o.errCode, 0) << where;
                EXPECT_EQ(StoredRate(), "0") << where << ": a rate stored from an unplugged machine";
                continue;
            }
            failures += o.failedAt >= 0;
            // Either the measurement went through whole (and stored what the
            // fault-free run stored), or nothing was stored and the next scan measures.
            const std::string stored = StoredRate();
            EXPECT_TRUE(stored == "0" || stored == measured) << where << ": stored " << stored;
        }
    }
    EXPECT_GT(failures, 0) << "no failed transfer made the set-up fail";
}

}  // namespace
}  // namespace lumikit::testing
