#include "scan_page.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "deskew.h"
#include "interrupt.h"
#include "progress.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

// Big enough that per-block costs vanish, small enough that memory stays flat.
constexpr long kBlockBytes = 1L << 20;

// Stops the scan however the page ends.
struct ScanGuard {
    ~ScanGuard() { SS_ScanEnd(); }
};

}  // namespace

// Adding 0.5 rounds to the nearest whole number: 11811 pixels per metre is 299.9994 dpi and gives
// 300, where plain truncation would give 299.
int DpiOf(long pelsPerMeter) { return static_cast<int>(pelsPerMeter * 0.0254 + 0.5); }

namespace {

// The set-up's phases as the engine timed them, and the machine's clock and pauses at the
// start of the scan.
void StartTiming(MachineTime* timing) {
    if (timing == nullptr) return;
    LK_LastScanSetUp(&timing->calibration, &timing->travel);
    timing->scan = LK_MachineSeconds();
    timing->pauses = LK_MachinePauses();
}

void EndTiming(MachineTime* timing) {
    if (timing == nullptr) return;
    timing->scan = LK_MachineSeconds() - timing->scan;
    const long pauses = LK_MachinePauses();
    timing->pauses = timing->pauses >= 0 && pauses >= 0 ? pauses - timing->pauses : -1;
}

}  // namespace

void ScanPage(const ScanStruct& settings, ImageWriter& writer, bool progress, double deskewDegrees,
              MachineTime* timing) {
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    int topFirst = 0;
    // The chip forgot its settings (a system suspend and resume): the next scan sets it
    // up afresh.
    constexpr int kErrPowerLost = 15;
    if (!SS_ScanInit(&settings, &info, &lineBytes, &topFirst)) {
        SS_ScanEnd();
        if (SH_GetErrCode() == kErrPowerLost)
            Fail(kExitTransfer,
                 "the scanner lost its settings while the scan was set up (the computer was suspended?). "
                 "Next: scan again; the scanner is set up afresh");
        Fail(kExitTransfer, "the scanner could not start the scan (error " + std::to_string(SS_GetErrCode()) +
                                "). Next: switch the scanner off and on, then try again");
    }
    ScanGuard guard;
    StartTiming(timing);
    const long height = info.biHeight;
    if (height <= 0 || lineBytes <= 0 || !topFirst)
        Fail(kExitTransfer,
             "the scanner described an image the tool cannot take. Next: try another resolution");
    // The page is turned back and cut free of the lid round it as its lines arrive.
    std::unique_ptr<Deskew> deskew;
    if (deskewDegrees != 0) {
        if (info.biBitCount != 24 && info.biBitCount != 8)
            Fail(kExitUsage, "--deskew works on colour and grey scans only. Next: use --mode Color or Gray");
        deskew = std::make_unique<Deskew>(
            info.biWidth, height, info.biBitCount / 8, lineBytes, deskewDegrees,
            [&writer](const unsigned char* lines, int count, long bytes) {
                return writer.WriteLines(lines, count, bytes);
            },
            true);
    }
    const long outWidth = deskew ? deskew->OutputWidth() : info.biWidth;
    const long outHeight = deskew ? deskew->OutputHeight() : height;
    const ImageFormatInfo page{static_cast<int>(outWidth), static_cast<int>(outHeight), info.biBitCount,
                               DpiOf(info.biXPelsPerMeter), DpiOf(info.biYPelsPerMeter)};
    if (!writer.NewPage(page))
        Fail(kExitOutput, "the output cannot take this image: " + writer.Error() + ". " +
                              NextForWriteError(writer.Error()));

    const long blockLines = std::clamp(kBlockBytes / lineBytes, 1L, std::min(height, 30000L));
    std::vector<unsigned char> block(static_cast<size_t>(blockLines * lineBytes));
    Progress bar(progress, height, "lumiscan");
    long done = 0;
    while (done < height) {
        const short want = static_cast<short>(std::min(blockLines, height - done));
        const short got = SS_Scan(block.data(), want);
        if (got <= 0) break;
        const bool written =
            deskew ? deskew->Push(block.data(), got) : writer.WriteLines(block.data(), got, lineBytes);
        if (!written)
            Fail(kExitOutput,
                 "writing the image failed: " + writer.Error() + ". " + NextForWriteError(writer.Error()));
        done += got;
        bar.Update(done);
        if (PendingSignal() != 0) {
            bar.End();
            StopIfInterrupted("after " + std::to_string(done) + " of " + std::to_string(height) + " lines");
        }
    }
    bar.End();
    EndTiming(timing);
    if (done < height && SH_GetErrCode() == kErrPowerLost)
        Fail(kExitTransfer, "the scanner lost its settings after " + std::to_string(done) + " of " +
                                std::to_string(height) +
                                " lines (the computer was suspended?). Next: scan again; the scanner is set "
                                "up afresh");
    if (done < height)
        Fail(kExitTransfer, "the transfer from the scanner failed after " + std::to_string(done) + " of " +
                                std::to_string(height) +
                                " lines. Next: check the USB cable and the scanner's power, then scan again");
}

}  // namespace lumiscan
