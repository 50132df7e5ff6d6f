// Preview and preview effect on the virtual scanner: the preview is a plain true-colour
// BMP body at the preview resolution; the effect renders it for the user's settings and
// counts the histograms; preview to file leaves its three files; the document's area and
// skew are found on a preview of a page lying turned on the glass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <numeric>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "lumikit/dib.h"
#include "lumikit/histogram.h"
#include "service/magick.h"
#include "service/service_fixture.h"
#include "service/service_state.h"
#include "service/skewed_page.h"

namespace lumikit::testing {
namespace {

namespace fs = std::filesystem;

class PreviewTest : public ServiceTest {
protected:
    static constexpr virt::RectIn kArea{0.4, 0.3, 3.4, 2.3};

    // A whole preview of the record's area, as stored: bottom line first.
    Image TakePreview(const ScanStruct& s) {
        Image img;
        EXPECT_EQ(SS_PreviewScanInit(&s, &img.info, &img.lineBytes), 1);
        img.data.assign(size_t(img.lineBytes) * std::max(img.Height(), 0), 0);
        int lines = 0;
        while (lines < img.Height()) {
            const int n = SS_PreviewScan(img.data.data() + size_t(lines) * img.lineBytes,
                                         static_cast<short>(img.Height() - lines));
            if (n <= 0) break;
            lines += n;
        }
        EXPECT_EQ(lines, img.Height());
        SS_ScanEnd();
        return img;
    }

    // The effect of `s` over a copy of the whole preview: the effect header and lines.
    static Image Effect(const Image& preview, const ScanStruct& s) {
        Image out;
        out.info = preview.info;
        EXPECT_EQ(SS_PreviewEffectInit(&s, &out.info), 1);
        out.lineBytes = (out.Width() * out.info.biBitCount + 31) / 32 * 4;
        out.data = preview.data;
        EXPECT_EQ(SS_PreviewEffect(out.data.data(), static_cast<short>(preview.Height())), 1);
        out.data.resize(size_t(out.lineBytes) * out.Height());
        return out;
    }

    static std::array<double, 256> Bins(short channel) {
        std::array<double, 256> bins{};
        SS_GetHistoCount(bins.data(), channel);
        return bins;
    }
    static double Total(const std::array<double, 256>& bins) {
        return std::accumulate(bins.begin(), bins.end(), 0.0);
    }

    void SetServiceSetting(const char* key, int value) {
        SetIni(fs::path(SH_GetInitFname()).filename().string(), SH_GetInitKey(), key, std::to_string(value));
    }
};

// Whatever mode, resolution and effects the record asks for, the preview is the plain
// true-colour scan at the preview resolution, bottom line first and blue-green-red:
// byte for byte the body of a colour scan to file at that resolution.
TEST_F(PreviewTest, PreviewIsAPlainColourScanAtThePreviewResolution) {
    Fresh();
    ScanStruct s = Record(2, 300, kArea);
    s.bInvert = 1;
    s.bToneAdjust = 1;
    for (int i = 0; i < 4; ++i) s.nBrightness[i] = 80;
    s.nFilter = 3;
    const ScanStruct asked = s;
    const Image preview = TakePreview(s);
    EXPECT_EQ(std::memcmp(&s, &asked, sizeof s), 0) << "the caller's record is only read";
    const short dpi = SH_GetCaps()->nPreviewDPI[0];
    ASSERT_EQ(preview.info.biBitCount, 24);
    EXPECT_EQ(preview.info.biXPelsPerMeter, long(dpi * 39.37007874015747 + 0.5));

    Fresh();
    ScanStruct plain = Record(0, dpi, kArea);
    ASSERT_NE(SS_Scan2File("plain.bmp", &plain, 0), 0);
    const std::string file = ReadFile("plain.bmp");
    ASSERT_EQ(file.size(), 54 + preview.data.size());
    EXPECT_TRUE(std::equal(preview.data.begin(), preview.data.end(),
                           reinterpret_cast<const unsigned char*>(file.data()) + 54));
}

// A grey effect comes as 24 bits, three equal bytes a pixel from the first line on; a
// line-art effect with bInvert is the bitwise complement of the one without.
TEST_F(PreviewTest, GreyEffectIsWidenedAndInvertedLineArtIsTheComplement) {
    Fresh();
    const Image preview = TakePreview(Record(0, 300, kArea));

    const Image grey = Effect(preview, Record(1, 300, kArea));
    ASSERT_EQ(grey.info.biBitCount, 24);
    EXPECT_EQ(grey.Width(), preview.Width());
    std::set<int> levels;
    for (int y = 0; y < grey.Height(); ++y)
        for (int x = 0; x < grey.Width(); ++x) {
            ASSERT_EQ(grey.At(x, y, 0), grey.At(x, y, 1)) << x << "," << y;
            ASSERT_EQ(grey.At(x, y, 0), grey.At(x, y, 2)) << x << "," << y;
            levels.insert(grey.At(x, y));
        }
    EXPECT_GT(levels.size(), 20u) << "the chart's grey levels come through";

    ScanStruct art = Record(2, 300, kArea);
    const Image plain = Effect(preview, art);
    art.bInvert = 1;
    const Image inverted = Effect(preview, art);
    ASSERT_EQ(plain.info.biBitCount, 1);
    ASSERT_EQ(plain.data.size(), inverted.data.size());
    int black = 0;
    for (int y = 0; y < plain.Height(); ++y)
        for (int x = 0; x < plain.Width(); ++x) {
            ASSERT_EQ(plain.At(x, y), 1 - inverted.At(x, y)) << x << "," << y;
            black += plain.At(x, y) == 0;
        }
    EXPECT_GT(black, 0);
    EXPECT_LT(black, plain.Width() * plain.Height());
}

// With nCalibCtrl 0 every effect call after the init adds its block to the histograms;
// a new init starts them from zero; with nCalibCtrl 1 they stay as they were.
TEST_F(PreviewTest, EffectBlocksAreCountedOnlyWhenAsked) {
    Fresh();
    const Image preview = TakePreview(Record(0, 300, kArea));
    const int half = preview.Height() / 2;
    const double pixels = double(preview.Width());

    ScanStruct s = Record(1, 300, kArea);
    s.sh.nCalibCtrl = 0;
    BITMAPINFOHEADER info = preview.info;
    ASSERT_EQ(SS_PreviewEffectInit(&s, &info), 1);
    for (short c = 0; c < 4; ++c) EXPECT_EQ(Total(Bins(c)), 0) << c;
    std::vector<unsigned char> buf = preview.data;
    ASSERT_EQ(SS_PreviewEffect(buf.data(), static_cast<short>(half)), 1);
    EXPECT_EQ(Total(Bins(0)), half * pixels);
    buf.assign(preview.data.begin() + size_t(half) * preview.lineBytes, preview.data.end());
    ASSERT_EQ(SS_PreviewEffect(buf.data(), static_cast<short>(preview.Height() - half)), 1);
    const auto counted = Bins(0);
    EXPECT_EQ(Total(counted), preview.Height() * pixels) << "both blocks counted";
    EXPECT_GT(SS_GetHistoAutoThreshold(0), 0);

    s.sh.nCalibCtrl = 1;
    info = preview.info;
    ASSERT_EQ(SS_PreviewEffectInit(&s, &info), 1);
    buf = preview.data;
    ASSERT_EQ(SS_PreviewEffect(buf.data(), static_cast<short>(preview.Height())), 1);
    EXPECT_EQ(Bins(0), counted) << "nothing counted";
}

// With "PreviewFactor" 0 a colour effect without effects is the preview itself (turned
// top line first, red-green-blue); a positive factor lightens every channel of a colour
// effect, and the grey channel of a grey one.
TEST_F(PreviewTest, PreviewFactorLightensTheEffect) {
    Fresh();
    const Image preview = TakePreview(Record(0, 300, kArea));
    const Image colour0 = Effect(preview, Record(0, 300, kArea));
    ASSERT_EQ(colour0.info.biBitCount, 24);
    for (int y = 0; y < preview.Height(); ++y)
        for (int x = 0; x < preview.Width(); ++x)
            for (int b = 0; b < 3; ++b)
                ASSERT_EQ(colour0.At(x, y, b), preview.At(x, preview.Height() - 1 - y, 2 - b))
                    << x << "," << y;
    const Image grey0 = Effect(preview, Record(1, 300, kArea));

    SetServiceSetting("PreviewFactor", 60);
    const Image colour1 = Effect(preview, Record(0, 300, kArea));
    const Image grey1 = Effect(preview, Record(1, 300, kArea));
    long lighter[4] = {};
    for (int y = 0; y < preview.Height(); ++y)
        for (int x = 0; x < preview.Width(); ++x) {
            for (int b = 0; b < 3; ++b) {
                ASSERT_GE(colour1.At(x, y, b), colour0.At(x, y, b));
                lighter[b] += colour1.At(x, y, b) > colour0.At(x, y, b);
            }
            ASSERT_GE(grey1.At(x, y), grey0.At(x, y));
            lighter[3] += grey1.At(x, y) > grey0.At(x, y);
        }
    for (long n : lighter) EXPECT_GT(n, preview.Width() * preview.Height() / 4);
}

// An equalised scan after a counting preview effect maps every level of the plain scan
// through the equalisation table of the preview's histogram.
TEST_F(PreviewTest, EqualisedScanUsesThePreviewHistogram) {
    const short dpi = 50;
    Fresh();
    const Image preview = TakePreview(Record(0, 300, kArea));
    ScanStruct s = Record(1, dpi, kArea);
    s.sh.nCalibCtrl = 0;
    Effect(preview, s);
    std::array<double, 256> bins = Bins(s.sh.nImgChannel);
    ASSERT_GT(Total(bins), 0);
    CHistoFilter equalise;
    equalise.SetHistoTable(bins.data());
    equalise.HistoEqualization();
    unsigned char table[256];
    equalise.GetTable(table);

    Fresh();
    const Image plain = ScanToMemory(Record(1, dpi, kArea), 32);
    Fresh();
    ScanStruct eq = Record(1, dpi, kArea);
    eq.bHistoEqualize = 1;
    const Image equalised = ScanToMemory(eq, 32);
    ASSERT_EQ(equalised.Height(), plain.Height());
    int changed = 0;
    for (int y = 0; y < plain.Height(); ++y)
        for (int x = 0; x < plain.Width(); ++x) {
            ASSERT_EQ(equalised.At(x, y), table[plain.At(x, y)])
                << x << "," << y << " plain " << plain.At(x, y);
            changed += equalised.At(x, y) != plain.At(x, y);
        }
    EXPECT_GT(changed, 0);
}

// Preview to file leaves the preview, the effect image and the half-resolution
// thumbnail, all readable; the record holds the thumbnail's settings afterwards.
TEST_F(PreviewTest, PreviewToFileLeavesThreeFilesAndTheThumbnailSettings) {
    Fresh();
    ScanStruct s = Record(1, 300, kArea);
    const int result = SS_Preview2File("effect.bmp", &s, 0);
    const short dpi = SH_GetCaps()->nPreviewDPI[0];
    EXPECT_EQ(int{s.bToFile}, 1);
    EXPECT_EQ(int{s.sh.nCalibCtrl}, 1);
    EXPECT_EQ(int{s.sh.nResolution}, dpi / 2);

    const MagickImage preview = ReadWithMagick("preview.bmp", "rgb");
    const MagickImage effect = ReadWithMagick("effect.bmp", "rgb");
    const MagickImage thumbnail = ReadWithMagick("prevnail.bmp", "rgb");
    ASSERT_GT(preview.width, 0);
    EXPECT_NEAR(preview.xDpi, dpi, 0.05);
    EXPECT_EQ(effect.width, preview.width);
    EXPECT_EQ(effect.height, preview.height);
    for (size_t i = 0; i + 2 < effect.pixels.size(); i += 3)
        ASSERT_TRUE(effect.pixels[i] == effect.pixels[i + 1] && effect.pixels[i] == effect.pixels[i + 2]);
    EXPECT_NEAR(thumbnail.xDpi, dpi / 2, 0.05);
    EXPECT_NEAR(thumbnail.width, preview.width / 2, 1);
    EXPECT_NEAR(thumbnail.height, preview.height / 2, 1);
    EXPECT_EQ(result, thumbnail.height);

    // The effect file is the effect of the preview file, rendered in memory.
    CDib stored;
    CFile in("preview.bmp", CFile::modeRead);
    ASSERT_EQ(stored.ReadBmp(in), 1);
    Image again;
    stored.GetInfoHeader(&again.info);
    again.lineBytes = stored.GetLineByte();
    again.data.assign(stored.GetImgBuf(), stored.GetImgBuf() + stored.GetImgBlockSize());
    ScanStruct effectRecord = Record(1, 300, kArea);
    effectRecord.bToFile = 1;
    const Image expected = Effect(again, effectRecord);
    const std::string file = ReadFile("effect.bmp");
    ASSERT_EQ(file.size(), 54 + expected.data.size());
    EXPECT_TRUE(std::equal(expected.data.begin(), expected.data.end(),
                           reinterpret_cast<const unsigned char*>(file.data()) + 54));
}

// A preview the scanner stops early fails with "scan stopped", keeps its lines in
// "preview.partial.bmp" and renders nothing from them.
TEST_F(PreviewTest, PreviewStoppedEarlyKeepsItsLinesAndWritesNoEffect) {
    Fresh();
    const virt::RectIn tall{0.4, 0.3, 3.4, 8.3};
    ScanStruct s = Record(0, 300, tall);
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    ASSERT_EQ(SS_PreviewScanInit(&s, &info, &lineBytes), 1);
    const uint64_t atStart = Scanner().Counters().linesMade;
    std::vector<unsigned char> buf(size_t(lineBytes) * info.biHeight);
    while (SS_PreviewScan(buf.data(), static_cast<short>(info.biHeight)) > 0) {
    }
    SS_ScanEnd();
    const uint64_t atEnd = Scanner().Counters().linesMade;

    auto config = virt::VirtualScannerConfig::Defaults();
    config.faults.unplugAtLine = static_cast<uint32_t>(atStart + (atEnd - atStart) * 3 / 4);
    Fresh(config);
    s = Record(0, 300, tall);
    EXPECT_EQ(SS_Preview2File("effect.bmp", &s, 8 * lineBytes), 0);
    EXPECT_EQ(SS_GetErrCode(), service::kErrScanStopped);
    const MagickImage partial = ReadWithMagick("preview.partial.bmp", "rgb");
    EXPECT_EQ(partial.width, info.biWidth);
    EXPECT_EQ(partial.height, info.biHeight);
    ASSERT_EQ(partial.pixels.size(), size_t(info.biWidth) * info.biHeight * 3);
    const size_t row = size_t(info.biWidth) * 3;
    EXPECT_TRUE(std::any_of(partial.pixels.begin(), partial.pixels.begin() + row, [](unsigned char v) {
        return v;
    })) << "the top line was scanned";
    EXPECT_TRUE(std::all_of(partial.pixels.end() - row, partial.pixels.end(), [](unsigned char v) {
        return !v;
    })) << "the bottom line was not";
    for (const char* name : {"preview.bmp", "effect.bmp", "prevnail.bmp"})
        EXPECT_FALSE(fs::exists(name)) << name;
}

TEST_F(PreviewTest, PreviewToFileRefusesAnUnwritablePathBeforeScanning) {
    Fresh();
    const uint64_t transfers = Transfers();
    for (const char* path :
         {static_cast<const char*>(nullptr), "missing/effect.bmp", "/proc/effect.bmp", "."}) {
        SCOPED_TRACE(path ? path : "(null)");
        ScanStruct s = Record(0, 300, kArea);
        EXPECT_EQ(SS_Preview2File(path, &s, 0), 0);
    }
    EXPECT_EQ(Transfers(), transfers);
    EXPECT_FALSE(fs::exists("preview.bmp"));
    EXPECT_FALSE(fs::exists("prevnail.bmp"));
}

// The effect refuses to run without a preview of its own: before any init, after a
// failed init and after a scan set-up replaced the chain. Headers that describe no
// true-colour preview are refused with error code 1.
TEST_F(PreviewTest, EffectWithoutAPreviewIsRefused) {
    Fresh();
    const Image preview = TakePreview(Record(0, 300, kArea));
    std::vector<unsigned char> buf(preview.data.size(), 0x5A);
    const auto untouched = buf;
    struct Case {
        long width, height;
        int bits;
    };
    for (const Case c : {Case{preview.Width(), preview.Height(), 7}, Case{preview.Width(), -1, 24},
                         Case{1000000, preview.Height(), 24}, Case{preview.Width(), preview.Height(), 8}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.bits);
        BITMAPINFOHEADER info = preview.info;
        info.biWidth = c.width;
        info.biHeight = c.height;
        info.biBitCount = static_cast<WORD>(c.bits);
        ScanStruct s = Record(1, 300, kArea);
        EXPECT_EQ(SS_PreviewEffectInit(&s, &info), 0);
        EXPECT_EQ(SS_GetErrCode(), service::kErrChain);
        EXPECT_EQ(SS_PreviewEffect(buf.data(), static_cast<short>(preview.Height())), 0);
        EXPECT_EQ(buf, untouched);
    }

    // A preview without a resolution, and a record no chain can serve.
    BITMAPINFOHEADER info = preview.info;
    info.biXPelsPerMeter = 0;
    ScanStruct s = Record(1, 300, kArea);
    EXPECT_EQ(SS_PreviewEffectInit(&s, &info), 0);
    info = preview.info;
    s.sh.nScanMode = 9;
    EXPECT_EQ(SS_PreviewEffectInit(&s, &info), 0);
    EXPECT_EQ(SS_PreviewEffect(buf.data(), static_cast<short>(preview.Height())), 0);
    EXPECT_EQ(buf, untouched);

    s = Record(1, 300, kArea);
    ASSERT_EQ(SS_PreviewEffectInit(&s, &info), 1);
    BITMAPINFOHEADER scanInfo{};
    long lineBytes = 0;
    int topFirst = 0;
    ASSERT_EQ(SS_ScanInit(&s, &scanInfo, &lineBytes, &topFirst), 1);
    SS_ScanEnd();
    EXPECT_EQ(SS_PreviewEffect(buf.data(), static_cast<short>(preview.Height())), 0);
    EXPECT_EQ(buf, untouched);
    EXPECT_EQ(SS_PreviewEffect(nullptr, 10), 0);
    EXPECT_EQ(SS_PreviewEffectInit(nullptr, &info), 0);
    EXPECT_EQ(SS_PreviewScanInit(nullptr, &info, &lineBytes), 0);
}

// An effect set up in the middle of a scan would rebuild the chain the scan's blocks run
// through, for the preview's larger lines: it is refused, and the scan goes on to deliver
// exactly what it delivers undisturbed, never a byte past the caller's block. Once the
// scan has ended the effect can be set up again.
TEST_F(PreviewTest, EffectSetUpIsRefusedWhileAScanRuns) {
    Fresh();
    const Image preview = TakePreview(Record(0, 300, {0.0, 0.0, 8.5, 11.0}));
    const ScanStruct scan = Record(0, 100, {1.0, 1.0, 2.0, 2.5});
    Fresh();
    const Image reference = ScanToMemory(scan, 8);

    Fresh();
    Image img;
    ASSERT_EQ(SS_ScanInit(&scan, &img.info, &img.lineBytes, &img.topFirst), 1);
    ASSERT_EQ(img.info.biWidth, reference.info.biWidth);
    ASSERT_EQ(img.info.biHeight, reference.info.biHeight);
    const size_t blockBytes = size_t(img.lineBytes) * 8;
    std::vector<uint8_t> buf(blockBytes + kGuard, kGuardByte);
    const ScanStruct effect = Record(0, 300, {0.0, 0.0, 8.5, 11.0});
    int lines = 0;
    while (lines < img.Height()) {
        const int n = SS_Scan(buf.data(), 8);
        ASSERT_TRUE(std::all_of(buf.begin() + blockBytes, buf.end(), [](uint8_t b) {
            return b == kGuardByte;
        })) << "written past the caller's block";
        if (n <= 0) break;
        img.data.insert(img.data.end(), buf.begin(), buf.begin() + size_t(n) * img.lineBytes);
        lines += n;
        if (lines == n) {
            BITMAPINFOHEADER info = preview.info;
            EXPECT_EQ(SS_PreviewEffectInit(&effect, &info), 0);
            EXPECT_EQ(SS_GetErrCode(), service::kErrChain);
        }
    }
    EXPECT_EQ(SS_ScanEnd(), 1);
    EXPECT_EQ(lines, reference.Height());
    EXPECT_TRUE(img.data == reference.data) << "the scan's lines changed";

    BITMAPINFOHEADER info = preview.info;
    EXPECT_EQ(SS_PreviewEffectInit(&effect, &info), 1);
}

// A light page turned a few degrees on the dark lid: found on the preview within a few
// preview pixels and half a degree. Line numbers count in the preview's buffer, which
// holds the image bottom line first, so the turn reads mirrored there.
TEST_F(PreviewTest, AutoAreaFindsATurnedPageOnThePreview) {
    constexpr int kGlassDpi = 100;
    const long W = long(8.5 * kGlassDpi), H = long(11.7 * kGlassDpi);
    const double degrees = 2.5;
    const SkewedPage page{330, 420, 400, 520, degrees};  // glass pixels
    CDib glass;
    ASSERT_EQ(glass.NewPixelBmp(24, H, W, kGlassDpi, kGlassDpi), 1);
    ASSERT_EQ(glass.AllocBuffer(H), 1);
    page.Paint(glass.GetImgBuf(), W, H, glass.GetLineByte(), true);
    {
        CFile out(Path("glass.bmp").c_str(), CFile::modeCreate | CFile::modeWrite);
        ASSERT_EQ(glass.WriteBmp(out), 1);
    }
    auto config = virt::VirtualScannerConfig::Defaults();
    config.glassPath = Path("glass.bmp");
    Fresh(config);

    const virt::RectIn area{0.5, 0.6, 6.0, 7.6};  // inches; the page lies inside it
    const Image preview = TakePreview(Record(0, 300, area));
    const double scale = double(SH_GetCaps()->nPreviewDPI[0]) / kGlassDpi;
    // The page's corners in preview pixels, lines counted in the buffer.
    const auto b = page.Bounds();
    const double left = b[0] * scale - area.left * scale * kGlassDpi;
    const double right = b[2] * scale - area.left * scale * kGlassDpi;
    const double top = preview.Height() - (b[3] * scale - area.top * scale * kGlassDpi);
    const double bottom = preview.Height() - (b[1] * scale - area.top * scale * kGlassDpi);

    long l = 0, t = 0, r = 0, btm = 0;
    double angle = 0;
    BITMAPINFOHEADER info = preview.info;
    std::vector<unsigned char> image = preview.data;
    ASSERT_EQ(SS_GetAutoArea(image.data(), &info, &l, &t, &r, &btm, &angle, 0), 1);
    EXPECT_NEAR(l, left, 3);
    EXPECT_NEAR(r, right, 3);
    EXPECT_NEAR(t, top, 3);
    EXPECT_NEAR(btm, bottom, 3);
    EXPECT_NEAR(angle, degrees, 0.5);
    EXPECT_EQ(image, preview.data) << "the preview is only read";
}

}  // namespace
}  // namespace lumikit::testing
