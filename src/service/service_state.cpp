// The scan service's process-wide state, set up when the library loads.
#include "service/service_state.h"

#include "engine/settings.h"
#include "imaging/rounding.h"
#include "lumikit/hwapi.h"
#include "platform/instance.h"
#include "platform/module_path.h"
#include "platform/state_dir.h"

namespace lumikit::service {

// Each per-channel filter knows its channel by its index from the start; the tone and
// histogram filters begin with identity tables and empty histograms, the gamma filters
// with all adjustments 0. Until the service connects and loads the model's correction,
// the RGB correction's output curve is all zeros: a pipeline that applied it by mistake
// would show black, not pass colours through as if corrected.
ServiceGlobals::ServiceGlobals() {
    rgbCorrect.Init();
    rgbCorrect.SetOutput(1.0, 0.0);
    for (short i = 0; i < 4; ++i) {
        toneFilter[i].SetChannel(i);
        gammaFilter[i].SetChannel(i);
        histoFilter[i].CToneFilter::SetChannel(i);
        histoFilter[i].SetChannel(i);
        previewGamma[i].SetChannel(i);
    }
}

ServiceGlobals& Globals() {
    static ServiceGlobals process;
    return platform::InstanceLocal(process);
}

namespace {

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
