// Calibrated scans of the white strip on the virtual scanner: the analogue front end and
// the per-pixel tables converge in every mode and the strip comes out flat at its target.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/calibration_fixture.h"

namespace lumikit::testing {
namespace {

TEST_F(CalibrationTest, ConvergesAndFlattensTheWhiteStripInEveryMode) {
    struct Case {
        const char* what;
        int mode, dpi, channel;
    };
    const Case cases[] = {
        {"colour 150", 0, 150, 2},     {"colour 300", 0, 300, 2},     {"colour 600", 0, 600, 2},
        {"grey red 300", 1, 300, 1},   {"grey green 200", 1, 200, 2}, {"grey blue 150", 1, 150, 3},
        {"grey green 600", 1, 600, 2},
    };
    auto dev = Connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Nearly half an inch of strip, so that the column means measure the shading
        // rather than the noise of a few lines.
        const SHScanParam p = StripArea(c.mode, c.dpi, c.channel, 0.44);
        uint32_t lineBytes = 0, lines = 0;
        const std::vector<uint8_t> img = ScanAll(*dev, p, lineBytes, lines);
        ASSERT_GT(lines, 60u);
        const bool colour = c.mode == 0;
        for (uint32_t ch = 0; ch < (colour ? 3u : 1u); ++ch) {
            const Flatness f = Measure(ColumnMeans(img, lineBytes, lines, colour ? 3 : 1, ch));
            // Flat across the whole width, at the target (16000 / 64 = 250).
            EXPECT_LE(f.spread, 1.0) << "channel byte " << ch;
            EXPECT_NEAR(f.mean, 16000 / 64.0, 3.0) << "channel byte " << ch;
        }
        // Offsets: the black level of the optically black columns sits where the offset
        // step aims: three standard deviations below its mean lies between 0.02 and 0.5
        // of a level, clear of the clip at black and not wasting range.
        const auto levels = OffsetStep(*dev, p);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_GE(levels[ch].low, 0.02) << "channel " << ch;
            EXPECT_LE(levels[ch].low, 0.5) << "channel " << ch;
        }
    }
}

TEST_F(CalibrationTest, GainsBringTheStripNearTargetAndShadingIsNeeded) {
    // Without the shading step the strip shows the lamp's fall-off towards the ends:
    // the flatness above is the shading's work, not the model's.
    SetIni("PictaroM470C.ini", "Calibration", "Pixel_WhiteCalibration_On", "0");
    SetIni("PictaroM470C.ini", "Scanner Can", "CanLogFile", "1");
    auto dev = Connect();
    const SHScanParam p = StripArea(0, 300);
    uint32_t lineBytes = 0, lines = 0;
    const std::vector<uint8_t> img = ScanAll(*dev, p, lineBytes, lines);
    ASSERT_GT(lines, 20u);
    const auto shading = Scanner().Memory(engine::kShadingMemory, 0);
    EXPECT_EQ(shading[0] << 8 | shading[1], 0x4000);
    for (uint32_t ch = 0; ch < 3; ++ch) {
        const auto means = ColumnMeans(img, lineBytes, lines, 3, ch);
        const Flatness f = Measure(means);
        EXPECT_GT(f.spread, 0.05 * 245) << "channel byte " << ch;
        // The analogue gain alone brings the brightest part of the strip near the gain
        // step's target (245 with the shipped factor), within one gain code.
        const double brightest = *std::max_element(means.begin(), means.end());
        EXPECT_NEAR(brightest, 245.0, 0.04 * 245) << "channel byte " << ch;
    }
    EXPECT_EQ(dev->Mechanics().LampId(), 1);  // the shipped lamp window is too narrow to match
    // The steps name themselves and sum up in the engine log.
    const std::string log = ReadFile("LM9831Log.txt");
    for (const char* line : {"CLM9831::CalibrateAdcOffset\n", "CLM9831::CalibrateAdcGain()\n",
                             "LampID = 1 (ADCgain: RGB= ", "CLM9831::CalibrateOffset()\n",
                             "CalibOffset: ", "CalibShading: R    10.0000\t    0.0000\tG "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(CalibrationTest, LineArtOfTheStripIsWhite) {
    auto dev = Connect();
    const SHScanParam p = StripArea(2, 300);
    uint32_t lineBytes = 0, lines = 0;
    const std::vector<uint8_t> img = ScanAll(*dev, p, lineBytes, lines);
    ASSERT_GT(lines, 20u);
    // Threshold tables came from the stored (identity) curve.
    const auto gamma = Scanner().Memory(engine::kGammaMemory, 1);
    EXPECT_EQ(gamma[128 * 16 - 1], 0x00);
    EXPECT_EQ(gamma[128 * 16], 0xFF);
    // White on a 1-bit image: count the set or the clear bits, whichever the strip is.
    size_t ones = 0;
    for (uint8_t b : img) ones += static_cast<size_t>(__builtin_popcount(b));
    const size_t bits = img.size() * 8;
    const double fraction = static_cast<double>(std::max(ones, bits - ones)) / bits;
    EXPECT_GT(fraction, 0.995);
}

}  // namespace
}  // namespace lumikit::testing
