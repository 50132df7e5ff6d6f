// Preview and preview effect: a fast true-colour scan of the glass at the scanner's
// preview resolution, kept by the caller, and then the same image run through the chain
// built for the user's real settings, so the user sees mode, tone and filters without
// scanning again. The effect also counts the histograms that equalisation and the
// threshold query use.
#include "service/preview.h"

#include <algorithm>

#include "lumikit/hwapi.h"
#include "service/image_limits.h"
#include "service/pipeline.h"
#include "platform/instance.h"
#include "service/service_state.h"

namespace lumikit::service {

namespace {

constexpr int kPreviewFactorDefault = 0;
constexpr short kCalibWhenCold = -1;  // calibrate only when the scanner is not hot
constexpr short kCountHistograms = 0;

// The preview resolution of the record's attachment.
short PreviewResolution(short nAttachment) {
    const ScannerCaps* caps = SH_GetCaps();
    if (caps == nullptr) return 0;
    if (nAttachment < 0 || nAttachment > 4) nAttachment = 0;
    return caps->nPreviewDPI[nAttachment];
}

// A preview is a plain true-colour scan: none of the user's effects, calibrated pixels,
// lines as a BMP file stores them.

// The stored preview: a true-colour image of a size we can walk. Anything else would
// make the effect read the caller's buffer by a wrong line length.
int DescribePreview(const BITMAPINFOHEADER& info) {
    if (info.biBitCount != 24 || !PlausibleImage(info)) return 0;
    return DescribeImage(g_dibPreview, info);
}

// Set by a successful effect init, cleared when one starts.
struct EffectReady {
    bool flag = false;
};
bool& EffectReadyFlag() {
    static EffectReady process;
    return platform::InstanceLocal(process).flag;
}
#define g_bEffectReady (EffectReadyFlag())

// The effect runs only on the chain its own init built: after a failed init there is
// none, and a scan set up since then has replaced the chain's input format, so the
// preview lines would be read by the wrong one.
bool EffectChainReady() {
    const BITMAPINFOHEADER* raw = g_dibRaw.GetInfoHeader();
    const BITMAPINFOHEADER* work = g_dibPreviewWork.GetInfoHeader();
    return g_bEffectReady && raw != nullptr && work != nullptr && raw->biWidth == work->biWidth &&
           raw->biHeight == work->biHeight && raw->biBitCount == work->biBitCount;
}

// The preview's own lines, reduced to the working format and given the preview factor.
void ConvertToWorking(unsigned char* pBuf, long n) {
    if (g_scanStruct.sh.nScanMode == kModeColor) {
        for (int i = 1; i < 4; ++i) g_previewGamma[i].Convert(pBuf, n);
        return;
    }
    g_previewReduce.Convert(pBuf, n);
    g_previewGamma[g_scanStruct.sh.nImgChannel & 3].Convert(pBuf, n);
}

// Grey lines become three equal bytes a pixel, in place. From the last line and the
// last pixel backwards, so no grey byte is overwritten before it is read.
void WidenGreyTo24(unsigned char* pBuf, long nLine, long nWidth) {
    const long grey = (nWidth + 3) / 4 * 4;
    const long wide = (3 * nWidth + 3) / 4 * 4;
    for (long y = nLine - 1; y >= 0; --y) {
        const unsigned char* src = pBuf + y * grey;
        unsigned char* dst = pBuf + y * wide;
        std::fill(dst + 3 * nWidth, dst + wide, 0);
        for (long x = nWidth - 1; x >= 0; --x) {
            const unsigned char v = src[x];
            dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
        }
    }
}

}  // namespace

void MakePreviewRecord(ScanStruct& s) {
    s.sh.nScanMode = kModeColor;
    s.sh.nResolution = PreviewResolution(s.sh.nAttachment);
    std::copy(g_nPreviewExp, g_nPreviewExp + 4, s.sh.nExposure);
    s.sh.nCalibCtrl = kCalibWhenCold;
    s.bPixelCalib = 1;
    s.bNoRGBCorrect = 1;
    s.bToFile = 1;
    s.bInvert = 0;
    s.bHistoEqualize = 0;
    s.bToneAdjust = 0;
    s.nFilter = 0;
    s.bFillDarkEdge = 0;
    s.nReserved2 = 0;
    s.nReserved3 = 0;
}

int PreviewEffectInitAt(const ScanStruct& s, BITMAPINFOHEADER* pInfo, unsigned short nDpi) {
    // The effect builds the chain anew for the preview's lines; under a running scan that
    // would leave the scan's next blocks running through a chain made for other lines.
    if (ScanRunning()) {
        g_nErrCode = kErrChain;
        return 0;
    }
    g_bEffectReady = false;
    // The effect works in the preview's own buffer: it may reduce, never enlarge, in
    // either direction.
    unsigned short xDpi = 0, yDpi = 0;
    if (DescribePreview(*pInfo)) g_dibPreview.GetDPI(&xDpi, &yDpi);
    const unsigned short previewDpi = std::min(xDpi, yDpi);
    if (previewDpi == 0) {
        g_nErrCode = kErrChain;
        return 0;
    }
    g_scanStruct = s;
    g_scanStruct.sh.nResolution = static_cast<int16_t>(std::clamp<unsigned short>(nDpi, 1, previewDpi));
    g_scanStruct.bFillDarkEdge = 0;
    g_scanStruct.nReserved2 = 0;
    g_scanStruct.nReserved3 = 0;
    SS_GetSafeScanStruct(&g_scanStruct);
    // The repair clears equalisation; the effect shows the scan the user will get, which
    // is equalised from the histograms counted so far.
    g_scanStruct.bHistoEqualize = s.bHistoEqualize;
    g_bTopFirst = 1;

    int ok = RecordServable(g_scanStruct) ? 1 : 0;
    if (ok && g_scanStruct.sh.nScanMode == kModeColor)
        ok = DescribeImage(g_dibPreviewWork, *g_dibPreview.GetInfoHeader());
    else if (ok)
        ok = g_previewReduce.Reset4Gray8(&g_dibPreview, &g_dibPreviewWork, g_scanStruct.sh.nImgChannel);

    const auto factor = static_cast<short>(ReadServiceSetting("PreviewFactor", kPreviewFactorDefault));
    for (int i = 1; i < 4 && ok; ++i) {
        g_previewGamma[i].SetToneAdjust(0, 0, factor, 0, 0);
        g_previewGamma[i].Reset(&g_dibPreviewWork);
    }
    // The chain takes the working preview as its raw input.
    if (ok) ok = DescribeImage(g_dibRaw, *g_dibPreviewWork.GetInfoHeader());
    if (ok) ok = BuildChain();
    if (!ok) {
        g_nErrCode = kErrChain;
        return 0;
    }
    if (g_scanStruct.sh.nCalibCtrl == kCountHistograms)
        for (auto& filter : g_histoFilter) filter.HistoReset(&g_dibWork);

    g_dibFinal.GetInfoHeader(pInfo);
    if (g_scanStruct.sh.nScanMode == kModeGray) {
        // The effect widens grey results to three bytes a pixel.
        pInfo->biBitCount = 24;
        pInfo->biClrUsed = 0;
        pInfo->biSizeImage = static_cast<DWORD>((3 * pInfo->biWidth + 3) / 4 * 4 * pInfo->biHeight);
    }
    g_bEffectReady = true;
    return 1;
}

}  // namespace lumikit::service

using namespace lumikit::service;

extern "C" {

LUMIKIT_API int SS_PreviewScanInit(const ScanStruct* pStruct, BITMAPINFOHEADER* pInfo, long* pLineByte) {
    if (pStruct == nullptr || pInfo == nullptr || pLineByte == nullptr) return 0;
    ScanStruct local = *pStruct;
    SS_GetSafeScanStruct(&local);
    MakePreviewRecord(local);
    int topFirst = 1;
    if (!SS_ScanInit(&local, pInfo, pLineByte, &topFirst)) return 0;
    if (!DescribePreview(*pInfo)) {
        SS_ScanEnd();  // the scanner was started; a preview we cannot describe stops it
        g_nErrCode = kErrChain;
        return 0;
    }
    return 1;
}

LUMIKIT_API short SS_PreviewScan(unsigned char* pBuf, short nLine) { return SS_Scan(pBuf, nLine); }

LUMIKIT_API int SS_PreviewEffectInit(const ScanStruct* pStruct, BITMAPINFOHEADER* pInfo) {
    if (pStruct == nullptr || pInfo == nullptr) return 0;
    return PreviewEffectInitAt(*pStruct, pInfo, 0xFFFF);
}

LUMIKIT_API int SS_PreviewEffect(unsigned char* pBuf, short nLine) {
    if (pBuf == nullptr || nLine <= 0 || !EffectChainReady()) return 0;
    const long n = std::min<long>(nLine, g_dibPreview.GetHeight());
    ConvertToWorking(pBuf, n);
    CRotate::VFlip(pBuf, n, g_dibRaw.GetLineByte());  // the chain takes lines top first
    const long m = StageA(pBuf, n);
    if (m == 0) return 0;
    if (g_scanStruct.sh.nCalibCtrl == kCountHistograms)
        for (auto& filter : g_histoFilter) filter.HistoCount(pBuf, m);
    const long k = StageB(pBuf, m);
    if (k == 0) return 0;
    if (g_dibFinal.GetNBit() == 8) WidenGreyTo24(pBuf, k, g_dibFinal.GetWidth());
    return 1;
}

}  // extern "C"
