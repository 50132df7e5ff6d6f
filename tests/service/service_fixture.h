// The scan service on a fresh virtual scanner: every test gets its own data folder, port
// lock and scanner (from HwapiTest), plus helpers to connect, fill a settings record for
// an area of the built-in chart and read a whole scan through SS_Scan.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hwapi/hwapi_fixture.h"
#include "lumikit/service.h"
#include "service/service_state.h"

namespace lumikit::testing {

class ServiceTest : public HwapiTest {
public:
    // One delivered image: its header, line length and lines in delivery order.
    struct Image {
        BITMAPINFOHEADER info{};
        long lineBytes = 0;
        int topFirst = -1;
        std::vector<uint8_t> data;
        int Height() const { return info.biHeight; }
        int Width() const { return info.biWidth; }
        const uint8_t* Line(int y) const { return data.data() + size_t(y) * lineBytes; }
        // Byte `b` of pixel x on line y for 8-, 24- and 32-bit images; the bit (0/1) for
        // 1-bit images.
        int At(int x, int y, int b = 0) const {
            const uint8_t* line = Line(y);
            switch (info.biBitCount) {
                case 1: return (line[x / 8] >> (7 - x % 8)) & 1;
                case 8: return line[x];
                case 24: return line[3 * x + b];
                default: return line[4 * x + b];
            }
        }
    };

    void SetUp() override {
        HwapiTest::SetUp();
        // A scan writes its calibration results into the model files; Fresh() puts the
        // shipped ones back so scans can be compared byte for byte.
        for (const char* name : {"PictaroM470C.ini", "PictaroM470CR.ini"}) m_shipped[name] = ReadFile(name);
        // The service's state lives as long as the library; each test starts as a fresh
        // process would: error code 0, no histograms counted by an earlier preview effect.
        g_nErrCode = service::kErrNone;
        const double empty[256] = {};
        for (auto& filter : g_histoFilter) filter.SetHistoTable(empty);
    }

    // Connects the service to the scanner of this test.
    static bool ConnectService() { return SS_ConnectScannerAuto() == 1; }

    // A freshly plugged scanner (same seed, shipped settings, clock on a millisecond
    // boundary, because the engine's waits count whole milliseconds), connected.
    void Fresh(virt::VirtualScannerConfig config = virt::VirtualScannerConfig::Defaults()) {
        hwapi::DeviceManager().Disconnect();
        for (auto& [name, text] : m_shipped) WriteFile(name, text);
        virt::Clock().Advance(1000 - virt::Clock().NowMicros() % 1000);
        Plug(config);
        engine::SetFirstHomePending(true);
        ASSERT_TRUE(ConnectService());
    }

    // The defaults of the connected scanner with a mode, resolution, area (inches on the
    // glass) and grey channel of our choice.
    static ScanStruct Record(int mode, int dpi, const virt::RectIn& area, int channel = 2) {
        short status = -1;
        ScanStruct s{};
        SS_GetDefaultScanStruct(&status, &s);
        s.sh.nScanMode = static_cast<int16_t>(mode);
        s.sh.nResolution = static_cast<int16_t>(dpi);
        s.sh.nImgChannel = static_cast<int16_t>(channel);
        s.sh.fLeft = static_cast<float>(area.left);
        s.sh.fTop = static_cast<float>(area.top);
        s.sh.fRight = static_cast<float>(area.right);
        s.sh.fBottom = static_cast<float>(area.bottom);
        return s;
    }

    // Starts the scan and reads it through SS_Scan with a buffer of `block` final lines,
    // then ends it. Checks that exactly biHeight lines arrive and nothing after them.
    Image ScanToMemory(const ScanStruct& s, int block) {
        Image img;
        EXPECT_EQ(SS_ScanInit(&s, &img.info, &img.lineBytes, &img.topFirst), 1);
        if (img.lineBytes <= 0 || img.Height() <= 0) {
            SS_ScanEnd();
            return img;
        }
        img.data.assign(size_t(img.lineBytes) * img.Height(), 0);
        // Guard bytes after the caller's block catch a stage that writes past it.
        const size_t blockBytes = size_t(img.lineBytes) * block;
        std::vector<uint8_t> buf(blockBytes + kGuard, kGuardByte);
        int lines = 0;
        while (lines < img.Height()) {
            const int n = SS_Scan(buf.data(), static_cast<short>(block));
            EXPECT_TRUE(std::all_of(buf.begin() + blockBytes, buf.end(), [](uint8_t b) {
                return b == kGuardByte;
            })) << "written past the caller's block";
            if (n <= 0) break;
            EXPECT_LE(n, block);
            const int take = std::min(n, img.Height() - lines);
            std::memcpy(&img.data[size_t(lines) * img.lineBytes], buf.data(), size_t(take) * img.lineBytes);
            lines += n;
        }
        EXPECT_EQ(lines, img.Height());
        EXPECT_EQ(SS_Scan(buf.data(), static_cast<short>(block)), 0);  // nothing after the last line
        EXPECT_EQ(SS_ScanEnd(), 1);
        return img;
    }

    // The area round `r` with `margin` inches on each side.
    static virt::RectIn Around(const virt::RectIn& r, double margin) {
        return {r.left - margin, r.top - margin, r.right + margin, r.bottom + margin};
    }
    // The middle part of `r`, `inset` inches in from each side.
    static virt::RectIn Inside(const virt::RectIn& r, double inset) {
        return {r.left + inset, r.top + inset, r.right - inset, r.bottom - inset};
    }

    static constexpr size_t kGuard = 4096;
    static constexpr uint8_t kGuardByte = 0xA5;
    std::map<std::string, std::string> m_shipped;
};

}  // namespace lumikit::testing
