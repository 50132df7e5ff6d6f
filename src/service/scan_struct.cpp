// The scan settings record: its defaults, its repair, the dry run that reports the image
// a scan would deliver, and the service's error code.
#include <cstring>

#include "lumikit/hwapi.h"
#include "lumikit/service.h"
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

LUMIKIT_API short SS_GetErrCode(void) { return g_nErrCode; }

}  // extern "C"
