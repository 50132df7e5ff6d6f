// lumiscan calibrate: runs the scan set-up, which is where this scanner calibrates
// (offsets and gains of its front end, black offsets and shading per pixel, and the
// software black reference where the model has one), and says where the results went.
#include <cstdio>
#include <string>

#include "command.h"
#include "platform/ini_file.h"
#include "platform/state_dir.h"
#include "scanner_session.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

// A strip across the glass, short and coarse: only its set-up matters, and the front
// end's offsets and gains it finds are those of every resolution.
constexpr float kStripInches = 0.1f;
constexpr int16_t kSetUpDpi = 75;

void RunCalibratingSetUp() {
    ScanStruct s{};
    short status = 0;
    SS_GetDefaultScanStruct(&status, &s);
    s.sh.nScanMode = 0;
    s.sh.nResolution = kSetUpDpi;
    s.sh.nCalibCtrl = 0;  // calibrate now, whether or not the scanner is warm
    s.sh.fBottom = s.sh.fTop + kStripInches;
    SS_GetSafeScanStruct(&s);
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    int topFirst = 0;
    const int ok = SS_ScanInit(&s, &info, &lineBytes, &topFirst);
    SS_ScanEnd();  // stops the scanner and parks the carriage
    if (!ok)
        Fail(kExitTransfer, "the calibration failed (error " + std::to_string(SS_GetErrCode()) +
                                "). Next: close the lid, switch the scanner off and on, and try again");
}

int Calibrate(const ToolContext& context) {
    ScannerSession session(context.deviceName);
    std::fprintf(stderr, "lumiscan: calibrating...\n");
    // The service's own request first: the software black reference, where the model has one.
    if (!SS_Calibrate(0))
        Fail(kExitTransfer,
             "the black calibration failed. Next: close the lid, switch the scanner off and on, and try "
             "again");
    RunCalibratingSetUp();
    const char* ini = SH_GetInitFname();
    const std::string stored = ini ? lumikit::platform::StateReadPath(ini) : std::string();
    if (stored.empty()) {
        std::printf("calibrated\n");
        return kExitOk;
    }
    auto value = [&](const char* key) {
        return lumikit::platform::IniGetInt(stored.c_str(), "Calibration", key, -1);
    };
    std::printf("calibrated: offsets %d %d %d, gains %d %d %d (red, green, blue), kept in %s\n",
                value("ROffset"), value("GOffset"), value("BOffset"), value("RGain"), value("GGain"),
                value("BGain"), stored.c_str());
    return kExitOk;
}

CommandRun AddCalibrateCommand(CLI::App& tool, const ToolContext& context) {
    tool.add_subcommand("calibrate", "calibrate the scanner and keep the results for the next scans");
    return [&context] { return Calibrate(context); };
}

}  // namespace

LUMISCAN_COMMAND(calibrate, AddCalibrateCommand);

}  // namespace lumiscan
