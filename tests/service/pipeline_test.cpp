// The scan pipeline on the virtual scanner's chart: the image each mode delivers, its
// size against the dry run, line and byte order, independence of the caller's block
// size, and records the chain cannot serve.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "service/service_fixture.h"
#include "service/service_state.h"

namespace lumikit::testing {
namespace {

using namespace lumikit::service;

// An 4 x 4 ordered-dither matrix for the user pattern.
const unsigned char kUserPattern[16] = {8,  136, 40, 168, 200, 72,  232, 104,
                                        56, 184, 24, 152, 248, 120, 216, 88};

// Turns on every image effect the record offers.
void AllEffects(ScanStruct& s) {
    s.bInvert = 1;
    s.bToneAdjust = 1;
    for (int i = 0; i < 4; ++i) {
        s.nBrightness[i] = 10;
        s.nContrast[i] = 20;
        s.nGamma[i] = 3;
    }
    s.bHistoEqualize = 1;
    s.nFilter = 3;  // Sharp
    s.bFillDarkEdge = 1;
    s.bPixelCalib = 1;
    s.bNoRGBCorrect = 0;
}

struct ModeCase {
    const char* name;
    int mode, dpi, channel;
    int filter = 0;
    short pattern = 0;  // halftone pattern; 12 is the user pattern
    bool effects = false;
    int bits = 24;  // expected final depth
};

const ModeCase kModes[] = {
    {"colour300", 0, 300, 2, 0, 0, false, 24},      {"colour1200", 0, 1200, 2, 0, 0, false, 24},
    {"colour75effects", 0, 75, 2, 0, 0, true, 24},  {"greyRed", 1, 200, 1, 0, 0, false, 8},
    {"greyGreen", 1, 300, 2, 0, 0, false, 8},       {"greyBlue", 1, 150, 3, 0, 0, false, 8},
    {"greyTrueRepaired", 1, 100, 0, 0, 0, true, 8}, {"lineArt300", 2, 300, 2, 0, 0, false, 1},
    {"lineArt1200", 2, 1200, 2, 0, 0, true, 1},     {"lineArt2400", 2, 2400, 2, 0, 0, false, 1},
    {"halftoneBuiltIn", 3, 300, 2, 0, 2, false, 1}, {"halftoneUser", 3, 250, 2, 0, 12, true, 1},
    {"deScreen150", 0, 150, 2, 5, 0, false, 24},    {"deScreenGrey400", 1, 400, 2, 5, 0, false, 8},
};

class PipelineTest : public ServiceTest {
protected:
    ScanStruct RecordFor(const ModeCase& c, const virt::RectIn& area) {
        ScanStruct s = Record(c.mode, c.dpi, area, c.channel);
        s.nFilter = static_cast<int16_t>(c.filter);
        s.nHTPattern = c.pattern;
        if (c.pattern == CHalftone::GetUserdefID()) {
            s.nHTUserSize = 4;
            s.pHTUserPattern = kUserPattern;
        }
        if (c.effects) AllEffects(s);
        if (c.filter) s.nFilter = static_cast<int16_t>(c.filter);
        return s;
    }
    // A small area across the red patch and the paper above it.
    virt::RectIn RedArea() {
        const virt::RectIn red = Scanner().Chart().colourPatches[0];
        return {red.left + 0.05, red.top - 0.1, red.left + 0.45, red.top + 0.2};
    }
    static unsigned short Dpi(long ppm) { return static_cast<unsigned short>(ppm * 0.0254 + 0.5); }
};

TEST_F(PipelineTest, DryRunReportsTheImageTheScanDelivers) {
    for (const ModeCase& c : kModes) {
        SCOPED_TRACE(c.name);
        Fresh();
        const ScanStruct s = RecordFor(c, RedArea());
        BITMAPINFOHEADER dry{};
        long dryLine = 0;
        ASSERT_EQ(SS_CalcScanInfo(&s, &dry, &dryLine), 1) << SS_GetErrCode();
        const Image img = ScanToMemory(s, 64);  // checks biHeight lines arrive, no more
        EXPECT_EQ(std::memcmp(&dry, &img.info, sizeof(dry)), 0);
        EXPECT_EQ(dryLine, img.lineBytes);
        EXPECT_EQ(img.info.biBitCount, c.bits);
        EXPECT_EQ(Dpi(img.info.biXPelsPerMeter), c.dpi);
        EXPECT_EQ(Dpi(img.info.biYPelsPerMeter), c.dpi);
        // The area's size at the requested resolution, to within the rounding of the
        // scaling tables and the 8-pixel steps of 1-bit conversion.
        const double w = (RedArea().right - RedArea().left) * c.dpi;
        const double h = (RedArea().bottom - RedArea().top) * c.dpi;
        EXPECT_NEAR(img.Width(), w, 9 + w * 0.01);
        EXPECT_NEAR(img.Height(), h, 3 + h * 0.01);
        EXPECT_EQ(img.lineBytes, long((img.Width() * c.bits + 31) / 32 * 4));
        EXPECT_EQ(SS_GetErrCode(), 0);
    }
}

TEST_F(PipelineTest, HighResolutionAndDeScreenScanWhatTheChainNeeds) {
    // 1,200 dpi: square pixels at 1,200 dpi. DeScreen: the scanner works at 300 (or
    // 600) dpi and the final scaling averages down to the request. Line art above twice
    // the optical resolution comes from grey lines.
    struct Case {
        int mode, dpi, filter, rawX, rawBits;
    } cases[] = {{0, 1200, 0, 600, 24}, {0, 150, 5, 300, 24}, {1, 400, 5, 600, 8}, {1, 700, 5, 600, 8},
                 {2, 2400, 0, 600, 8},  {2, 1200, 0, 600, 1}, {3, 300, 0, 300, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        Fresh();
        ScanStruct s = Record(c.mode, c.dpi, RedArea());
        s.nFilter = static_cast<int16_t>(c.filter);
        BITMAPINFOHEADER info{};
        long line = 0;
        int top = 0;
        ASSERT_EQ(SS_ScanInit(&s, &info, &line, &top), 1);
        unsigned short rx = 0, ry = 0;
        g_dibRaw.GetDPI(&rx, &ry);
        EXPECT_EQ(rx, c.rawX);
        EXPECT_EQ(g_dibRaw.GetNBit(), c.rawBits);
        EXPECT_EQ(Dpi(info.biXPelsPerMeter), c.dpi);
        EXPECT_EQ(Dpi(info.biYPelsPerMeter), c.dpi);
        EXPECT_EQ(SS_ScanEnd(), 1);
    }
}

TEST_F(PipelineTest, MemoryGetsTopLineFirstRgbAndFileBottomLineFirstBgr) {
    for (int block : {7, 1000}) {
        SCOPED_TRACE(block);
        Fresh();
        ScanStruct s = Record(0, 150, RedArea());
        const Image mem = ScanToMemory(s, block);
        Fresh();
        s.bToFile = 1;
        const Image file = ScanToMemory(s, block);
        ASSERT_EQ(mem.data.size(), file.data.size());
        ASSERT_GT(mem.Height(), 20);
        const int x = mem.Width() / 2, h = mem.Height();
        // Paper above the patch at the top, red below it.
        EXPECT_GT(mem.At(x, 1, 2), 180);
        EXPECT_GT(mem.At(x, h - 2, 0), 150);
        EXPECT_LT(mem.At(x, h - 2, 2), 80);
        // Each block of a file scan leaves bottom line first, blue-green-red: undone
        // block by block it is the memory image.
        for (int b0 = 0; b0 < h; b0 += block) {
            const int n = std::min(block, h - b0);
            for (int k = 0; k < n; ++k)
                for (int px = 0; px < mem.Width(); ++px)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(file.At(px, b0 + n - 1 - k, 2 - c), mem.At(px, b0 + k, c))
                            << "line " << b0 + k << " pixel " << px;
        }
    }
}

TEST_F(PipelineTest, ImageDoesNotDependOnTheCallersBlockSize) {
    const ModeCase* cases[] = {&kModes[0], &kModes[2], &kModes[6], &kModes[9], &kModes[11], &kModes[12]};
    for (const ModeCase* c : cases) {
        SCOPED_TRACE(c->name);
        Fresh();
        const ScanStruct s = RecordFor(*c, RedArea());
        const Image whole = ScanToMemory(s, 32000);
        ASSERT_GT(whole.Height(), 0);
        for (int block : {1, 7, 64, whole.Height()}) {
            SCOPED_TRACE(block);
            Fresh();
            const Image img = ScanToMemory(s, block);
            EXPECT_TRUE(img.data == whole.data);
        }
    }
}

TEST_F(PipelineTest, ToneTablesComposeInversionThenAdjustment) {
    Fresh();
    ScanStruct s = Record(0, 100, RedArea());
    s.bInvert = 1;
    s.bToneAdjust = 1;
    const short brightness[4] = {0, 30, -20, 5};
    const short gamma[4] = {0, 4, 0, -3};
    for (int i = 0; i < 4; ++i) {
        s.nBrightness[i] = brightness[i];
        s.nGamma[i] = gamma[i];
    }
    BITMAPINFOHEADER info{};
    long line = 0;
    ASSERT_EQ(SS_CalcScanInfo(&s, &info, &line), 1);
    for (int ch = 1; ch <= 3; ++ch) {
        unsigned char adjust[256];
        CGammaFilter::CalcTable(adjust, 8, brightness[ch], 0, 0, gamma[ch], 0);
        const unsigned char* table = g_toneFilter[ch].GetTable();
        for (int v = 0; v < 256; ++v)
            ASSERT_EQ(table[v], adjust[255 - v]) << "channel " << ch << " level " << v;
    }
}

TEST_F(PipelineTest, LineArtInvertIsTheBitwiseComplement) {
    for (int dpi : {300, 2400}) {
        SCOPED_TRACE(dpi);
        Fresh();
        ScanStruct s = Record(2, dpi, RedArea());
        s.sh.nThreshold = 100;
        const Image plain = ScanToMemory(s, 64);
        Fresh();
        s.bInvert = 1;
        const Image inverted = ScanToMemory(s, 64);
        ASSERT_EQ(plain.data.size(), inverted.data.size());
        int black = 0;
        for (int y = 0; y < plain.Height(); ++y)
            for (int x = 0; x < plain.Width(); ++x) {
                ASSERT_EQ(plain.At(x, y), 1 - inverted.At(x, y));
                black += plain.At(x, y) == 0;
            }
        // Threshold 100 on the green channel: the red patch is black, the paper white.
        EXPECT_GT(black, plain.Width() * plain.Height() / 3);
        EXPECT_LT(black, plain.Width() * plain.Height());
    }
}

TEST_F(PipelineTest, RecordsTheChainCannotServeFailCleanly) {
    struct Case {
        const char* name;
        void (*spoil)(ScanStruct&);
        short code;
    } cases[] = {
        {"mode9", [](ScanStruct& s) { s.sh.nScanMode = 9; }, kErrChain},
        {"resolution0", [](ScanStruct& s) { s.sh.nResolution = 0; }, kErrChain},
        {"resolution30000", [](ScanStruct& s) { s.sh.nResolution = 30000; }, kErrChain},
        {"negativeResolution", [](ScanStruct& s) { s.sh.nResolution = -300; }, kErrChain},
        {"filter9", [](ScanStruct& s) { s.nFilter = 9; }, kErrChain},
        {"offTheGlass", [](ScanStruct& s) { s.sh.fLeft = 20, s.sh.fRight = 21; }, kErrHardware},
        {"upsideDown",
         [](ScanStruct& s) {
             const float top = s.sh.fTop;
             s.sh.fTop = s.sh.fBottom, s.sh.fBottom = top;
         },
         kErrHardware},
        {"zeroSize", [](ScanStruct& s) { s.sh.fRight = s.sh.fLeft; }, kErrHardware},
        {"nullUserPattern",
         [](ScanStruct& s) {
             s.sh.nScanMode = 3, s.nHTPattern = 12, s.nHTUserSize = 4, s.pHTUserPattern = nullptr;
         },
         kErrChain},
        {"userPatternSize0",
         [](ScanStruct& s) {
             s.sh.nScanMode = 3, s.nHTPattern = 12, s.nHTUserSize = 0, s.pHTUserPattern = kUserPattern;
         },
         kErrChain},
        // Found only once the scanner has started: it must be stopped again.
        {"unknownPattern", [](ScanStruct& s) { s.sh.nScanMode = 3, s.nHTPattern = 99; }, kErrChain},
    };
    Fresh();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanStruct s = Record(0, 300, RedArea());
        c.spoil(s);
        BITMAPINFOHEADER info{};
        info.biWidth = info.biHeight = 77;
        long line = 77;
        int top = -1;
        EXPECT_EQ(SS_CalcScanInfo(&s, &info, &line), 0);
        EXPECT_EQ(SS_GetErrCode(), c.code);
        info.biWidth = info.biHeight = 77;
        line = 77;
        EXPECT_EQ(SS_ScanInit(&s, &info, &line, &top), 0);
        EXPECT_EQ(SS_GetErrCode(), c.code);
        if (c.code == kErrHardware) {
            EXPECT_EQ(info.biWidth, 0);
            EXPECT_EQ(info.biHeight, 0);
            EXPECT_EQ(line, 0);
        }
        unsigned char buf[4096];
        EXPECT_EQ(SS_Scan(buf, 1), 0);
        // Nothing is left running: the next good record scans.
        const Image good = ScanToMemory(Record(1, 100, RedArea()), 16);
        EXPECT_GT(good.Height(), 0);
    }
}

TEST_F(PipelineTest, CalibratesBeforeTheScanWhenTheScannerAsksForIt) {
    // The black calibration counts itself in "BlackCalib"; a scan set-up asks for it
    // while the count is below "BkCalibMax" (a signed 16-bit limit against an unsigned
    // count), and only with "CanCalibEveryScan" and a record that wants it.
    struct Case {
        int every, bkMax, calibCtrl, added;
    } cases[] = {{0, 5, 0, 0}, {1, 5, 1, 1}, {1, 0, 0, 0}, {1, 5, 2, 0}, {1, 65535, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.every * 100000 + c.bkMax * 10 + c.calibCtrl);
        Fresh();
        const std::string ini = SH_GetInitFname(), key = SH_GetInitKey();
        auto set = [&](const char* section, const char* name, int v) {
            engine::WriteSettingString("Software\\lumikit-tests\\none\\", section, name,
                                       std::to_string(v).c_str(), ini.c_str());
        };
        auto count = [&] {
            return engine::GetSettingInt("Software\\lumikit-tests\\none\\", key.c_str(), "BlackCalib", 0,
                                         ini.c_str());
        };
        set("Scanner Can", "CanSwCalibBlack", 1);
        set("Scanner Can", "CanCalibEveryScan", c.every);
        set(key.c_str(), "BkCalibMax", c.bkMax);
        const int before = count();
        ASSERT_EQ(SH_IsScannerHot(), 1);
        ScanStruct s = Record(1, 100, RedArea());
        s.sh.nCalibCtrl = static_cast<int16_t>(c.calibCtrl);
        BITMAPINFOHEADER info{};
        long line = 0;
        int top = 0;
        SS_ScanInit(&s, &info, &line, &top);
        SS_ScanEnd();
        EXPECT_EQ(count(), before + c.added);
    }
}

TEST_F(PipelineTest, ScanWithoutLinesOrBufferOrSetUpReturnsZero) {
    Fresh();
    unsigned char buf[64] = {};
    EXPECT_EQ(SS_Scan(buf, 4), 0);  // no scan set up
    EXPECT_EQ(SS_GetErrCode(), kErrChain);
    ScanStruct s = Record(1, 75, RedArea());
    BITMAPINFOHEADER info{};
    long line = 0;
    int top = 0;
    ASSERT_EQ(SS_ScanInit(&s, &info, &line, &top), 1);
    EXPECT_EQ(top, 1);
    EXPECT_EQ(SS_Scan(nullptr, 4), 0);
    EXPECT_EQ(SS_Scan(buf, 0), 0);
    EXPECT_EQ(SS_Scan(buf, -3), 0);
    // The scan is still intact: all lines still arrive.
    std::vector<unsigned char> all(size_t(line) * info.biHeight);
    long got = 0;
    while (got < info.biHeight) {
        const short n = SS_Scan(all.data() + got * line, static_cast<short>(info.biHeight - got));
        if (n <= 0) break;
        got += n;
    }
    EXPECT_EQ(got, info.biHeight);
    EXPECT_EQ(SS_ScanEnd(), 1);
    EXPECT_EQ(SS_Scan(buf, 1), 0);  // after the end
}

}  // namespace
}  // namespace lumikit::testing
