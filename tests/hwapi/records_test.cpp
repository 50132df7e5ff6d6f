// The capability and scan-parameter records as applications receive them, before and
// after a connection, and the image a request describes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/device_fixture.h"
#include "hwapi/device_manager.h"
#include "lumikit/hwapi.h"

namespace lumikit::testing {
namespace {

// Checks the capability record and the scan parameters through the SH_ calls, first with no
// scanner connected and then after SH_ConnectScannerAuto. SH_GetDefaultScanParam supplies a filled
// request; the connected tests edit it and hand it to SH_GetSafeScanParam for repair or to
// SH_CalcScanInfo for the resulting bitmap header and line size. The device manager is shared
// between tests, so the fixture disconnects it before the base set-up and again before the base
// tear-down.
class RecordsTest : public ScannerTest {
protected:
    void SetUp() override {
        hwapi::DeviceManager().Disconnect();
        ScannerTest::SetUp();
    }
    void TearDown() override {
        hwapi::DeviceManager().Disconnect();
        ScannerTest::TearDown();
    }
};

TEST_F(RecordsTest, DefaultRecordsBeforeAnyConnection) {
    ScannerCaps* caps = SH_GetCaps();
    ASSERT_NE(caps, nullptr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(caps);
    EXPECT_EQ(bytes[128], 161);  // bStatus
    EXPECT_EQ(+caps->nXResolutions[0], 300);
    EXPECT_EQ(+caps->nYResolutions[1], 150);
    EXPECT_EQ(+caps->nScanDPImax, 2400);
    EXPECT_EQ(+caps->nExposure[2], 140);
    EXPECT_EQ(+caps->nWindowBottom[0], 3508);
    EXPECT_EQ(+caps->nReserved341, -1);
    EXPECT_EQ(+caps->nRamSize, 131072);
    EXPECT_EQ(bytes[230], 4);
    EXPECT_EQ(bytes[339] | bytes[340] << 8, 888);
    EXPECT_EQ(SH_GetCaps(), caps);  // built once

    ScannerCaps copy;
    ASSERT_EQ(SH_GetScannerCaps(&copy), 1);
    EXPECT_EQ(std::memcmp(&copy, caps, sizeof(copy)), 0);

    short status = 7;
    SHScanParam p;
    std::memset(&p, 0xCC, sizeof(p));
    ASSERT_EQ(SH_GetDefaultScanParam(&status, &p), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(+p.bWordAlign, 1);
    EXPECT_EQ(+p.nResolution, 300);
    EXPECT_EQ(+p.nAttachment, 0);
    EXPECT_EQ(+p.nImgChannel, 0);
    EXPECT_EQ(+p.nThreshold, 128);
    EXPECT_EQ(+p.nExposure[1], 130);
    EXPECT_FLOAT_EQ(+p.fLeft, 0.0f);
    EXPECT_FLOAT_EQ(+p.fTop, 0.0f);
    EXPECT_FLOAT_EQ(+p.fRight, 8.5f);
    EXPECT_FLOAT_EQ(+p.fBottom, 3508.0f / 300.0f);

    // Without a scanner nothing is repaired, described or started.
    BITMAPINFOHEADER info{};
    int line = -1, started = 0;
    EXPECT_EQ(SH_GetSafeScanParam(&p), 0);
    EXPECT_EQ(SH_CalcScanInfo(&p, &info, &line), 0);
    EXPECT_EQ(SH_ScanInit(&p, &info, &line, &started), 0);
    EXPECT_EQ(line, -1);
    EXPECT_EQ(started, 0);
}

TEST_F(RecordsTest, ConnectedRecordAndRepairOfRequests) {
    // Without this call the later check for a null m_pDefaultCaps could pass with no default
    // record ever built.
    ASSERT_NE(SH_GetCaps(), nullptr);  // a default record exists ...
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    ScannerCaps* caps = SH_GetCaps();  // ... and gives way to the scanner's
    // Addresses are compared: after connecting, the caller gets the device's own record and not a
    // copy, so the pointer has to be fetched again.
    ASSERT_EQ(caps, &hwapi::DeviceManager().Device()->Caps());
    EXPECT_EQ(hwapi::DeviceManager().m_pDefaultCaps, nullptr);

    short status = 1;
    SHScanParam d;
    ASSERT_EQ(SH_GetDefaultScanParam(&status, &d), 1);
    EXPECT_EQ(+d.nResolution, 600);
    EXPECT_EQ(+d.nImgChannel, 2);  // no true grey channel
    EXPECT_FLOAT_EQ(+d.fRight, 8.5f);
    EXPECT_FLOAT_EQ(+d.fBottom, 11.7f);

    // A requested window in inches, then what repair must make of it. Edges are limited one by
    // one, left and right to 0 ... 8.5, top from -0.8, bottom to 11.7. NaN becomes 0 for left and
    // 11.7 for bottom. The result may be empty yet succeed: left 9 and right 10 both end at 8.5.
    struct Case {
        const char* what;
        float left, top, right, bottom;
        int16_t attachment, channel;
        float wantLeft, wantTop, wantRight, wantBottom;
        int16_t wantAttachment, wantChannel;
    } cases[] = {
        {"inside", 1, 1, 2, 2, 0, 1, 1, 1, 2, 2, 0, 1},
        {"negative top stops before the window", 0, -1, 1, 1, 0, 3, 0, -0.8f, 1, 1, 0, 3},
        {"beyond the window", -1, 0.5f, 20, 30, 0, 2, 0, 0.5f, 8.5f, 11.7f, 0, 2},
        {"left past the right limit", 9, 1, 10, 2, 0, 2, 8.5f, 1, 8.5f, 2, 0, 2},
        {"top past the bottom limit", 1, 12, 2, 13, 0, 2, 1, 11.7f, 2, 11.7f, 0, 2},
        {"unknown attachment and channel", 1, 1, 2, 2, 7, 9, 1, 1, 2, 2, 0, 2},
        {"true grey on a scanner without it", 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 2},
        {"not a number", NAN, 1, 2, NAN, 0, 2, 0, 1, 2, 11.7f, 0, 2},
    };
    for (const Case& c : cases) {
        // Starting from the defaults keeps the fields outside the table valid and stops one case's
        // repairs from reaching the next.
        SHScanParam p = d;
        p.fLeft = c.left;
        p.fTop = c.top;
        p.fRight = c.right;
        p.fBottom = c.bottom;
        p.nAttachment = c.attachment;
        p.nImgChannel = c.channel;
        p.nResolution = 150;
        ASSERT_EQ(SH_GetSafeScanParam(&p), 1) << c.what;
        EXPECT_FLOAT_EQ(+p.fLeft, c.wantLeft) << c.what;
        EXPECT_FLOAT_EQ(+p.fTop, c.wantTop) << c.what;
        EXPECT_FLOAT_EQ(+p.fRight, c.wantRight) << c.what;
        EXPECT_FLOAT_EQ(+p.fBottom, c.wantBottom) << c.what;
        EXPECT_EQ(+p.nAttachment, c.wantAttachment) << c.what;
        EXPECT_EQ(+p.nImgChannel, c.wantChannel) << c.what;
        EXPECT_EQ(+p.nResolution, 150) << c.what;  // never changed
    }
}

TEST_F(RecordsTest, CalcScanInfoDescribesTheImage) {
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    short status;
    SHScanParam p;
    ASSERT_EQ(SH_GetDefaultScanParam(&status, &p), 1);
    struct Case {
        int16_t mode, dpi;
        float width, height;
        int bits, w, h, line;
    } cases[] = {
        {0, 300, 1.0f, 0.5f, 24, 300, 150, 900},
        {0, 75, 0.35f, 0.2f, 24, 26, 15, 80},     // 78 bytes padded
        {1, 150, 0.35f, 1.0f, 8, 53, 150, 56},    // 52.5 pixels: 53   {2, 300, 0.1f, 0.1f, 1, 30, 30, 4},
        {3, 200, 0.5f, 0.5f, 24, 100, 100, 300},  // halftone is scanned as colour
    };
    for (const Case& c : cases) {
        p.nScanMode = c.mode;
        p.nResolution = c.dpi;
        p.fLeft = 1.0f;
        p.fTop = 1.0f;
        p.fRight = 1.0f + c.width;
        p.fBottom = 1.0f + c.height;
        BITMAPINFOHEADER info{};
        int line = 0;
        ASSERT_EQ(SH_CalcScanInfo(&p, &info, &line), 1) << c.mode << "/" << c.dpi;
        EXPECT_EQ(info.biBitCount, c.bits);
        EXPECT_EQ(info.biWidth, c.w);
        EXPECT_EQ(info.biHeight, c.h);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(info.biXPelsPerMeter, static_cast<int>(c.dpi * 39.37007874015747 + 0.5));
    }
    p.fRight = p.fLeft;  // nothing to scan
    BITMAPINFOHEADER info{};
    int line = 0, started = 0;
    EXPECT_EQ(SH_CalcScanInfo(&p, &info, &line), 0);
    // A scan of it is refused before anything moves.
    const auto before = Scanner().CarriagePosition();
    EXPECT_EQ(SH_ScanInit(&p, &info, &line, &started), 0);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(Scanner().CarriagePosition(), before);
}

}  // namespace
}  // namespace lumikit::testing
