// The image analyses a scanning user interface asks for between a preview and the final
// scan: the document's area and skew on a preview, halftoning an image in memory, the
// curve of a set of tone adjustments, and the histograms the last preview effect counted.
#include <algorithm>
#include <cstring>

#include "lumikit/fillarea.h"
#include "lumikit/halftone.h"
#include "lumikit/tone.h"
#include "service/image_limits.h"
#include "service/service_state.h"

namespace lumikit::service {

namespace {

// The caller's header must describe an image we can walk; anything else is refused
// before a byte of the caller's buffer is touched.
bool UsableImage(const unsigned char* pImage, const BITMAPINFOHEADER* pInfo) {
    return pImage != nullptr && pInfo != nullptr && PlausibleImage(*pInfo);
}

bool ValidChannel(short nChannel) { return nChannel >= 0 && nChannel < 4; }

// The wand's threshold comes from the same setting as the scan's dark-edge removal, but
// unchanged: the preview is judged as it is, the scan's fill adds a safety margin.
constexpr int kAutoEdgeBlackDefault = 30;
constexpr short kWandStartLine = 0;
constexpr short kWandRunLimit = 5;

}  // namespace

}  // namespace lumikit::service

using namespace lumikit::service;

extern "C" {

LUMIKIT_API int SS_GetAutoArea(unsigned char* pImage, BITMAPINFOHEADER* pInfo, long* pLeft, long* pTop,
                               long* pRight, long* pBottom, double* pAngle, short nMargin) {
    if (!UsableImage(pImage, pInfo) || !pLeft || !pTop || !pRight || !pBottom || !pAngle) return 0;
    const auto threshold =
        static_cast<unsigned char>(ReadServiceSetting("AutoEdgeBlack", kAutoEdgeBlackDefault));
    CDib dib;
    if (!DescribeImage(dib, *pInfo)) return 0;
    CSkewWand wand;
    wand.Reset(&dib, kWandStartLine, kWandRunLimit, threshold);
    wand.FindEdge(pImage, pInfo->biHeight);
    wand.GetRect(pLeft, pTop, pRight, pBottom, nMargin);
    // One pixel more on each side, so that the document's own edge pixels are inside.
    *pLeft = std::max(*pLeft - 1, 0L);
    *pTop = std::max(*pTop - 1, 0L);
    *pRight = std::min<long>(*pRight + 1, pInfo->biWidth);
    *pBottom = std::min<long>(*pBottom + 1, pInfo->biHeight);
    *pAngle = wand.CalcSkewAngle();
    return 1;
}

LUMIKIT_API int SS_HTConvert(unsigned char* pImage, BITMAPINFOHEADER* pInfo, short nPattern) {
    if (!UsableImage(pImage, pInfo)) return 0;
    CDib source, destination;
    if (!DescribeImage(source, *pInfo)) return 0;
    CHalftone halftone;
    halftone.SetPattern(nPattern);
    halftone.Reset(&source, &destination);
    // The caller's header changes only when its lines really were converted: a depth the
    // halftone cannot take, or a pattern without a matrix, leaves the image as it was, and
    // a header describing it as 1- or 4-bit would make the caller misread every line.
    if (halftone.Convert(pImage, pInfo->biHeight) == 0) return 1;
    destination.GetInfoHeader(pInfo);
    return 1;
}

LUMIKIT_API int SS_GetToneTable(unsigned char* pTable, short nBrightness, short nContrast, short nHighlight,
                                short nGamma, short nShadow) {
    if (pTable == nullptr) return 0;
    CGammaFilter::CalcTable(pTable, 8, nBrightness, nContrast, nHighlight, nGamma, nShadow);
    return 1;
}

LUMIKIT_API int SS_GetHistoCount(double* pCount, short nChannel) {
    if (pCount == nullptr || !ValidChannel(nChannel)) return 0;
    g_histoFilter[nChannel].GetHistoTable(pCount);
    return 1;
}

LUMIKIT_API unsigned char SS_GetHistoAutoThreshold(short nChannel) {
    if (!ValidChannel(nChannel)) return 0;
    return g_histoFilter[nChannel].CalcAutoThreshold();
}

}  // extern "C"
