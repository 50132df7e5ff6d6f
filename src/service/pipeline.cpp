// The scan pipeline: SS_ScanInit starts the scanner and builds the chain of image
// objects, SS_Scan runs each block of raw lines through the chain in the caller's buffer,
// SS_ScanEnd stops the scanner.
//
// The chain, in order: first scaling (scanner resolution to working resolution), pixel
// calibration, RGB correction, one composed tone table per channel (inversion, tone
// adjustment, equalisation), spatial filter, halftone or line art, dark-edge fill,
// rotation, final scaling (to the requested resolution), line and byte order.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/rounding.h"
#include "lumikit/hwapi.h"
#include "lumikit/service.h"
#include "service/block_seams.h"
#include "service/pipeline.h"
#include "platform/instance.h"
#include "service/service_state.h"

namespace lumikit::service {
namespace {

// What the chain was built for. The stages read this snapshot rather than the live
// settings, so a dry run in the middle of a scan cannot change how the running scan's
// blocks are made. The chain's image objects are shared: a preview effect, which builds
// them anew, is refused while a scan runs (ScanRunning).
struct Chain {
    bool ready = false;
    ScanStruct s{};
    short mode = kModeColor;
    short firstChannel = 0, lastChannel = -1;  // tone channels; none for line art
    bool greyToOneBit = false;                 // grey raw lines become 1-bit final lines
    bool lineArtConvert = false;               // line art thresholded by the service
    bool pixelCalib = false;
    bool rgbCorrect = false;
};

// The running scan: lines handed out, and finished lines that did not fit the caller's
// buffer (kept in the staging buffer, final format, before line and byte order).
struct Delivery {
    bool active = false;  // between a successful SS_ScanInit and SS_ScanEnd
    long delivered = 0;
    std::vector<unsigned char> stage;  // kept from scan to scan
    long stageFirst = 0, stageLines = 0;

    void Restart(bool scanning) {
        active = scanning;
        delivered = stageFirst = stageLines = 0;
    }
};
// The image the record asks for: its area at the requested resolution, to the nearest
// pixel and line, as a user reckons it. The chain may make a little more (its scalings
// and the halftone's whole bytes round their own way, so the hardware is asked for a
// little more area); the lines are cut to this size before they are handed out.
struct Target {
    long width = 0, height = 0;
    long pixelBytes = 0, lineBytes = 0;  // of a line of `width` pixels
    bool cut = false;                    // the final lines are wider than the target's
};
// The scanner's chain and running scan (platform/instance.h).
struct PipelineState {
    Chain chain;
    Delivery delivery;
    Target target;
    SeamlessSpatial seamSpatial;
    SeamlessFill seamFill;
};
PipelineState& Pipeline() {
    static PipelineState process;
    return platform::InstanceLocal(process);
}
#define g_chain (Pipeline().chain)
#define g_delivery (Pipeline().delivery)
#define g_target (Pipeline().target)
#define g_seamSpatial (Pipeline().seamSpatial)
#define g_seamFill (Pipeline().seamFill)

unsigned short YDpi(const CDib& dib) {
    unsigned short x = 0, y = 0;
    dib.GetDPI(&x, &y);
    return y;
}

// Most lines a scaling stage can make of n source lines: never more than n when it keeps
// or reduces the vertical resolution; otherwise n times the ratio, plus a line for the
// rounding of the positions at each end of the block.
long MaxLinesOut(long n, const CDib& src, const CDib& des) {
    const unsigned short from = YDpi(src), to = YDpi(des);
    if (to <= from || from == 0) return n;
    return static_cast<long>(static_cast<double>(n) * to / from) + 2;
}

// Bytes the chain needs at its widest point for w working lines, and the final lines
// they can make at most. In place, the final scaling's vertical step writes its lines at
// the rotated line length before the horizontal step changes their length.
long long BytesForWork(long w, long* pFinalLines) {
    const long f = MaxLinesOut(w, g_dibRot, g_dibFinal);
    *pFinalLines = f;
    const long long lwork = g_dibWork.GetLineByte(), lconv = g_dibConv.GetLineByte();
    const long long lrot = g_dibRot.GetLineByte(), lfinal = g_dibFinal.GetLineByte();
    return std::max({w * lwork, w * lconv, f * lrot, f * lfinal});
}

// The same for r raw lines; the first scaling's vertical step likewise writes at the raw
// line length.
long long BytesFor(long r, long* pFinalLines) {
    const long w = MaxLinesOut(r, g_dibRaw, g_dibWork);
    const long long lraw = g_dibRaw.GetLineByte();
    return std::max({r * lraw, w * lraw, BytesForWork(w, pFinalLines)});
}

// Raw lines to ask for so that every stage of the chain stays inside a buffer of nLine
// final lines: the estimate from the two scalings, divided by 8 when grey lines become
// 1-bit lines, then lowered until the widest stage fits. 0 when not even one raw line
// fits.
long RawRequest(long nLine, long lineBytes) {
    const long a = g_scalingIn.CalcSrcBNLine(nLine);
    const long b = g_scalingOut.CalcSrcBNLine(nLine);
    long m = std::min(a, b);
    if (g_chain.greyToOneBit) m /= 8;
    long r = g_scalingIn.CalcSrcBNLine(m);
    const long q = g_rotate.CalcSrcBNLine(r);
    if (q < r) r -= q;
    r = std::clamp(r, 0L, 32767L);

    const long long room = static_cast<long long>(nLine) * lineBytes;
    while (r > 0) {
        long f = 0;
        const long long bytes = BytesFor(r, &f);
        if (bytes <= room && f <= nLine) break;
        const long shrunk = static_cast<long>(static_cast<long long>(r) * room / std::max(bytes, 1LL));
        r = std::min(r - 1, shrunk);
    }
    return r;
}

// The mode conversion of stage B: halftone, or line art and its inversion. (In the other
// modes inversion is part of the tone tables.)
void ConvertMode(unsigned char* pBuf, long n) {
    const Chain& c = g_chain;
    if (c.mode == kModeHalftone) g_halftone.Convert(pBuf, n);
    if (c.mode == kModeLineArt) {
        if (c.lineArtConvert) g_lineArt.Convert(pBuf, n);
        if (c.s.bInvert) CImgFunc::Invert(pBuf, n * g_dibConv.GetLineByte());
    }
}

// Rotation and the final scaling.
long Finish(unsigned char* pBuf, long n) {
    if (n <= 0) return 0;
    const long m = g_rotate.Rotate(pBuf, n);
    return g_scalingOut.Convert(nullptr, pBuf, m, 1);
}

// Stage B without the line and byte order: from the working format to the final format.
long StageBConvert(unsigned char* pBuf, long n) {
    const Chain& c = g_chain;
    if (n <= 0) return 0;
    if (c.mode != kModeLineArt) g_spatialFilter.Convert(pBuf, n);
    ConvertMode(pBuf, n);
    if (c.s.bFillDarkEdge) g_fillArea.FillDarkEdge(pBuf, n);
    return Finish(pBuf, n);
}

// Memory gets the top line first and red-green-blue pixels; a file gets the bottom line
// first and blue-green-red, as a BMP file stores them.
void OrderLines(unsigned char* pBuf, long r, long len, long pixels, long width) {
    if (r <= 0) return;
    // The padding after each line's pixels holds whatever an earlier, wider stage left
    // there; the caller (and a BMP file) gets zeros.
    if (pixels < len)
        for (long i = 0; i < r; ++i)
            std::memset(pBuf + i * len + pixels, 0, static_cast<size_t>(len - pixels));
    if (g_chain.s.bToFile) {
        if (g_bTopFirst) CRotate::VFlip(pBuf, r, len);
        return;
    }
    if (!g_bTopFirst) CRotate::VFlip(pBuf, r, len);
    if (g_chain.mode == kModeColor) CRotate::RBFlip(pBuf, r, len, width);
}

// Final lines cut to the target's width, in place: each line moves down to the target's
// line length (never up, the target is never wider), and the bits of a 1-bit line past
// the target's last pixel are cleared.
void CutLines(unsigned char* pBuf, long n) {
    const Target& t = g_target;
    if (!t.cut || n <= 0) return;
    const long from = g_dibFinal.GetLineByte();
    const int bits = g_dibFinal.GetNBit();
    for (long i = 0; i < n; ++i) {
        unsigned char* line = pBuf + i * t.lineBytes;
        if (i > 0) std::memmove(line, pBuf + i * from, static_cast<size_t>(t.pixelBytes));
        const long used = t.width * bits % 8;
        if (used != 0) line[t.pixelBytes - 1] &= static_cast<unsigned char>(0xFF << (8 - used));
    }
}

// A scan's finished lines in the caller's order, at the target's size.
void DeliverLines(unsigned char* pBuf, long n) {
    const Target& t = g_target;
    OrderLines(pBuf, n, t.lineBytes, t.pixelBytes, t.width);
}

// A scan's block through the whole chain; the filter and the fill hold back the lines
// the next block still changes, so no seam shows where the caller's blocks meet.
long ProcessBlock(unsigned char* pBuf, long got) {
    long n = StageA(pBuf, got);
    if (g_chain.mode != kModeLineArt) n = g_seamSpatial.Convert(pBuf, n);
    ConvertMode(pBuf, n);
    n = g_seamFill.Convert(pBuf, n);
    return Finish(pBuf, n);
}

// The lines still held back once the scanner has no more: the image's last line through
// the rest of the chain, then the lines the fill held.
long FlushBlock(unsigned char* pBuf) {
    long n = g_seamSpatial.Flush(pBuf);
    ConvertMode(pBuf, n);
    n = g_seamFill.Convert(pBuf, n);
    n += g_seamFill.Flush(pBuf + n * g_dibConv.GetLineByte());
    return Finish(pBuf, n);
}

// Hands out up to `room` staged lines.
long TakeStaged(unsigned char* pBuf, long room) {
    Delivery& d = g_delivery;
    const long n = std::min(room, d.stageLines);
    if (n <= 0) return 0;
    const long len = g_target.lineBytes;
    // The staged lines lie inside the staging buffer.
    assert(static_cast<size_t>(d.stageFirst + n) * static_cast<size_t>(len) <= d.stage.size());
    std::memcpy(pBuf, d.stage.data() + static_cast<size_t>(d.stageFirst) * len, static_cast<size_t>(n) * len);
    d.stageFirst += n;
    d.stageLines -= n;
    return n;
}

// Makes the staging buffer hold `lines` final lines and `bytes` bytes.
unsigned char* StageBuffer(long lines, long long bytes) {
    Delivery& d = g_delivery;
    const auto need = static_cast<size_t>(
        std::max<long long>(bytes, static_cast<long long>(lines) * g_dibFinal.GetLineByte()));
    if (d.stage.size() < need) d.stage.resize(need);
    d.stageFirst = d.stageLines = 0;
    return d.stage.data();
}

// A caller's buffer too small for one raw line through the chain (a few 1-bit lines of a
// halftone scan, a single line of a reduced or enlarged image) is served from a staging
// buffer of the service, grown to the smallest size that takes a raw line; what does not
// fit the caller's buffer waits there for the next call. -1 when the scanner has no more
// lines.
long ScanThroughStage(unsigned char* pBuf, long room) {
    long lines = std::max(room, 8L), r = 0;
    while ((r = RawRequest(lines, g_dibFinal.GetLineByte())) == 0 && lines < 32768) lines *= 2;
    if (r == 0) return -1;
    unsigned char* stage = StageBuffer(lines, 0);
    const short got = static_cast<short>(SH_Scan(stage, static_cast<int>(r)));
    if (got <= 0) return -1;
    g_delivery.stageLines = ProcessBlock(stage, got);
    CutLines(stage, g_delivery.stageLines);
    return TakeStaged(pBuf, room);
}

// The held-back lines at the end of the image, through the staging buffer.
long FlushThroughStage(unsigned char* pBuf, long room) {
    if (!g_seamSpatial.Holding() && !g_seamFill.Holding()) return -1;
    long finalLines = 0;
    const long long bytes = BytesForWork(1 + SeamlessFill::kDepth, &finalLines);
    unsigned char* stage = StageBuffer(finalLines, bytes);
    g_delivery.stageLines = FlushBlock(stage);
    CutLines(stage, g_delivery.stageLines);
    return TakeStaged(pBuf, room);
}

void ZeroOutputs(BITMAPINFOHEADER* pInfo, long* pLineByte) {
    if (pInfo != nullptr) pInfo->biWidth = pInfo->biHeight = 0;
    if (pLineByte != nullptr) *pLineByte = 0;
}

// Calibration before the scan, for scanners that want it every time: when the lamp is
// not yet set up or the record asks for it.
void CalibrateIfAsked(const ScanStruct& s) {
    if (!SH_CanScanner(SH_CAN_CALIB_EVERY_SCAN)) return;
    const bool want = SH_IsScannerHot() == 0 || s.sh.nCalibCtrl == 0 || s.sh.nCalibCtrl == 1;
    if (!want || SH_CalibSmart(0) != 0) return;
    const int bkMax = ReadServiceSetting("BkCalibMax", 0);
    if (SH_CanScanner(SH_CAN_FILM)) {
        SS_Calibrate(s.sh.nAttachment);
        return;
    }
    const auto black = static_cast<uint32_t>(ReadServiceSetting("BlackCalib", 0));
    const auto limit = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(bkMax)));
    if (black < limit)
        SS_Calibrate(s.sh.nAttachment);
    else
        SS_Calibrate2(s.sh.nAttachment, 0);
}

}  // namespace

SHScanParam HardwareRequest(const ScanStruct& s) {
    SHScanParam req = s.sh;
    // The chain reads whole 4-byte lines; packed raw lines would be misread.
    req.bWordAlign = 1;
    if (ConvertsGreyToOneBit(s)) req.nScanMode = kModeGray;
    if (s.nFilter == kFilterDeScreen) {
        if (s.sh.nResolution < 301)
            req.nResolution = 300;
        else if (s.sh.nResolution < 601)
            req.nResolution = 600;
    }
    return req;
}

bool RecordServable(const ScanStruct& s) {
    if (s.sh.nScanMode < kModeColor || s.sh.nScanMode > kModeHalftone) return false;
    const ScannerCaps* caps = SH_GetCaps();
    const int optical = caps ? caps->nXResolutions[0] : 0;
    if (s.sh.nResolution < 1 || optical <= 0 || s.sh.nResolution > kMaxResolutionFactor * optical)
        return false;
    if (s.nFilter < 0 || s.nFilter > kFilterDeScreen) return false;
    if (s.sh.nScanMode == kModeHalftone && s.nHTPattern == CHalftone::GetUserdefID() &&
        (s.pHTUserPattern == nullptr || s.nHTUserSize < 1 || s.nHTUserSize > 8))
        return false;
    return true;
}

bool ScanRunning() { return g_delivery.active; }

namespace {

// The chain's steps, in order; each leaves `c` and the stage objects set up for its
// part and returns false when the scan cannot be made so.

// 1. First scaling. Grey lines for line art are only ever enlarged, so the threshold
// sees every scanned pixel; DeScreen keeps the scanned resolution for the filter.
bool ResetFirstScaling(const Chain& c) {
    const ScanStruct& s = c.s;
    const short res = s.sh.nResolution;
    if (c.mode == kModeLineArt && g_dibRaw.GetNBit() != 1)
        return g_scalingIn.Reset(&g_dibRaw, &g_dibWork, res, 1, 0);
    if (s.nFilter == kFilterDeScreen) return g_scalingIn.Reset(&g_dibRaw, &g_dibWork, 0, 1, 0);
    return g_scalingIn.Reset(&g_dibRaw, &g_dibWork, res, -1, 0);
}

// 2. Line art: no pixel calibration, tone tables, filter or halftone.
bool BuildLineArt(Chain& c) {
    if (g_dibWork.GetNBit() == 1) return DescribeImage(g_dibConv, *g_dibWork.GetInfoHeader());
    c.lineArtConvert = true;
    c.greyToOneBit = true;
    return g_lineArt.Reset4Gray1(&g_dibWork, &g_dibConv, c.s.sh.nImgChannel, c.s.sh.nThreshold);
}

// 3. Pixel calibration, from the image's left edge on the sensor.
void BuildPixelCalibration(Chain& c, const ScannerCaps& caps) {
    const ScanStruct& s = c.s;
    unsigned short dpiX = 0, dpiY = 0;
    g_dibWork.GetDPI(&dpiX, &dpiY);
    const long left = std::min<long>(lumikit::imaging::AddHalfTruncate(static_cast<short>(dpiX) * s.sh.fLeft),
                                     caps.nWindowRight[0]);
    const short white[4] = {caps.nGrayTarget, caps.nRedTarget, caps.nGreenTarget, caps.nBlueTarget};
    g_pixelCalib.SetRefBW(caps.nBlackTarget, white);
    const int canBlack = SH_CanScanner(SH_CAN_SW_CALIB_BLACK);
    // Without a reference (or for a resolution beyond it) the filter keeps its
    // previous image; it must then stay out of this scan.
    const int calibBound =
        g_pixelCalib.Reset(&g_dibWork, static_cast<short>(left), s.sh.nImgChannel, canBlack);
    c.pixelCalib = s.bPixelCalib && canBlack && calibBound;
}

// 4.-6. One table per channel: inversion, then tone adjustment, then equalisation.
bool BuildToneTables(Chain& c) {
    const ScanStruct& s = c.s;
    c.rgbCorrect = c.mode == kModeColor && s.bNoRGBCorrect == 0 && SH_CanScanner(SH_CAN_RGB_CORRECT);
    if (c.rgbCorrect) g_rgbCorrect.SetDib(&g_dibWork);
    for (short i = c.firstChannel; i <= c.lastChannel; ++i) {
        CToneFilter& tone = g_toneFilter[i];
        CToneFilter::CalcDefault(tone.GetTable());
        if (!tone.Reset(&g_dibWork)) return false;
        if (s.bInvert) CToneFilter::CalcInvert(tone.GetTable());
        if (s.bToneAdjust) {
            g_gammaFilter[i].SetToneAdjust(s.nBrightness[i], s.nContrast[i], s.nHighlight[i], s.nGamma[i],
                                           s.nShadow[i]);
            tone.Append(g_gammaFilter[i]);
        }
        if (s.bHistoEqualize) {
            g_histoFilter[i].HistoEqualization();
            tone.Append(g_histoFilter[i]);
        }
    }
    return true;
}

// 7. Spatial filter. 8. Halftone, or the working format unchanged.
bool BuildFilterAndHalftone(Chain& c) {
    const ScanStruct& s = c.s;
    if (!g_spatialFilter.SetMask(s.nFilter)) return false;
    if (!g_spatialFilter.Reset(&g_dibWork) && s.nFilter != 0) return false;
    if (c.mode != kModeHalftone) return DescribeImage(g_dibConv, *g_dibWork.GetInfoHeader());
    c.greyToOneBit = true;
    const int ok = s.nHTPattern == CHalftone::GetUserdefID()
                       ? g_halftone.SetPattern(s.pHTUserPattern, s.nHTUserSize)
                       : g_halftone.SetPattern(s.nHTPattern);
    return ok && g_halftone.Reset(&g_dibWork, &g_dibConv);
}

// 2.-8. Everything between the two scalings.
bool BuildConversion(Chain& c, const ScannerCaps& caps) {
    if (c.mode == kModeLineArt) return BuildLineArt(c);
    if (c.mode == kModeColor) {
        c.firstChannel = 1;
        c.lastChannel = 3;
    } else {
        c.firstChannel = c.lastChannel = c.s.sh.nImgChannel;
    }
    BuildPixelCalibration(c, caps);
    return BuildToneTables(c) && BuildFilterAndHalftone(c);
}

// 9. Dark-edge fill.
void BuildFill(const ScanStruct& s) {
    if (!s.bFillDarkEdge) return;
    const bool hasSection = SH_GetInitKey() != nullptr && *SH_GetInitKey() != '\0';
    const auto threshold =
        hasSection ? static_cast<unsigned char>(ReadServiceSetting("AutoEdgeBlack", 30) + 10) : 30;
    g_fillArea.Reset(&g_dibConv, 3, 5, threshold);
}

// 10.-12. Reserved fields cleared; rotation (angle 0); final scaling to the requested
// resolution on both axes, averaging after DeScreen.
bool BuildFinish(Chain& c) {
    g_scanStruct.nReserved2 = g_scanStruct.nReserved3 = 0;
    c.s.nReserved2 = c.s.nReserved3 = 0;
    const ScanStruct& s = c.s;
    if (!g_rotate.Reset(&g_dibConv, &g_dibRot, 0.0)) return false;
    if (!g_scalingOut.Reset(&g_dibRot, &g_dibFinal, s.sh.nResolution, 0,
                            s.nFilter == kFilterDeScreen ? 1 : 0))
        return false;
    return g_dibFinal.GetInfoHeader() != nullptr;
}

}  // namespace

int BuildChain() {
    Chain c;
    c.s = g_scanStruct;
    c.mode = c.s.sh.nScanMode;
    g_chain.ready = false;
    const ScannerCaps* caps = SH_GetCaps();
    if (caps == nullptr || c.mode < kModeColor || c.mode > kModeHalftone) return 0;
    if (!ResetFirstScaling(c) || !BuildConversion(c, *caps)) return 0;
    BuildFill(c.s);
    if (!BuildFinish(c)) return 0;

    c.ready = true;
    g_chain = c;
    g_seamSpatial.Reset(&g_spatialFilter, &g_dibWork, c.mode != kModeLineArt && c.s.nFilter != 0);
    g_seamFill.Reset(&g_fillArea, &g_dibConv, c.s.bFillDarkEdge != 0);
    return 1;
}

// Every stage's Convert cannot fail once BuildChain has set the stage up (each Reset
// above was checked), so the block functions below use what the stages return as line
// counts only and need no other check.
long StageA(unsigned char* pBuf, long nGot) {
    const Chain& c = g_chain;
    const long n = g_scalingIn.Convert(nullptr, pBuf, nGot, 1);
    if (n <= 0) return 0;
    if (c.pixelCalib) g_pixelCalib.Convert(pBuf, n);
    if (c.rgbCorrect) g_rgbCorrect.Convert(pBuf, n);
    for (short i = c.firstChannel; i <= c.lastChannel; ++i) g_toneFilter[i].Convert(pBuf, n);
    return n;
}

long StageB(unsigned char* pBuf, long n) {
    const long r = StageBConvert(pBuf, n);
    OrderLines(pBuf, r, g_dibFinal.GetLineByte(), g_dibFinal.GetWByte(), g_dibFinal.GetWidth());
    return r;
}

namespace {

// The record's area at its resolution, to the nearest pixel and line.
void AskedSize(const ScanStruct& s, long& width, long& height) {
    const double r = s.sh.nResolution;
    width = std::lround(std::max(0.0, (double(s.sh.fRight) - s.sh.fLeft) * r));
    height = std::lround(std::max(0.0, (double(s.sh.fBottom) - s.sh.fTop) * r));
}

}  // namespace

void TargetFor(const ScanStruct& s) {
    Target& t = g_target;
    long width = 0, height = 0;
    AskedSize(s, width, height);
    // Never more than the chain makes: at the far edges of the bed there is no more to
    // scan, and the image is what there is.
    t.width = std::clamp(width, 1L, std::max(g_dibFinal.GetWidth(), 1L));
    t.height = std::clamp(height, 1L, std::max(g_dibFinal.GetHeight(), 1L));
    const unsigned bits = g_dibFinal.GetNBit();
    t.pixelBytes = static_cast<long>((uint64_t(t.width) * bits + 7) / 8);
    t.lineBytes = (t.pixelBytes + 3) / 4 * 4;
    t.cut = t.width != g_dibFinal.GetWidth();
}

void TargetHeader(BITMAPINFOHEADER* pInfo, long* pLineByte) {
    if (pInfo != nullptr) {
        g_dibFinal.GetInfoHeader(pInfo);
        pInfo->biWidth = g_target.width;
        pInfo->biHeight = g_target.height;
        pInfo->biSizeImage = static_cast<DWORD>(g_target.lineBytes * g_target.height);
    }
    if (pLineByte != nullptr) *pLineByte = g_target.lineBytes;
}

namespace {

// The chain built for a hardware request, as the dry run sees it: 1 when it makes at
// least the record's image, 0 when it makes less, -1 when the hardware refuses the
// request and -2 when the chain cannot be built.
int TryRequest(const ScanStruct& s, SHScanParam& req, BITMAPINFOHEADER& info, int& lineBytes) {
    if (!SH_CalcScanInfo(&req, &info, &lineBytes)) return -1;
    if (!DescribeImage(g_dibRaw, info) || !BuildChain()) return -2;
    long wanted = 0, lines = 0;
    AskedSize(s, wanted, lines);
    return g_dibFinal.GetWidth() >= wanted && g_dibFinal.GetHeight() >= lines ? 1 : 0;
}

}  // namespace

int FitRequest(const ScanStruct& s, SHScanParam& req, BITMAPINFOHEADER& info, int& lineBytes) {
    int result = TryRequest(s, req, info, lineBytes);
    const double r = s.sh.nResolution;
    // Short of the record's image: ask for a little more area to the right and below, a
    // few times, as long as the scanner takes it.
    for (int attempt = 0; attempt < 3 && result == 0; ++attempt) {
        unsigned short dpiX = 0, dpiY = 0;
        g_dibRaw.GetDPI(&dpiX, &dpiY);
        SHScanParam wider = req;
        long wanted = 0, lines = 0;
        AskedSize(s, wanted, lines);
        if (g_dibFinal.GetWidth() < wanted)
            wider.fRight +=
                static_cast<float>((wanted - g_dibFinal.GetWidth() + 1) / r + 1.0 / std::max<int>(dpiX, 1));
        if (g_dibFinal.GetHeight() < lines)
            wider.fBottom +=
                static_cast<float>((lines - g_dibFinal.GetHeight() + 1) / r + 1.0 / std::max<int>(dpiY, 1));
        BITMAPINFOHEADER wideInfo{};
        int wideBytes = 0;
        const int got = TryRequest(s, wider, wideInfo, wideBytes);
        if (got < 0) {
            // Refused (the far end of the bed): the request as it was, and its image.
            result = TryRequest(s, req, info, lineBytes);
            break;
        }
        req = wider;
        info = wideInfo;
        lineBytes = wideBytes;
        result = got;
    }
    return result;
}

}  // namespace lumikit::service

using namespace lumikit::service;

extern "C" {

LUMIKIT_API int SS_ScanInit(const ScanStruct* pStruct, BITMAPINFOHEADER* pInfo, long* pLineByte,
                            int* pTopFirst) {
    g_chain.ready = false;
    g_delivery.Restart(false);
    if (pStruct == nullptr) {
        ZeroOutputs(pInfo, pLineByte);
        g_nErrCode = kErrChain;
        return 0;
    }
    g_scanStruct = *pStruct;
    SS_GetSafeScanStruct(&g_scanStruct);
    // The repair clears equalisation for the caller's record; a scan asked to equalise
    // does so, from the histograms the last counting preview effect left.
    g_scanStruct.bHistoEqualize = pStruct->bHistoEqualize;
    // A record the chain cannot serve is refused before the scanner moves.
    if (!RecordServable(g_scanStruct)) {
        ZeroOutputs(pInfo, pLineByte);
        g_nErrCode = kErrChain;
        return 0;
    }
    SHScanParam req = HardwareRequest(g_scanStruct);
    CalibrateIfAsked(g_scanStruct);

    BITMAPINFOHEADER info{};
    int lineBytes = 0;
    // The dry run finds the request whose chain makes the whole image (a refusal shows
    // again, with its reason, when the scan itself is set up).
    FitRequest(g_scanStruct, req, info, lineBytes);
    if (!SH_ScanInit(&req, &info, &lineBytes, &g_bTopFirst)) {
        ZeroOutputs(pInfo, pLineByte);
        if (pTopFirst != nullptr) *pTopFirst = g_bTopFirst;
        g_nErrCode = kErrHardware;
        return 0;
    }
    if (!DescribeImage(g_dibRaw, info) || !BuildChain()) {
        // The scanner has started: stop it rather than leave it running for nobody.
        SH_ScanEnd();
        g_nErrCode = kErrChain;
        return 0;
    }
    g_delivery.Restart(true);
    TargetFor(g_scanStruct);
    TargetHeader(pInfo, pLineByte);
    if (pTopFirst != nullptr) *pTopFirst = g_bTopFirst;
    return 1;
}

LUMIKIT_API short SS_Scan(unsigned char* pBuf, short nLine) {
    if (pBuf == nullptr || nLine <= 0) return 0;
    if (!g_chain.ready || !g_delivery.active) {
        g_nErrCode = kErrChain;
        return 0;
    }
    Delivery& d = g_delivery;
    const long room = std::min<long>(nLine, g_target.height - d.delivered);
    if (room <= 0) return 0;
    long n = TakeStaged(pBuf, room);
    // A block may make no final line (a reduction between two kept lines); only a
    // scanner with no more lines ends the scan.
    while (n == 0) {
        const long r = RawRequest(nLine, g_target.lineBytes);
        if (r == 0) {
            n = ScanThroughStage(pBuf, room);
        } else {
            const short got = static_cast<short>(SH_Scan(pBuf, static_cast<int>(r)));
            n = got > 0 ? std::min(ProcessBlock(pBuf, got), room) : -1;
            CutLines(pBuf, n);
        }
        if (n < 0) n = FlushThroughStage(pBuf, room);
        if (n < 0) {
            // The scanner gave up before the image was whole: a 0 here must not read
            // as the end of a finished scan.
            g_nErrCode = kErrHardware;
            return 0;
        }
    }
    DeliverLines(pBuf, n);
    d.delivered += n;
    return static_cast<short>(n);
}

LUMIKIT_API int SS_ScanEnd(void) {
    g_chain.ready = false;
    g_delivery.Restart(false);
    const int result = SH_ScanEnd();
    if (result == 0) g_nErrCode = kErrHardware;
    return result;
}

}  // extern "C"
