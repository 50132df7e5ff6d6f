// A page's geometry from top to bottom: a glass of horizontal black and white bands, an
// edge every tenth of an inch for ten inches, scanned through the engine. Every edge must
// lie where the glass puts it, to within a line over the whole page once the top origin
// (a setting of its own) is taken out, and neighbouring edges must be a tenth of an inch
// apart to within a tenth of a line: a page scanned short shows as a drift, a carriage
// pause that does not join as a jump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/device_fixture.h"
#include "lumikit/dib.h"
#include "virtual/edge.h"

namespace lumikit::testing {
namespace {

constexpr double kBand = 0.1;  // inches between edges
constexpr int kEdges = 100;    // edges at 0.1, 0.2, ... 10.0 inches
constexpr float kTop = 0.05f;  // inches: the scan starts in the middle of the first band
constexpr float kBottom = 10.1f;
// Light and dark grey rather than white and black: a response that clips (at the black
// level, or at the converter's top with a long exposure) bends an edge's profile one
// way for a rising edge and the other for a falling one, which would show as a step
// between neighbours that the geometry did not make.
constexpr uint8_t kLight = 200, kDark = 40;

// An 8-bit BMP at 10 dpi whose rows alternate light and dark from a light first row:
// each row is one band, so an edge lies at every multiple of 0.1 inch.
void WriteBandedGlass(const std::string& path) {
    const int width = 85, height = 110;  // the bed's width, 11 inches
    const int stride = (width + 3) / 4 * 4;
    const uint32_t palette = 256 * 4, offset = 54 + palette, size = offset + uint32_t(stride * height);
    std::vector<uint8_t> f(size, 0);
    auto put32 = [&f](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    put32(2, size);
    put32(10, offset);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(height));
    f[26] = 1;
    f[28] = 8;
    put32(38, 394);  // 10 dpi in pixels per metre
    put32(42, 394);
    for (int i = 0; i < 256; ++i) f[54 + 4 * i] = f[55 + 4 * i] = f[56 + 4 * i] = uint8_t(i);
    for (int row = 0; row < height; ++row) {
        const int band = height - 1 - row;  // stored bottom row first
        std::fill_n(&f[offset + size_t(row) * stride], width, band % 2 == 0 ? kLight : kDark);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
}

struct PageScan {
    std::vector<double> profile[3];  // per line, the mean of each colour (image order b, g, r)
    uint64_t pauses = 0;
};

class PageGeometry : public ScannerTest {
protected:
    void PlugBandedGlass(double hostDelayMs) {
        WriteBandedGlass(Path("bands.bmp"));
        virt::VirtualScannerConfig config = virt::VirtualScannerConfig::Defaults();
        config.glassPath = Path("bands.bmp");
        config.glassDpi = 10;
        config.hostDelayMs = hostDelayMs;
        Plug(config);
    }

    // Scans the bands in colour between `left` and `right` inches; each line is reduced
    // to its mean per colour at once, so a full-width page costs no more memory than a
    // strip.
    PageScan Scan(int dpi, float left, float right) {
        PageScan s;
        auto dev = Connect();
        const uint64_t before = Scanner().Counters().pauses;
        SHScanParam p = Request(0, dpi, left, kTop, right, kBottom);
        CDib image;
        int started = 0;
        EXPECT_EQ(dev->ScanInit(&p, &image, &started), 1);
        const uint32_t lineBytes = engine::UnpaddedLineBytes(image.GetNBit(), uint32_t(image.GetWidth()));
        const uint32_t stride = engine::AlignedLineBytes(lineBytes);
        const uint32_t pixels = lineBytes / 3;
        constexpr int kBlock = 32;
        std::vector<uint8_t> block(size_t(stride) * kBlock);
        for (int16_t got; (got = dev->Scan(block.data(), kBlock)) > 0;)
            for (int k = 0; k < got; ++k) {
                const uint8_t* line = &block[size_t(k) * stride];
                uint64_t sum[3] = {};
                for (uint32_t i = 0; i < pixels; ++i)
                    for (int c = 0; c < 3; ++c) sum[c] += line[3 * i + c];
                for (int c = 0; c < 3; ++c) s.profile[c].push_back(double(sum[c]) / pixels);
            }
        dev->ScanEnd();
        s.pauses = Scanner().Counters().pauses - before;
        return s;
    }

    // Checks the edges of one colour's profile: where each lies against where the glass
    // puts it, in lines of `dpi`, after taking out the one offset that fits them best.
    static void CheckEdges(const std::vector<double>& v, int dpi, const char* colour) {
        ASSERT_GT(v.size(), size_t(10 * dpi)) << colour;
        const double white = *std::max_element(v.begin(), v.end());
        const double black = *std::min_element(v.begin(), v.end());
        ASSERT_GT(white - black, 60) << colour;
        std::vector<double> residual;
        size_t from = 0;
        for (int k = 1; k <= kEdges; ++k) {
            const double crossing = Crossing(v, from, white, black);
            ASSERT_GE(crossing, 0) << colour << " edge " << k << " not found";
            const double at = EdgeAt(v, crossing);
            // A line covers [j, j + 1) / dpi below the top: an edge at y shows at
            // (y - top) x dpi - 1/2.
            const double expected = (k * kBand - kTop) * dpi - 0.5;
            residual.push_back(at - expected);
            from = size_t(crossing + kBand * dpi / 2);
        }
        const auto [lo, hi] = std::minmax_element(residual.begin(), residual.end());
        const double offset = (*lo + *hi) / 2;
        double worstStep = 0;
        int worstAt = 0;
        for (size_t k = 1; k < residual.size(); ++k) {
            const double step = std::fabs(residual[k] - residual[k - 1]);
            if (step > worstStep) {
                worstStep = step;
                worstAt = int(k) + 1;
            }
        }
        EXPECT_LE(*hi - offset, 1.0) << colour << " at " << dpi << " dpi: edges from " << *lo - offset
                                     << " to " << *hi - offset << " lines (first "
                                     << residual.front() - offset << ", last " << residual.back() - offset
                                     << ")";
        EXPECT_LE(worstStep, 0.1) << colour << " at " << dpi << " dpi: a step of " << worstStep
                                  << " lines before edge " << worstAt;
        if (std::getenv("LUMIKIT_SHOW_GEOMETRY"))
            std::printf("%4d dpi %-5s: drift %+.3f lines over the page, largest step %.3f line\n", dpi,
                        colour, residual.back() - residual.front(), worstStep);
    }

    static void CheckPage(const PageScan& s, int dpi) {
        static const char* const kNames[3] = {"blue", "green", "red"};
        for (int c = 0; c < 3; ++c) CheckEdges(s.profile[c], dpi, kNames[c]);
    }
};

// A strip down the middle of the page: the motor's step size, the resolution it gives
// and the resampling to the resolution asked for, without pauses to speak of.
TEST_F(PageGeometry, EveryEdgeWhereTheGlassPutsItAtEachResolution) {
    PlugBandedGlass(16);
    for (int dpi : {100, 200, 300, 400}) {
        SCOPED_TRACE(dpi);
        CheckPage(Scan(dpi, 4.0f, 4.3f), dpi);
    }
}

// The whole width at the optical resolution, with a host slow enough that the chip's
// memory fills and the carriage stops and restarts again and again: each restart must
// join where the carriage stopped.
TEST_F(PageGeometry, PausesJoinSeamlesslyAcrossAFullWidthPage) {
    PlugBandedGlass(40);
    // A rate set by hand, faster than this host's bus: the line is fitted to it, the
    // bus cannot keep up and the chip pauses.
    SetIni("PictaroM470C.ini", "Calibration", "USB_TransferRate", "1000000");
    const PageScan s = Scan(600, 0.0f, 8.5f);
    EXPECT_GE(s.pauses, 100u);
    CheckPage(s, 600);
}

}  // namespace
}  // namespace lumikit::testing
