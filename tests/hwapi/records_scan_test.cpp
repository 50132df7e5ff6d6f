// Scans of the virtual scanner's test chart through the exported functions, judged
// against the chart's known geometry: where edges land, whether the colour rows
// coincide, and whether the image depends on how it is read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/device_fixture.h"
#include "hwapi/device_manager.h"
#include "lumikit/hwapi.h"

namespace lumikit::testing {
namespace {

struct Image {
    BITMAPINFOHEADER info{};
    int lineBytes = 0;
    std::vector<uint8_t> data;  // top line first
    int Height() const { return info.biHeight; }
    int Width() const { return info.biWidth; }
    // Level of channel c (0 red, 1 green, 2 blue) at column x, line y.
    int At(int x, int y, int c = 1) const {
        if (info.biBitCount == 8) return data[size_t(y) * lineBytes + x];
        return data[size_t(y) * lineBytes + 3 * x + (2 - c)];
    }
};

class ScanTest : public ScannerTest {
protected:
    void SetUp() override {
        hwapi::DeviceManager().Disconnect();
        ScannerTest::SetUp();
        // The calibration stores its codes in the model's settings; every scan here
        // starts from the shipped ones so that scans can be compared byte for byte.
        for (const char* name : {"PictaroM470C.ini", "PictaroM470CR.ini"}) m_shipped[name] = ReadFile(name);
    }
    void TearDown() override {
        hwapi::DeviceManager().Disconnect();
        ScannerTest::TearDown();
    }
    // A freshly plugged scanner (same seed, same state) and a new connection.
    void Fresh(int lineSeparation = virt::VirtualScannerConfig::kLineSeparationFromModel, int model = 2) {
        hwapi::DeviceManager().Disconnect();
        for (auto& [name, text] : m_shipped) WriteFile(name, text);
        auto config = virt::VirtualScannerConfig::Defaults();
        config.modelNumber = model;
        config.lineSeparation = lineSeparation;
        // The engine times its waits in whole milliseconds of the process clock: every
        // scan starts at the same phase of that tick, as the machine starts at time zero.
        virt::Clock().Advance(1000 - virt::Clock().NowMicros() % 1000);
        Plug(config);
        engine::SetFirstHomePending(true);
        ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    }
    static SHScanParam Area(int mode, int dpi, const virt::RectIn& r, int channel = 2) {
        short status;
        SHScanParam p;
        SH_GetDefaultScanParam(&status, &p);
        p.nScanMode = static_cast<int16_t>(mode);
        p.nResolution = static_cast<int16_t>(dpi);
        p.nImgChannel = static_cast<int16_t>(channel);
        p.fLeft = static_cast<float>(r.left);
        p.fTop = static_cast<float>(r.top);
        p.fRight = static_cast<float>(r.right);
        p.fBottom = static_cast<float>(r.bottom);
        return p;
    }
    // Starts the scan and reads it in blocks of `block` lines.
    Image Scan(SHScanParam p, int block) {
        Image img;
        int started = 0;
        EXPECT_EQ(SH_ScanInit(&p, &img.info, &img.lineBytes, &started), 1);
        EXPECT_EQ(started, 1);
        img.data.assign(size_t(img.lineBytes) * std::max(img.Height(), 1), 0);
        std::vector<uint8_t> buf(size_t(img.lineBytes) * block);
        int lines = 0;
        while (lines < img.Height()) {
            const int n = SH_Scan(buf.data(), block);
            if (n <= 0) break;
            std::memcpy(&img.data[size_t(lines) * img.lineBytes], buf.data(), size_t(n) * img.lineBytes);
            lines += n;
        }
        EXPECT_EQ(lines, img.Height());
        EXPECT_EQ(SH_Scan(buf.data(), block), 0);  // nothing after the last line
        EXPECT_EQ(SH_ScanEnd(), 1);
        return img;
    }
    // Sub-pixel position where a profile first crosses the midpoint between its first
    // and its darkest value (linear interpolation between the two samples around it).
    static double Crossing(const std::vector<double>& v) {
        double lo = v[0];
        for (double x : v) lo = std::min(lo, x);
        const double mid = (v[0] + lo) / 2;
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i] < mid) return double(i - 1) + (v[i - 1] - mid) / (v[i - 1] - v[i]) + 0.5;
        return -1;
    }
    static std::vector<double> Row(const Image& img, int y, int c) {
        std::vector<double> v;
        for (int x = 0; x < img.Width(); ++x) v.push_back(img.At(x, y, c));
        return v;
    }
    static std::vector<double> Column(const Image& img, int x, int c) {
        std::vector<double> v;
        for (int y = 0; y < img.Height(); ++y) v.push_back(img.At(x, y, c));
        return v;
    }
    static virt::RectIn Around(const virt::RectIn& r, double margin) {
        return {r.left - margin, r.top - margin, r.left + margin, r.top + margin};
    }

    std::map<std::string, std::string> m_shipped;
};

TEST_F(ScanTest, EdgesLandWhereTheChartHasThem) {
    // The black box's top-left corner, scanned with a margin round it: its left and
    // top edges must lie within one output pixel of the truth at every resolution.
    struct Case {
        int mode, dpi, yOverride;
    } cases[] = {{0, 75, 0},  {0, 150, 0}, {0, 300, 0},    {0, 600, 0},
                 {1, 120, 0}, {1, 250, 0}, {0, 300, 1200}, {1, 50, 0}};
    for (const Case& c : cases) {
        Fresh();
        const virt::RectIn box = Scanner().Chart().blackBox;
        const virt::RectIn area = Around(box, 0.25);
        if (c.yOverride) {
            ASSERT_EQ(SH_SetYResolution(c.yOverride), 1);
        }
        const Image img = Scan(Area(c.mode, c.dpi, area), 64);
        ASSERT_GT(img.Height(), 0);
        const double xRes = img.info.biXPelsPerMeter * 0.0254;
        const double yRes = img.info.biYPelsPerMeter * 0.0254;
        const int midY = img.Height() * 3 / 4;  // a line through the box
        const int midX = img.Width() * 3 / 4;   // a column through the box
        const double left = Crossing(Row(img, midY, 1));
        const double top = Crossing(Column(img, midX, 1));
        EXPECT_NEAR(left, (box.left - area.left) * xRes, 1.0) << c.mode << "/" << c.dpi;
        EXPECT_NEAR(top, (box.top - area.top) * yRes, 1.0) << c.mode << "/" << c.dpi << "/" << c.yOverride;
        if (c.yOverride) SH_SetYResolution(-1);
    }
}

TEST_F(ScanTest, ColourRowsCoincide) {
    // Both machines: colour rows trailing towards home (separation -8) and the other
    // way round (+8); after alignment the three channels see the box's top edge at
    // the same place.
    for (int model : {2, 3}) {
        for (int dpi : {150, 300, 600}) {
            Fresh(virt::VirtualScannerConfig::kLineSeparationFromModel, model);
            const virt::RectIn box = Scanner().Chart().blackBox;
            const Image img = Scan(Area(0, dpi, Around(box, 0.25)), 100);
            const int x = img.Width() * 3 / 4;
            const double r = Crossing(Column(img, x, 0));
            const double g = Crossing(Column(img, x, 1));
            const double b = Crossing(Column(img, x, 2));
            EXPECT_NEAR(g, 0.25 * dpi, 1.0) << "model " << model << ", " << dpi << " dpi";
            EXPECT_NEAR(r, g, 0.5) << "model " << model << ", " << dpi << " dpi";
            EXPECT_NEAR(b, g, 0.5) << "model " << model << ", " << dpi << " dpi";
        }
    }
}

TEST_F(ScanTest, BlockSizeDoesNotChangeTheImage) {
    // Each scan starts from the same state (shipped settings, a freshly plugged machine
    // with the same seed, a new connection), so reading in blocks of 500, 7 or 1 lines
    // must give the very same bytes, colour and grey.
    const virt::RectIn area{1.0, 1.0, 3.0, 2.5};
    struct Mode {
        int mode, dpi;
    } modes[] = {{0, 300}, {0, 100}, {1, 100}};
    for (const Mode& m : modes) {
        std::vector<uint8_t> reference;
        for (int block : {500, 7, 1}) {
            Fresh();
            const Image img = Scan(Area(m.mode, m.dpi, area), block);
            ASSERT_GT(img.data.size(), 0u);
            if (reference.empty()) {
                reference = img.data;
                continue;
            }
            ASSERT_EQ(img.data.size(), reference.size());
            size_t differ = 0, first = reference.size();
            for (size_t i = 0; i < reference.size(); ++i) {
                if (img.data[i] == reference[i]) continue;
                ++differ;
                first = std::min(first, i);
            }
            EXPECT_EQ(differ, 0u) << "mode " << m.mode << "/" << m.dpi << ", blocks of " << block
                                  << ", first difference at byte " << first;
        }
    }
}

TEST_F(ScanTest, PackedLinesWhenAlignmentIsOff) {
    // 26 colour pixels: 78 bytes a line, delivered back to back without padding.
    const virt::RectIn area{1.0, 1.0, 1.35, 1.5};
    Fresh();
    const Image padded = Scan(Area(0, 75, area), 10);
    EXPECT_EQ(padded.lineBytes, 80);
    Fresh();
    SHScanParam p = Area(0, 75, area);
    p.bWordAlign = 0;
    const Image packed = Scan(p, 10);
    ASSERT_EQ(packed.lineBytes, 78);
    ASSERT_EQ(packed.Height(), padded.Height());
    int worst = 0;
    for (int y = 0; y < packed.Height(); ++y)
        for (int x = 0; x < 78; ++x)
            worst = std::max(
                worst, std::abs(int(packed.data[size_t(y) * 78 + x]) - int(padded.data[size_t(y) * 80 + x])));
    EXPECT_LE(worst, 1);
}

TEST_F(ScanTest, GreyTakesTheChosenChannel) {
    // A grey scan on channel c gives what channel c of a colour scan of the same area
    // gives: the red patch is bright in red and dark in blue, the blue patch the other
    // way round.
    Fresh();
    const auto chart = Scanner().Chart();
    const virt::RectIn patch = chart.colourPatches[0];  // red
    const double cx = (patch.left + patch.right) / 2, cy = (patch.top + patch.bottom) / 2;
    const virt::RectIn area{cx - 0.1, cy - 0.1, cx + 0.1, cy + 0.1};
    auto mean = [](const Image& img, int c) {
        double sum = 0;
        for (int y = 0; y < img.Height(); ++y)
            for (int x = 0; x < img.Width(); ++x) sum += img.At(x, y, c);
        return sum / (img.Height() * img.Width());
    };
    const Image colour = Scan(Area(0, 150, area), 50);
    for (int channel : {1, 2, 3}) {
        Fresh();
        const Image grey = Scan(Area(1, 150, area, channel), 50);
        ASSERT_EQ(grey.info.biBitCount, 8);
        EXPECT_NEAR(mean(grey, 0), mean(colour, channel - 1), 4.0) << "channel " << channel;
    }
    EXPECT_GT(mean(colour, 0), mean(colour, 2) + 60);
}

TEST_F(ScanTest, LineArtThresholdsTheGreyLevels) {
    // Line art is the grey scan cut at the threshold by the chip's threshold tables:
    // the black box's corner in line art agrees with the grey scan thresholded in
    // software, apart from pixels right at the threshold and on the lines of the box's
    // top and bottom edges: the motor's resolution is a hair off the one asked for, so
    // there grey blends two raw lines where line art must take one of them.
    const virt::RectIn box = Scanner().Chart().blackBox;
    const virt::RectIn area = Around(box, 0.25);
    Fresh();
    const Image grey = Scan(Area(1, 300, area), 40);
    Fresh();
    SHScanParam p = Area(2, 300, area);
    p.nThreshold = 128;
    const Image art = Scan(p, 40);
    ASSERT_EQ(art.info.biBitCount, 1);
    ASSERT_EQ(art.Width(), grey.Width());
    ASSERT_EQ(art.Height(), grey.Height());
    int agree = 0, unsure = 0, black = 0;
    for (int y = 0; y < art.Height(); ++y)
        for (int x = 0; x < art.Width(); ++x) {
            const int bit = art.data[size_t(y) * art.lineBytes + x / 8] >> (7 - x % 8) & 1;
            const int level = grey.At(x, y);
            black += bit == 0;
            const bool acrossEdge =
                y > 0 && y + 1 < art.Height() && (grey.At(x, y - 1) >= 128) != (grey.At(x, y + 1) >= 128);
            if (std::abs(level - 128) <= 6 || acrossEdge)
                ++unsure;
            else
                agree += bit == (level >= 128 ? 1 : 0);
        }
    const int total = art.Width() * art.Height();
    EXPECT_EQ(agree + unsure, total);
    EXPECT_GT(black, total / 5);  // the box fills the lower right quarter
    EXPECT_LT(black, total / 2);
}

TEST_F(ScanTest, TransferRateIsMeasuredAndWrittenBack) {
    Fresh();
    SetIni("PictaroM470C.ini", "Calibration", "USB_TransferRate", "0");
    SHScanParam p = Area(0, 300, {0.0, 0.0, 8.5, 1.0});
    BITMAPINFOHEADER info{};
    int line = 0;
    // A query of the image's size leaves the scanner alone.
    const uint64_t transfers = Scanner().Counters().transfers;
    ASSERT_EQ(SH_CalcScanInfo(&p, &info, &line), 1);
    EXPECT_EQ(Scanner().Counters().transfers, transfers);
    // The set-up of the scan measures the bus in a fraction of a second.
    int started = 0;
    const double before = NowMs();
    ASSERT_EQ(SH_ScanInit(&p, &info, &line, &started), 1);
    EXPECT_GT(NowMs() - before, 1000.0);  // the calibration
    SH_ScanEnd();
    // The measured rate is written back negated, so that the next set-up measures again:
    // what the bus carries in reads of 65,535 bytes, each with the host's time after it.
    const std::string ini = ReadFile("PictaroM470C.ini");
    const size_t key = ini.find("USB_TransferRate=-");
    ASSERT_NE(key, std::string::npos);
    const int rate = std::atoi(ini.c_str() + key + std::strlen("USB_TransferRate=-"));
    const double read = 65535 / 1216000.0 + Scanner().Config().hostDelayMs / 1000;
    EXPECT_LE(rate, 65535 / read);
    EXPECT_GT(rate, 65535 / (read + 0.004));  // and a frame or two of the bus's
}

TEST_F(ScanTest, FaultsMidScanEndTheScanAndParkTheCarriage) {
    struct Case {
        const char* what;
        bool unplug;
    } cases[] = {{"failed transfer", false}, {"unplugged", true}};
    for (const Case& c : cases) {
        Fresh();
        SHScanParam p = Area(0, 300, {1.0, 1.0, 3.0, 4.0});
        BITMAPINFOHEADER info{};
        int line = 0, started = 0;
        ASSERT_EQ(SH_ScanInit(&p, &info, &line, &started), 1);
        std::vector<uint8_t> buf(size_t(line) * 100);
        ASSERT_EQ(SH_Scan(buf.data(), 100), 100);
        // Another set-up in the middle of the scan is refused and leaves it intact.
        SHScanParam other = Area(1, 600, {0.0, 0.0, 8.0, 8.0});
        BITMAPINFOHEADER otherInfo{};
        EXPECT_EQ(SH_CalcScanInfo(&other, &otherInfo, &line), 0);
        ASSERT_EQ(SH_Scan(buf.data(), 100), 100);
        virt::VirtualFaults f;
        if (c.unplug)
            f.unplugAfterTransfers = static_cast<uint32_t>(Scanner().Counters().transfers + 3);
        else
            f.failTransfer = static_cast<uint32_t>(Scanner().Counters().transfers + 3);
        Scanner().SetFaults(f);
        const double before = NowMs();
        int n = 1, calls = 0;
        while (n > 0 && calls++ < 1000) n = SH_Scan(buf.data(), 100);
        EXPECT_EQ(n, 0) << c.what;
        // Within the engine's own time-outs (bed plus five inches at scan speed).
        EXPECT_LT(NowMs() - before, 17000.0) << c.what;
        SH_ScanEnd();
        if (!c.unplug) {
            // The chip is stopped and the carriage on its way home.
            Scanner().SetFaults({});
            EXPECT_EQ(SH_MotorIsBusy(20000), 0) << c.what;
            EXPECT_NEAR(Scanner().CarriagePosition(), 0.0, 5.0) << c.what;
        }
    }
}

TEST_F(ScanTest, ChipThatStaysBusyFailsTheScanStart) {
    Fresh();
    virt::VirtualFaults f;
    f.stuckBusy = true;
    Scanner().SetFaults(f);
    SHScanParam p = Area(0, 300, {1.0, 1.0, 2.0, 2.0});
    BITMAPINFOHEADER info{};
    int line = 0, started = 0;
    const double before = NowMs();
    EXPECT_EQ(SH_ScanInit(&p, &info, &line, &started), 0);
    EXPECT_EQ(started, 0);
    EXPECT_LT(NowMs() - before, 2 * 16700.0 + 2000.0);
    std::vector<uint8_t> buf(1 << 16);
    EXPECT_EQ(SH_Scan(buf.data(), 1), 0);
}

}  // namespace
}  // namespace lumikit::testing
