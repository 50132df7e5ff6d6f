// A connected device object on the virtual scanner for the calibration tests, with the
// helpers that scan the white calibration strip and judge what comes out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/calibration.h"
#include "engine/device_fixture.h"
#include "engine/scan_param.h"
#include "lumikit/dib.h"

namespace lumikit::testing {

using engine::CLM9831;

class CalibrationTest : public ScannerTest {
protected:
    // An area on the white calibration strip: a negative top makes the scan start at
    // the home position, where the strip lies under the carriage.
    static SHScanParam StripArea(int mode, int dpi, int channel = 2, double inches = 0.3) {
        return Request(mode, dpi, 0.2f, -1.0f, 8.2f, static_cast<float>(-1.0 + inches), channel);
    }

    // Runs a whole scan; the lines are packed without padding.
    static std::vector<uint8_t> ScanAll(CLM9831& dev, SHScanParam p, uint32_t& lineBytes, uint32_t& lines) {
        CDib image;
        int started = 0;
        EXPECT_EQ(dev.ScanInit(&p, &image, &started), 1);
        EXPECT_EQ(started, 1);
        lineBytes = engine::UnpaddedLineBytes(image.GetNBit(), static_cast<uint32_t>(image.GetWidth()));
        const uint32_t stride = engine::AlignedLineBytes(lineBytes);
        std::vector<uint8_t> block(stride * 64), out;
        lines = 0;
        for (int16_t got; (got = dev.Scan(block.data(), 64)) > 0;) {
            for (int k = 0; k < got; ++k)
                out.insert(out.end(), block.begin() + k * stride, block.begin() + k * stride + lineBytes);
            lines += static_cast<uint32_t>(got);
        }
        dev.ScanEnd();
        return out;
    }

    // Column means of one channel, each over the samples near the column's median, so
    // that the dust specks deliberately left on the strip do not count as shading.
    static std::vector<double> ColumnMeans(const std::vector<uint8_t>& img, uint32_t lineBytes,
                                           uint32_t lines, uint32_t step, uint32_t channel) {
        std::vector<double> means;
        std::vector<int> column(lines);
        for (uint32_t j = channel; j < lineBytes; j += step) {
            for (uint32_t k = 0; k < lines; ++k) column[k] = img[k * lineBytes + j];
            std::vector<int> sorted = column;
            std::nth_element(sorted.begin(), sorted.begin() + lines / 2, sorted.end());
            const int median = sorted[lines / 2];
            double sum = 0;
            int n = 0;
            for (int v : column) {
                if (std::abs(v - median) <= 12) {
                    sum += v;
                    ++n;
                }
            }
            means.push_back(sum / n);
        }
        return means;
    }

    struct Flatness {
        double spread, mean, sd;
    };
    static Flatness Measure(const std::vector<double>& means) {
        const auto [lo, hi] = std::minmax_element(means.begin(), means.end());
        double sum = 0, squares = 0;
        for (double m : means) sum += m;
        const double mean = sum / means.size();
        for (double m : means) squares += (m - mean) * (m - mean);
        return {*hi - *lo, mean, std::sqrt(squares / means.size())};
    }

    // The offset step on the calibration set-up of `p`, and the black level of the
    // optically black columns in its last measurement (the one it judged final).
    static std::array<engine::BlackLevel, 3> OffsetStep(CLM9831& dev, SHScanParam p) {
        // A scan just read sends the carriage home; let it arrive, or the calibration
        // scans would stop it out on the strip.
        EXPECT_EQ(dev.IsScannerReady(-1), 1);
        CDib image;
        EXPECT_EQ(dev.CalcScanInfo(&p, &image, 1), 1);
        EXPECT_EQ(dev.SendGammaTables(0, 0, 1, 0, 0, 0, 1.0), 1);
        const engine::ScanLayout& layout = dev.Layout();
        std::vector<uint8_t> buf(10 * layout.nScannedBPL);
        EXPECT_EQ(dev.CalibrateAdcOffset(buf.data(), 10, 1), 1);
        const bool colour = layout.nColorMode == 3;
        const uint32_t columns = static_cast<uint32_t>(std::max(5.0, 16.0 / layout.dHDiv));
        std::array<engine::BlackLevel, 3> levels{};
        for (uint32_t c = 0; c < 3; ++c)
            levels[c] = engine::MeasureBlackLevel(buf.data(), 10, layout.nScannedBPL, columns, colour ? 3 : 1,
                                                  colour ? c : 0);
        return levels;
    }
};

}  // namespace lumikit::testing
