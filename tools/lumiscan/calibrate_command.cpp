// lumiscan calibrate: the scan service's full calibration, whose results are stored
// for the next connection.
#include <cstdio>

#include "command.h"
#include "scanner_session.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

int Calibrate(const ToolContext& context) {
    ScannerSession session(context.deviceName);
    std::fprintf(stderr, "lumiscan: calibrating...\n");
    if (!SS_Calibrate(0))
        Fail(kExitTransfer,
             "the calibration failed. Next: close the lid, switch the scanner off and on, and try again");
    std::printf("calibrated; the results are stored for the next scans\n");
    return kExitOk;
}

CommandRun AddCalibrateCommand(CLI::App& tool, const ToolContext& context) {
    tool.add_subcommand("calibrate", "calibrate the scanner and store the results");
    return [&context] { return Calibrate(context); };
}

}  // namespace

LUMISCAN_COMMAND(calibrate, AddCalibrateCommand);

}  // namespace lumiscan
