// The scan settings record: its defaults, its repair, the dry run that reports the image
// a scan would deliver, and the service's error code.
#include <algorithm>
#include <cstring>

#include "lumikit/hwapi.h"
#include "lumikit/service.h"
#include "service/pipeline.h"
#include "service/service_state.h"

using namespace lumikit::service;

extern "C" {

LUMIKIT_API int SS_GetDefaultScanStruct(short* pValue, ScanStruct* pStruct) {
    if (pStruct == nullptr) {
        if (pValue != nullptr) *pValue = 0;
        return 1;
    }
    // Without a capability record the hardware part stays as the caller left it; the
    // service part is ours to fill either way.
    SH_GetDefaultScanParam(pValue, &pStruct->sh);
    SHScanParam sh = pStruct->sh;
    std::memset(pStruct, 0, sizeof(*pStruct));
    pStruct->sh = sh;
    pStruct->bPixelCalib = 1;
    pStruct->bNoRGBCorrect = 1;
    pStruct->pHTUserPattern = nullptr;
    return 1;
}

LUMIKIT_API int SS_GetSafeScanStruct(ScanStruct* pStruct) {
    if (pStruct == nullptr) return 1;
    SH_GetSafeScanParam(&pStruct->sh);
    pStruct->bHistoEqualize = 0;
    // Transparency film in the A5 holder is scanned as a negative.
    if (pStruct->sh.nAttachment == 3) pStruct->bInvert = 1;
    return 1;
}

LUMIKIT_API int SS_CalcScanInfo(const ScanStruct* pStruct, BITMAPINFOHEADER* pInfo, long* pLineByte) {
    BITMAPINFOHEADER info{};
    // A refusal zeroes the size in the outputs; a chain that cannot be built leaves
    // them describing the raw image.
    auto fail = [&](short code, bool zero) {
        if (zero) {
            info.biWidth = info.biHeight = 0;
            if (pLineByte != nullptr) *pLineByte = 0;
        }
        if (pInfo != nullptr) *pInfo = info;
        g_nErrCode = code;
        return 0;
    };
    if (pStruct == nullptr) return fail(kErrChain, true);
    g_scanStruct = *pStruct;
    SS_GetSafeScanStruct(&g_scanStruct);
    // The repair clears equalisation for the caller's record; a scan asked to equalise
    // does so, from the histograms the last counting preview effect left.
    g_scanStruct.bHistoEqualize = pStruct->bHistoEqualize;
    if (!RecordServable(g_scanStruct)) return fail(kErrChain, true);
    // The same hardware request as the scan itself (grey for halftone and for line art
    // above twice the optical resolution, the DeScreen resolution): the dry run must
    // report the image the scan will deliver.
    SHScanParam req = HardwareRequest(g_scanStruct);

    // An attachment the scanner does not list becomes the default one in the current
    // settings; the hardware request keeps what it was given.
    const ScannerCaps* caps = SH_GetCaps();
    if (caps != nullptr && g_scanStruct.sh.nAttachment != caps->nDefAttachment) {
        int16_t list[32] = {};
        const int n = std::min(SH_GetAttachment(list), 31);
        bool listed = false;
        for (int i = 1; i <= n && list[i] != 0 && !listed; ++i)
            listed = list[i] == g_scanStruct.sh.nAttachment;
        if (!listed) g_scanStruct.sh.nAttachment = caps->nDefAttachment;
    }

    int lineBytes = 0;
    const int fit = FitRequest(g_scanStruct, req, info, lineBytes);
    if (fit == -1) return fail(kErrHardware, true);
    if (pLineByte != nullptr) *pLineByte = lineBytes;
    if (fit == -2) return fail(kErrChain, false);
    TargetFor(g_scanStruct);
    TargetHeader(pInfo, pLineByte);
    return 1;
}

LUMIKIT_API short SS_GetErrCode(void) { return g_nErrCode; }

}  // extern "C"
