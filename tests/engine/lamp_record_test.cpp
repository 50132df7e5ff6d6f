// A lamp an earlier program lit: the connection waits what its warm-up still lacks,
// told by the lamp record in the device's state folder, and the full warm-up when the
// record is missing, damaged or from the future.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "engine/calibration_fixture.h"
#include "engine/lamp_record.h"
#include "engine/progress.h"
#include "platform/clock.h"

namespace lumikit::testing {
namespace {

using engine::LampLit;

TEST(LampRecord, OwedWarmUp) {
    constexpr uint64_t kNow = 1'800'000'000'000'000;  // a time of day, in microseconds
    struct Case {
        const char* what;
        bool known;
        LampLit lit;
        uint32_t owed;
    };
    const Case cases[] = {
        {"no record", false, {}, 15000},
        {"lit 3 s, just now", true, {kNow, 3000}, 12000},
        {"lit 3 s, 2 s ago", true, {kNow - 2'000'000, 3000}, 10000},
        {"lit from cold 14.5 s ago", true, {kNow - 14'500'000, 0}, 500},
        {"warm, a minute ago", true, {kNow - 60'000'000, 15000}, 0},
        {"lit far longer than the warm-up", true, {kNow, 900000}, 0},
        {"written in the future", true, {kNow + 5'000'000, 15000}, 15000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine::WarmUpOwedMs(c.known ? &c.lit : nullptr, kNow, 15000), c.owed) << c.what;
    }
}

class LampRecordDevice : public CalibrationTest {
protected:
    // Connects a new device object to the machine as it is; the virtual ms it took.
    double ConnectTime(std::unique_ptr<CLM9831>& dev) {
        const double t0 = NowMs();
        dev = Connect();
        return NowMs() - t0;
    }
    // Mean level of a small grey scan of the page.
    double Brightness(CLM9831& dev) {
        uint32_t lineBytes = 0, lines = 0;
        const std::vector<uint8_t> img =
            ScanAll(dev, Request(engine::kScanGray, 150, 1.0f, 1.0f, 3.0f, 1.5f), lineBytes, lines);
        EXPECT_GT(lines, 30u);
        return img.empty() ? -1 : std::accumulate(img.begin(), img.end(), 0.0) / double(img.size());
    }
    std::string Record() const { return engine::LampRecordPath(); }
};

struct Stopped {};

// Stands for a program stopped (a signal, a crash) once `stopAt` of the warm-up is done.
void StopDuringWarmUp(void* stopAt, const char* phase, double fraction) {
    if (std::string(phase) == "warm-up" && fraction >= *static_cast<double*>(stopAt)) throw Stopped{};
}

TEST_F(LampRecordDevice, AProgramStoppedDuringItsWarmUpLeavesTheNextOneTheRest) {
    // The brightness of a page with a lamp that was waited for in full.
    std::unique_ptr<CLM9831> warm;
    ASSERT_GE(ConnectTime(warm), 14500.0);
    const double full = Brightness(*warm);
    warm.reset();

    // A new machine, cold, each time; the program stops as the warm-up begins, and
    // 3 s into it, with the lamp lit.
    for (double stopAt : {0.0, 0.2}) {
        SCOPED_TRACE(stopAt);
        Plug(virt::VirtualScannerConfig::Defaults());
        engine::SetFirstHomePending(true);
        engine::SetProgressReceiver(StopDuringWarmUp, &stopAt);
        const double start = NowMs();
        {
            auto dev = std::make_unique<CLM9831>(Path("qzdrv.ini").c_str());
            ASSERT_EQ(dev->IsScannerOn(0, 0), 1);
            EXPECT_THROW(dev->ConnectScanner(1), Stopped);
        }
        engine::SetProgressReceiver(nullptr, nullptr);
        const double litFor = NowMs() - start;
        ASSERT_GT(litFor, 500.0);
        ASSERT_LT(litFor, 5000.0);

        // The next program finds the lamp lit (the illumination mode is set) and waits
        // the rest of the warm-up: its page is as bright as the fully warm one.
        std::unique_ptr<CLM9831> next;
        EXPECT_NEAR(ConnectTime(next), 15000.0 - litFor, 500.0);
        EXPECT_NEAR(Brightness(*next), full, 1.0);
    }

    // Once it is warm, a further program waits for nothing (the carriage put home, so
    // that no travel counts).
    Scanner().PlaceCarriage(0);
    std::unique_ptr<CLM9831> after;
    EXPECT_LT(ConnectTime(after), 1000.0);
    EXPECT_NEAR(Brightness(*after), full, 1.0);
}

TEST_F(LampRecordDevice, AMissingDamagedOrFutureRecordMeansTheFullWarmUp) {
    std::unique_ptr<CLM9831> dev;
    ASSERT_GE(ConnectTime(dev), 14500.0);
    dev.reset();
    LampLit lit;
    ASSERT_TRUE(engine::ReadLampRecord(Record(), lit));
    EXPECT_EQ(lit.litMs, 15000u);
    const std::string good = ReadFile("lamp-lit.txt");
    ASSERT_FALSE(good.empty());

    const std::string future = "lumikit lamp lit 1 at " +
                               std::to_string(platform::WallClockMicros() + 3'600'000'000ULL) +
                               " for 15000\n";
    const std::string texts[] = {
        "",
        good.substr(0, good.size() / 2),
        good.substr(0, good.size() - 1),  // no final line break
        good + good,
        "lumikit lamp lit 2" + good.substr(18),  // another version
        "lumikit lamp lit 1 at 1 for 99999999999999999\n",
        std::string("\x7f"
                    "ELF\2\1\1\0",
                    8),
        future,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        WriteFile("lamp-lit.txt", text);
        EXPECT_GE(ConnectTime(dev), 14500.0);
        dev.reset();
        // The wait wrote a sound record again, which the next program trusts.
        ASSERT_TRUE(engine::ReadLampRecord(Record(), lit));
        EXPECT_EQ(lit.litMs, 15000u);
    }
    std::remove(Record().c_str());
    EXPECT_GE(ConnectTime(dev), 14500.0);
    dev.reset();
    EXPECT_LT(ConnectTime(dev), 1000.0);
}

}  // namespace
}  // namespace lumikit::testing
