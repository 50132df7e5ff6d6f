// The service's connection: the hardware connection, then what the service needs for
// this model - the preview exposure, the RGB correction and the black reference of the
// per-pixel calibration (or a calibration when that reference cannot be used).
#include <string>

#include "lumikit/hwapi.h"
#include "lumikit/service.h"
#include "platform/message_sink.h"
#include "platform/syscalls.h"
#include "service/service_state.h"

namespace lumikit::service {

namespace {

void LoadRgbCorrection() {
    const std::string path = ServiceFilePath(".dat");
    // Without a usable file the tables loaded before (or the neutral ones) stay; a file
    // that is there but does not read is the user's to know about.
    struct stat st {};
    if (!path.empty() && !g_rgbCorrect.ReadFile(path.c_str()) && platform::sys::Stat(path.c_str(), &st) == 0)
        platform::ShowMessage("the colour correction file " + path +
                              " cannot be read (it needs 3 x 256 table entries and 9 matrix numbers); the "
                              "colours are not corrected. Next: reinstall the file");
    g_rgbCorrect.SetOutput(ReadServiceSetting("Gamma", 1000) * 0.001,
                           ReadServiceSetting("HLight", 1000) * 0.001);
}

// A calibration that failed leaves the scans without a black reference (or with the
// chip half set up): the connection fails with its reason rather than scan wrong. One
// that measured the reference and only could not store it for the next connection has
// given this one all it needs: the connection goes on, and says so in the log.
bool CalibrateForConnection() {
    if (SS_Calibrate(0) != 0) return true;
    if (!BlackReferenceUnstored()) return false;
    SH_WriteLogFile(
        "SS_ConnectScanner(): the black reference could not be stored; the connection goes on with the "
        "black reference just measured");
    return true;
}

bool LoadBlackReference() {
    const std::string path = ServiceFilePath("Bw.bmp");
    CFile file;
    if (!path.empty() && file.Open(path.c_str(), CFile::modeRead)) {
        g_pixelCalib.Read(file);
        return true;
    }
    return CalibrateForConnection();
}

// `hot`: the lamp had been set up before this connection and still is.
bool LoadServiceData(bool hot) {
    const char* section = SH_GetInitKey();
    if (section == nullptr || *section == '\0') return false;
    const short exposure = static_cast<short>(SH_GetPreviewExp());
    for (short& e : g_nPreviewExp) e = exposure;
    if (ServiceFilePath("").empty()) return true;
    if (SH_CanScanner(SH_CAN_RGB_CORRECT)) LoadRgbCorrection();
    if (!hot) return CalibrateForConnection();
    if (SH_CanScanner(SH_CAN_SW_CALIB_BLACK)) return LoadBlackReference();
    return true;
}

}  // namespace

}  // namespace lumikit::service

using namespace lumikit::service;

extern "C" {

// Whether the scanner is hot is asked before the hardware connection as well: the
// connection itself sets the illumination up, so asking only afterwards would take every
// cold start for a warm one, and a cold scanner would never be calibrated nor have its
// lamp run in.
LUMIKIT_API int SS_ConnectScannerAuto(void) {
    const bool wasHot = SH_IsScannerHot() != 0;
    if (!SH_ConnectScannerAuto()) return 0;
    const bool hot = wasHot && SH_IsScannerHot() != 0;
    if (!LoadServiceData(hot)) return 0;
    return hot ? 1 : SH_MotorAutoLER();
}

LUMIKIT_API int SS_ConnectScanner2(int nMode, int nBase, int bAutoLER) {
    const bool wasHot = SH_IsScannerHot() != 0;
    if (!SH_ConnectScanner2(nMode, nBase, 0)) return 0;
    const bool hot = wasHot && SH_IsScannerHot() != 0;
    if (!LoadServiceData(hot)) return 0;
    return (!hot && bAutoLER != 0) ? SH_MotorAutoLER() : 1;
}

LUMIKIT_API int SS_ConnectScanner(int nMode, int bAutoLER) { return SS_ConnectScanner2(nMode, 0, bAutoLER); }

}  // extern "C"
