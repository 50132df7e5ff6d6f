// The calibration steps on the virtual scanner: the calibration switches and test
// patterns reach the chip's memories, faults end calibration within the time-outs, and
// the raw wave capture.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "chip/lm9831_registers.h"
#include "engine/calibration_fixture.h"

namespace lumikit::testing {
namespace {

TEST_F(CalibrationTest, SwitchesAndTestPatternsReachTheChip) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> settings;
        int kind;  // chip memory to check
        std::function<void(const std::vector<uint8_t>& r, const std::vector<uint8_t>& g,
                           const std::vector<uint8_t>& b, uint32_t ppl)>
            check;
    };
    auto entry = [](const std::vector<uint8_t>& t, uint32_t i) { return t[2 * i] << 8 | t[2 * i + 1]; };
    const Case cases[] = {
        {"black step off: no offsets",
         {{"Pixel_BlackCalibration_On", "0"}},
         engine::kOffsetMemory,
         [&](auto& r, auto& g, auto& b, uint32_t ppl) {
             for (uint32_t i = 0; i < ppl; ++i) ASSERT_EQ(entry(r, i) | entry(g, i) | entry(b, i), 0) << i;
         }},
        {"black step measured: per-pixel dark signal plus 1.5, smoothed",
         {},
         engine::kOffsetMemory,
         [&](auto& r, auto&, auto&, uint32_t ppl) {
             int distinct = 0;
             for (uint32_t i = 0; i < ppl; ++i) {
                 ASSERT_GE(entry(r, i), 1.5 * 64 * 4) << i;
                 // Neighbours differ by at most half a level (plus the entry's rounding).
                 if (i > 0) {
                     ASSERT_LE(std::abs(entry(r, i) - entry(r, i - 1)), 32 * 4 + 4) << i;
                     distinct += entry(r, i) != entry(r, i - 1);
                 }
             }
             EXPECT_GT(distinct, static_cast<int>(ppl / 4));  // per pixel, not one value
         }},
        {"channel average with lamps-off wait",
         {{"Pixel_BlackCalibration_On", "-20"}},
         engine::kOffsetMemory,
         [&](auto& r, auto& g, auto& b, uint32_t ppl) {
             for (uint32_t i = 1; i < ppl; ++i) {
                 ASSERT_EQ(entry(r, i), entry(r, 0));
                 ASSERT_EQ(entry(g, i), entry(g, 0));
                 ASSERT_EQ(entry(b, i), entry(b, 0));
             }
         }},
        {"offset staircase",
         {{"TestOffset_On", "2"}},
         engine::kOffsetMemory,
         [&](auto& r, auto& g, auto& b, uint32_t) {
             const int expect[] = {0, 0, 256, 256, 512, 512, 768};
             for (uint32_t i = 0; i < 7; ++i) {
                 EXPECT_EQ(entry(r, i), expect[i]);
                 EXPECT_EQ(entry(g, i), expect[i]);
                 EXPECT_EQ(entry(b, i), expect[i]);
             }
         }},
        {"white step off: unity gains",
         {{"Pixel_WhiteCalibration_On", "0"}},
         engine::kShadingMemory,
         [&](auto& r, auto& g, auto& b, uint32_t ppl) {
             for (uint32_t i = 0; i < ppl; ++i)
                 ASSERT_TRUE(entry(r, i) == 0x4000 && entry(g, i) == 0x4000 && entry(b, i) == 0x4000) << i;
         }},
        {"shading stretch zeroed",
         {{"TestShading_On", "1"}},
         engine::kShadingMemory,
         [&](auto& r, auto&, auto& b, uint32_t ppl) {
             for (uint32_t k = ppl / 2; k < ppl / 2 + ppl; ++k) ASSERT_EQ(r[k], 0) << k;
             EXPECT_NE(r[ppl / 2 - 1] | r[ppl / 2 - 2], 0);
             for (uint32_t k = ppl / 4; k < ppl / 4 + ppl; ++k) ASSERT_EQ(b[k], 0) << k;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh settings for every case.
        for (const char* key :
             {"Pixel_BlackCalibration_On", "TestOffset_On", "Pixel_WhiteCalibration_On", "TestShading_On"})
            SetIni("PictaroM470C.ini", "Calibration", key,
                   std::string(key) == "Pixel_BlackCalibration_On" ||
                           std::string(key) == "Pixel_WhiteCalibration_On"
                       ? "1"
                       : "0");
        for (auto [k, v] : c.settings) SetIni("PictaroM470C.ini", "Calibration", k, v);
        auto dev = Connect();
        SHScanParam p = StripArea(0, 300);
        CDib image;
        ASSERT_EQ(dev->CalcScanInfo(&p, &image, 1), 1);
        const double before = NowMs();
        ASSERT_EQ(dev->CalibrateAll(), 1);
        if (!c.settings.empty() && std::string(c.settings[0].second) == "-20") {
            EXPECT_GE(NowMs() - before, 20.0);
        }
        const uint32_t ppl = dev->Layout().nScannedPPL;
        c.check(Scanner().Memory(c.kind, 0), Scanner().Memory(c.kind, 1), Scanner().Memory(c.kind, 2), ppl);
        // Both corrections are switched on whatever was measured.
        EXPECT_EQ(Scanner().Register(0x42), 0x26);
    }
}

TEST_F(CalibrationTest, FaultsEndCalibrationWithinTheTimeOuts) {
    struct Case {
        const char* what;
        uint32_t failAfter;  // transfers into calibration
        uint32_t unplugAfter;
        bool stuck;
    };
    const Case cases[] = {
        {"transfer fails in the offset step", 12, 0, false},
        {"transfer fails in the gain step", 0, 0, false},  // filled in below
        {"transfer fails in the shading step", 0, 0, false},
        {"unplugged during the offset passes", 0, 30, false},
        {"unplugged during the white scan", 0, 0, false},
        {"chip stays busy", 0, 0, true},
    };
    // Transfers of a whole calibration, to aim the faults at its later steps.
    uint64_t total = 0;
    {
        auto dev = Connect();
        SHScanParam p = StripArea(0, 300);
        CDib image;
        ASSERT_EQ(dev->CalcScanInfo(&p, &image, 1), 1);
        const uint64_t start = Scanner().Counters().transfers;
        ASSERT_EQ(dev->CalibrateAll(), 1);
        total = Scanner().Counters().transfers - start;
    }
    ASSERT_GT(total, 40u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        Case c = cases[i];
        if (i == 1) c.failAfter = static_cast<uint32_t>(total * 2 / 3);
        if (i == 2) c.failAfter = static_cast<uint32_t>(total - 8);
        if (i == 4) c.unplugAfter = static_cast<uint32_t>(total - 10);
        SCOPED_TRACE(c.what);
        Plug(virt::VirtualScannerConfig::Defaults());
        auto dev = Connect();
        SHScanParam p = StripArea(0, 300);
        CDib image;
        ASSERT_EQ(dev->CalcScanInfo(&p, &image, 1), 1);
        virt::VirtualFaults faults;
        const uint64_t now = Scanner().Counters().transfers;
        if (c.failAfter) {
            faults.failTransfer = static_cast<uint32_t>(now + c.failAfter);
            faults.failTransferCount = 1000;
        }
        if (c.unplugAfter) faults.unplugAfterTransfers = static_cast<uint32_t>(now + c.unplugAfter);
        faults.stuckBusy = c.stuck;
        Scanner().SetFaults(faults);
        const double before = NowMs();
        const auto realStart = std::chrono::steady_clock::now();
        EXPECT_EQ(dev->CalibrateAll(), 0);
        // Each wait gives up after its own time-out (the bed at scan speed plus five
        // inches, 16.7 s here); no pass loop multiplies them.
        EXPECT_LT(NowMs() - before, 3 * 16700.0);
        EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(20));
    }
}

TEST_F(CalibrationTest, WaveTestCapturesRawLinesAsPlanes) {
    auto dev = Connect();
    // One inch at 100 dpi: 100 pixels, 302 bytes per raw colour line.
    SHScanParam p = StripArea(0, 100);
    p.fLeft = 1.0f;
    p.fRight = 2.0f;
    std::vector<uint8_t> out(4 * 3 * 100 + 64, 0xEE);
    EXPECT_EQ(dev->WaveTest(out.data(), &p, 4), 1206);
    for (size_t i = 1200; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past the lines";
    // Planes of the white strip under the carriage, lit by the lamp.
    for (int plane = 0; plane < 3; ++plane) {
        double sum = 0;
        for (int i = 0; i < 100; ++i) sum += out[plane * 100 + i];
        EXPECT_GT(sum / 100, 100.0) << plane;
    }
    // A grey capture has one sample per pixel; it fills all three planes and nothing
    // beyond its lines.
    p.nScanMode = 1;
    std::fill(out.begin(), out.end(), 0xEE);
    const int16_t got = dev->WaveTest(out.data(), &p, 4);
    EXPECT_EQ(got, 4 * 102 - 2);
    EXPECT_EQ(out[5], out[100 + 5]);
    EXPECT_EQ(out[5], out[200 + 5]);
    for (size_t i = 1200; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
    EXPECT_EQ(dev->WaveTest(out.data(), &p, 0), 0);
    EXPECT_EQ(dev->WaveTest(nullptr, &p, 4), 0);
}

TEST_F(CalibrationTest, AFailedOffsetStepLeavesTheScanWindowAsItWas) {
    // The offset step borrows the scan's window and pause limit for a scan of the black
    // pixels. Whichever transfer of it fails, the scan's values must be back afterwards,
    // or the next set-up would start from pixel 0.
    auto dev = Connect();
    SHScanParam p = StripArea(0, 300);
    CDib image;
    ASSERT_EQ(dev->CalcScanInfo(&p, &image, 1), 1);
    const auto window = [&] {
        std::vector<uint8_t> v;
        for (int reg : {chip::kRegActivePixelStart, chip::kRegDataPixelStart, chip::kRegDataPixelEnd})
            v.insert(v.end(), {dev->Shadow()[reg], dev->Shadow()[reg + 1]});
        v.push_back(dev->Shadow()[chip::kRegPauseLimit]);
        return v;
    };
    const std::vector<uint8_t> before = window();
    ASSERT_NE(before[0] | before[1], 0);  // the document does not start at pixel 0
    std::vector<uint8_t> buffer(64 * 1024 * 16);
    // Transfers of one black measurement, to aim a fault at the offset write that
    // follows the first one: the block write, the stop pulse, the measurement, the write.
    uint64_t start = Scanner().Counters().transfers;
    ASSERT_EQ(dev->ResetPulse(), 1);
    ASSERT_EQ(dev->CalibrationMeasure(buffer.data(), 10), 1);
    const uint32_t firstWrite = static_cast<uint32_t>(Scanner().Counters().transfers - start) + 2;
    int failed = 0;
    for (uint32_t k = firstWrite - 4; k <= firstWrite + 4; ++k) {
        virt::VirtualFaults faults;
        faults.failTransfer = static_cast<uint32_t>(Scanner().Counters().transfers + k);
        faults.failTransferCount = 1000;
        Scanner().SetFaults(faults);
        failed += dev->CalibrateAdcOffset(buffer.data(), 10, 1) == 0;
        Scanner().SetFaults(virt::VirtualFaults{});
        ASSERT_EQ(window(), before) << "transfer " << k;
    }
    EXPECT_EQ(failed, 9);
}

}  // namespace
}  // namespace lumikit::testing
