// The scan service's process-wide state, set up when the library loads.
#include "service/service_state.h"

#include "engine/settings.h"
#include "imaging/rounding.h"
#include "lumikit/hwapi.h"
#include "platform/module_path.h"
#include "platform/state_dir.h"

namespace lumikit::service {

ScanStruct g_scanStruct{};
short g_nErrCode = kErrNone;
int g_bTopFirst = 1;
CDib g_dibRaw, g_dibWork, g_dibConv, g_dibRot, g_dibFinal;
CScaling g_scalingIn;
CPixelCalibrate g_pixelCalib;
CToneFilter g_toneFilter[4];
CGammaFilter g_gammaFilter[4];
CHistoFilter g_histoFilter[4];
CSpatialFilter g_spatialFilter;
CHalftone g_halftone;
CColorReduce g_lineArt;
CFillArea g_fillArea;
CRotate g_rotate;
CScaling g_scalingOut;

short g_nPreviewExp[4] = {};
CDib g_dibPreview, g_dibPreviewWork;
CColorReduce g_previewReduce;
CGammaFilter g_previewGamma[4];

namespace {

// Each per-channel filter knows its channel by its index from the start; the tone and
// histogram filters begin with identity tables and empty histograms, the gamma filters
// with all adjustments 0.
struct ChannelNumbers {
    ChannelNumbers() {
        for (short i = 0; i < 4; ++i) {
            g_toneFilter[i].SetChannel(i);
            g_gammaFilter[i].SetChannel(i);
            g_histoFilter[i].CToneFilter::SetChannel(i);
            g_histoFilter[i].SetChannel(i);
            g_previewGamma[i].SetChannel(i);
        }
    }
} g_channelNumbers;

using lumikit::imaging::PpmToDpi;

}  // namespace

int DescribeImage(CDib& dib, const BITMAPINFOHEADER& info) {
    return dib.NewPixelBmp(info.biBitCount, info.biHeight, info.biWidth, PpmToDpi(info.biXPelsPerMeter),
                           PpmToDpi(info.biYPelsPerMeter));
}

bool ConvertsGreyToOneBit(const ScanStruct& s) {
    if (s.sh.nScanMode == kModeHalftone) return true;
    if (s.sh.nScanMode != kModeLineArt) return false;
    const ScannerCaps* caps = SH_GetCaps();
    const int optical = caps ? caps->nXResolutions[0] : 0;
    return s.sh.nResolution > 2 * optical;
}

int ReadServiceSetting(const char* key, int def) {
    const char* section = SH_GetInitKey();
    if (section == nullptr || *section == '\0') return def;
    const char* ini = SH_GetInitFname();
    return engine::GetSettingInt(engine::kBaseRoot, section, key, def, ini ? ini : "");
}

void WriteServiceSetting(const char* key, int value) {
    const char* section = SH_GetInitKey();
    if (section == nullptr || *section == '\0') return;
    const char* ini = SH_GetInitFname();
    engine::WriteSettingInt(engine::kBaseRoot, section, key, value, ini ? ini : "");
}

std::string ServiceFilePath(const char* suffix) {
    const char* section = SH_GetInitKey();
    if (section == nullptr || *section == '\0') return {};
    // Shipped files are read where they are; the black reference is the system's own
    // and lives in the state folder.
    return platform::StateFilePath(platform::DataFilePath(std::string(section) + suffix));
}

}  // namespace lumikit::service
