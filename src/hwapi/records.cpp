// The capability record and the scan-parameter record as the hardware interface hands
// them to applications: the built-in default record, the defaults and repair of a
// scan request, and the image a request describes.
#include <cmath>
#include <cstring>
#include <new>

#include "engine/lm9831.h"
#include "engine/scan_param.h"
#include "hwapi/device_manager.h"
#include "lumikit/dib.h"
#include "lumikit/hwapi.h"

namespace {

using lumikit::hwapi::DeviceManager;

// What the interface reports while no scanner is connected.
void FillDefaultCaps(ScannerCaps& caps) {
    // Fields not set below stay 0, nDefAttachment among them, so default parameters built from
    // this record use window 0.
    std::memset(&caps, 0, sizeof(caps));
    caps.bStatus = 161;
    caps.nReserved168 = 8;
    caps.nXResolutions[0] = 300;
    caps.nYResolutions[0] = 300;
    caps.nYResolutions[1] = 150;
    caps.nPreviewDPI[0] = 50;
    caps.nPreviewDPI[1] = 50;
    caps.nScanDPImax = 2400;
    caps.nScanDPImin = 50;
    caps.nScanDPIinc = 1;
    caps.bReserved230 = 4;
    caps.nReserved231 = 1;
    caps.nExposure[0] = 10;
    caps.nExposure[1] = 130;
    caps.nExposure[2] = 140;
    caps.nExposure[3] = 100;
    caps.nRedTarget = 255;
    caps.nGreenTarget = 255;
    caps.nBlueTarget = 255;
    caps.nReserved291 = 150;
    caps.nReserved293 = 120;
    caps.nReserved295 = 3;
    // Window edges are counted in pixels at nXResolutions[0], here 300, so 2550 and 3508 stand for
    // 8.5 by about 11.69 inches. Changing that resolution alone would change the default scan
    // area.
    caps.nWindowRight[0] = 2550;
    caps.nWindowBottom[0] = 3508;
    caps.nReserved339 = 888;
    caps.nReserved341 = -1;
    caps.nRamSize = 131072;
    caps.lReserved355 = 1;
    caps.bTrueGray = 1;
    caps.lReserved363 = 1;
}

// Scan window of an attachment in inches at resolution r; an attachment outside the
// record's five windows has none.
struct Window {
    double left = 0, top = 0, right = 0, bottom = 0;
};
Window WindowOf(const ScannerCaps& caps, int attachment, double r) {
    Window w;
    // Written as !(r > 0), the test turns away a divisor that is not a number as well as zero.
    if (attachment < 0 || attachment > 4 || !(r > 0)) return w;
    w.left = caps.nWindowLeft[attachment] / r;
    w.top = caps.nWindowTop[attachment] / r;
    w.right = caps.nWindowRight[attachment] / r;
    w.bottom = caps.nWindowBottom[attachment] / r;
    return w;
}

// Sets field by field without clearing the record, so whatever is not named here keeps its old
// content. SH_GetDefaultScanParam fills the caller's record this way, SH_GetSafeScanParam a local
// one to draw replacements from.
void FillDefaultParam(const ScannerCaps& caps, SHScanParam& rec) {
    const int16_t r = caps.nXResolutions[0];
    const int16_t a = caps.nDefAttachment;
    rec.bWordAlign = 1;
    rec.bLampOn = 1;
    rec.bMotorOn = 1;
    rec.nSpare = 0;
    rec.nScanMode = 0;
    rec.nResolution = r;
    std::memcpy(rec.nExposure, caps.nExposure, sizeof(rec.nExposure));
    rec.nAttachment = a;
    rec.nImgChannel = caps.bTrueGray != 0 ? 0 : 2;
    rec.nThreshold = 128;
    rec.nCalibCtrl = 0;
    // The area is computed in single precision, as applications have always seen it.
    float left = 0, top = 0, right = 0, bottom = 0;
    // Guards the index into the window arrays and the division; when it fails, the area stays all
    // zero.
    if (a >= 0 && a <= 4 && r > 0) {
        left = static_cast<float>(caps.nWindowLeft[a]) / r;
        top = static_cast<float>(caps.nWindowTop[a]) / r;
        right = static_cast<float>(caps.nWindowRight[a]) / r;
        bottom = static_cast<float>(caps.nWindowBottom[a]) / r;
    }
    rec.fLeft = left;
    rec.fTop = top;
    rec.fRight = right;
    rec.fBottom = bottom;
}

// Bytes of a line of the image a header describes, rounded up to 4 when asked.
int LineBytes(const BITMAPINFOHEADER& h, bool aligned) {
    const uint32_t width = h.biWidth > 0 ? static_cast<uint32_t>(h.biWidth) : 0;
    const uint32_t bytes = lumikit::engine::UnpaddedLineBytes(h.biBitCount, width);
    return static_cast<int>(aligned ? lumikit::engine::AlignedLineBytes(bytes) : bytes);
}

}  // namespace

extern "C" {

// The library keeps ownership of the record, so callers must not free it. The first call made
// while connected deletes the default record, so a pointer obtained before connecting has to be
// fetched again.
LUMIKIT_API ScannerCaps* SH_GetCaps(void) {
    auto& manager = DeviceManager();
    if (manager.Connected()) {
        manager.m_pDefaultCaps.reset();
        return &manager.Device()->Caps();
    }
    if (!manager.m_pDefaultCaps) {
        // Made once and then reused, so changes written through the returned pointer show up in
        // later calls until the record is deleted. The nothrow form turns lack of memory into a
        // null answer.
        manager.m_pDefaultCaps.reset(new (std::nothrow) ScannerCaps);
        if (!manager.m_pDefaultCaps) return nullptr;
        FillDefaultCaps(*manager.m_pDefaultCaps);
    }
    return manager.m_pDefaultCaps.get();
}

LUMIKIT_API int SH_GetScannerCaps(ScannerCaps* pCaps) {
    const ScannerCaps* caps = SH_GetCaps();
    if (caps == nullptr || pCaps == nullptr) return 0;
    std::memcpy(pCaps, caps, sizeof(ScannerCaps));
    return 1;
}

LUMIKIT_API int SH_GetDefaultScanParam(short* pStatus, SHScanParam* pParam) {
    // Cleared before the checks, so the status reads 0 even when the call fails.
    if (pStatus != nullptr) *pStatus = 0;
    const ScannerCaps* caps = SH_GetCaps();
    if (caps == nullptr || pParam == nullptr) return 0;
    FillDefaultParam(*caps, *pParam);
    return 1;
}

LUMIKIT_API int SH_GetSafeScanParam(SHScanParam* pParam) {
    auto& manager = DeviceManager();
    if (!manager.Connected() || pParam == nullptr) return 0;
    const ScannerCaps& caps = manager.Device()->Caps();
    SHScanParam d;
    FillDefaultParam(caps, d);

    SHScanParam& rec = *pParam;
    // Repaired before the window is looked up, since WindowOf picks the edges by this attachment.
    if (rec.nAttachment < 0 || rec.nAttachment > 4) rec.nAttachment = d.nAttachment;
    if (rec.nImgChannel < 0 || rec.nImgChannel > 3) rec.nImgChannel = d.nImgChannel;
    if (rec.nImgChannel == 0 && caps.bTrueGray == 0) rec.nImgChannel = 2;

    const double o = caps.nXResolutions[0];
    const Window w = WindowOf(caps, rec.nAttachment, o);
    // A negative top may reach above the window as far as this limit: with nYOrigin 30 at 300 dpi
    // it is 0.1 - 0.2 = -0.1, so a request of -0.5 becomes -0.1.
    const double minTop = o > 0 ? caps.nYOrigin / o - 0.2 : -0.2;
    // fmax/fmin: a coordinate that is not a number gives way to the window's edge.
    const double left = std::fmax(rec.fLeft, w.left);
    const double top = rec.fTop < 0 ? std::fmax(rec.fTop, minTop) : std::fmax(rec.fTop, w.top);
    const double right = std::fmin(rec.fRight, w.right);
    const double bottom = std::fmin(rec.fBottom, w.bottom);
    // Right and bottom are limited first and win: a request from 9 to 20 inches in a window ending
    // at 8.5 gives left = right = 8.5, an empty area instead of a reversed one.
    rec.fLeft = static_cast<float>(std::fmin(left, right));
    rec.fTop = static_cast<float>(std::fmin(top, bottom));
    rec.fRight = static_cast<float>(right);
    rec.fBottom = static_cast<float>(bottom);
    return 1;
}

LUMIKIT_API int SH_CalcScanInfo(SHScanParam* pParam, BITMAPINFOHEADER* pInfo, int* pLineBytes) {
    auto& manager = DeviceManager();
    if (!manager.Connected() || pParam == nullptr) return 0;
    CDib image;
    if (!manager.Device()->CalcScanInfo(pParam, &image, 0)) return 0;
    BITMAPINFOHEADER header{};
    image.GetInfoHeader(&header);
    if (pInfo != nullptr) *pInfo = header;
    // Padded whatever bWordAlign says, unlike in SH_ScanInit: a 2550-byte line is reported as 2552
    // here even if the request asks for unpadded lines.
    if (pLineBytes != nullptr) *pLineBytes = LineBytes(header, true);
    return 1;
}

LUMIKIT_API int SH_ScanInit(SHScanParam* pParam, BITMAPINFOHEADER* pInfo, int* pLineBytes, int* pStarted) {
    auto& manager = DeviceManager();
    if (!manager.Connected() || pParam == nullptr) return 0;
    CDib image;
    int started = 0;
    // The outputs are written after this succeeds, so on a 0 return the caller's variables hold
    // their old values.
    if (!manager.Device()->ScanInit(pParam, &image, &started)) return 0;
    if (pStarted != nullptr) *pStarted = started;
    BITMAPINFOHEADER header{};
    image.GetInfoHeader(&header);
    if (pInfo != nullptr) *pInfo = header;
    if (pLineBytes != nullptr) *pLineBytes = LineBytes(header, pParam->bWordAlign != 0);
    return 1;
}

}  // extern "C"
