#include "service_backend.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include "backends/backend_selection.h"
#include "encoders/image_writer.h"
#include "lumikit/lumikit.h"
#include "platform/lock_holder.h"
#include "platform/module_path.h"
#include "platform/named_lock.h"
#include "platform/syscalls.h"

namespace lumiscand {
namespace {

// Holds the scanner's port lock (and the connection it brings) for one scope.
class ScanPort {
public:
    explicit ScanPort(int timeoutMs) : m_token(SH_GetScanPort(timeoutMs)) {}
    ~ScanPort() {
        if (m_token) SH_ReleaseScanPort(m_token);
    }
    ScanPort(const ScanPort&) = delete;
    ScanPort& operator=(const ScanPort&) = delete;
    bool Held() const { return m_token != 0; }

private:
    int m_token;
};

lumiscan::ImageFormat WriterFormat(DocumentFormat format) {
    switch (format) {
        case DocumentFormat::Png: return lumiscan::ImageFormat::Png;
        case DocumentFormat::Jpeg: return lumiscan::ImageFormat::Jpeg;
        case DocumentFormat::Pdf: return lumiscan::ImageFormat::Pdf;
    }
    return lumiscan::ImageFormat::Png;
}

int ScanMode(ColorMode mode) {
    switch (mode) {
        case ColorMode::Rgb24: return 0;
        case ColorMode::Grayscale8: return 1;
        case ColorMode::BlackAndWhite1: return 2;
    }
    return 0;
}

// The hardware interface's port lock, and the reasons it keeps for a failed connection.
constexpr const char* kPortLockName = "SH_QzDrvr32";
constexpr int kErrNotHome = 7;
constexpr int kErrUnknownModel = 8;

// The program holding the port lock; empty when unknown.
std::string PortHolder() { return lumikit::platform::NamedLockHolder(kPortLockName); }

bool AnyScannerListed() {
    auto service = lumikit::backends::CreateDefaultDeviceService();
    std::vector<lumikit::transport::DeviceInfo> devices;
    return service && service->ListDevices(devices) && !devices.empty();
}

ScanError SettingsProblem() {
    const std::string library = lumikit::platform::DataFilePath("qzdrv.ini");
    if (library.empty() || !std::ifstream(library))
        return {ScanProblem::Settings, "The scanner's settings are missing: no " +
                                           (library.empty() ? std::string("settings folder") : library) +
                                           ". Install them, or set LUMIKIT_DATA_DIR to their folder."};
    return {ScanProblem::Settings,
            "The scanner's model is not in the settings (" + library + "), or its model file is unreadable."};
}

// Another program holds the scanner's port lock (this process's own use of it is
// excluded by the backend's mutex).
ScanError HeldElsewhere() {
    lumikit::platform::NamedLock probe(kPortLockName);
    if (probe.Lock(0)) return {};
    const std::string holder = PortHolder();
    return {ScanProblem::BusyElsewhere,
            "Another program is using the scanner" + (holder.empty() ? "" : ": " + holder) + "."};
}

ScanError NotHome() {
    return {ScanProblem::Mechanics,
            "The scanner's carriage did not reach its home position: check that the transport lock "
            "is open and nothing blocks the carriage, then switch the scanner off and on."};
}

// Why the scanner's port could not be had, in the terms a person can act on.
ScanError PortProblem() {
    const int code = SH_GetErrCode();
    if (code == kErrNotHome) return NotHome();
    if (code == kErrUnknownModel) return SettingsProblem();
    if (auto held = HeldElsewhere()) return held;
    if (!AnyScannerListed()) return {ScanProblem::Absent, "No scanner is connected."};
    if (!std::ifstream(lumikit::platform::DataFilePath("qzdrv.ini"))) return SettingsProblem();
    return {ScanProblem::Absent, "The scanner does not answer: check its cable and power."};
}

ScanError Unplugged() {
    return {ScanProblem::Absent,
            "The scanner was unplugged during the scan. Plug it in again and scan anew."};
}

// Asked of the library, which alone knows its scanner (the virtual one lives in it):
// after a failed scan, is the scanner still there?
bool StillThere() { return SH_IsScannerOn() != 0; }

ScanError StartProblem() {
    if (!StillThere()) return Unplugged();
    const int code = SS_GetErrCode();
    if (code == kErrNotHome) return NotHome();
    return {ScanProblem::Failed,
            "The scanner could not start the scan (error " + std::to_string(code) + ")."};
}

}  // namespace

long PackedLineBytes(int width, int bitsPerPixel) { return (long(width) * bitsPerPixel + 7) / 8; }

ScannerInfo DescribeScanner(const ScannerCapsView& caps) {
    ScannerInfo info;
    std::string key = caps.modelKey;
    info.makeAndModel = "Korvane " + (key.empty() ? std::string("scanner") : key);
    info.serialNumber = key;
    info.opticalXDpi = caps.opticalX > 0 ? caps.opticalX : 600;
    info.opticalYDpi = caps.opticalY > 0 ? caps.opticalY : info.opticalXDpi;
    const int lo = std::max(1, caps.dpiMin), hi = std::max(lo, caps.dpiMax);
    for (int dpi : {50, 75, 100, 150, 200, 300, 400, 600, 1200, 2400})
        if (dpi >= lo && dpi <= hi) info.resolutions.push_back(dpi);
    if (info.resolutions.empty()) info.resolutions.push_back(lo);
    const double o = info.opticalXDpi;
    info.maxWidth = int((caps.windowRight - caps.windowLeft) * 300.0 / o);
    info.maxHeight = int((caps.windowBottom - caps.windowTop) * 300.0 / o);
    info.originLeftIn = caps.windowLeft / o;
    info.originTopIn = caps.windowTop / o;
    return info;
}

ScanError ServiceBackend::ReadScannerInfo(ScannerInfo& info) {
    std::lock_guard one(m_portMutex);
    // Describing the scanner is no reason to wait for another program to finish.
    if (auto held = HeldElsewhere()) return held;
    ScanPort port(m_portTimeoutMs);
    if (!port.Held()) return PortProblem();
    const ScannerCaps* caps = SH_GetCaps();
    if (!caps) return {ScanProblem::Absent, "The scanner does not describe itself."};
    char key[sizeof caps->szModelKey + 1] = {};
    std::copy(std::begin(caps->szModelKey), std::end(caps->szModelKey), key);
    const ScannerCapsView view{key,
                               caps->nXResolutions[0],
                               caps->nYResolutions[0],
                               caps->nScanDPImin,
                               caps->nScanDPImax,
                               caps->nWindowLeft[0],
                               caps->nWindowTop[0],
                               caps->nWindowRight[0],
                               caps->nWindowBottom[0]};
    const std::string uuid = info.uuid;
    info = DescribeScanner(view);
    info.uuid = uuid;
    if (info.maxWidth <= 0 || info.maxHeight <= 0)
        return {ScanProblem::Settings, "The scanner's settings give it no scan area."};
    return {};
}

ScanError ServiceBackend::Scan(const ScanRequest& request, const ScannerInfo& info, int fd,
                               ScanObserver& observer) {
    std::lock_guard one(m_portMutex);
    ScanPort port(m_portTimeoutMs);
    if (!port.Held()) return PortProblem();
    if (!SS_ConnectScannerAuto())
        return {ScanProblem::Absent, "The scanner did not answer while connecting."};

    ScanStruct s{};
    short status = 0;
    SS_GetDefaultScanStruct(&status, &s);
    s.sh.nScanMode = static_cast<int16_t>(ScanMode(request.mode));
    s.sh.nResolution = static_cast<int16_t>(request.xResolution);
    // The area travels in single precision and its size in pixels is truncated: a hair
    // added to the far edges keeps 0.9 inch at 150 dpi from becoming 134.99 pixels, and
    // is far too small to add a pixel at any offered resolution.
    constexpr double kHair = 1e-4;
    s.sh.fLeft = float(info.originLeftIn + request.xOffset / 300.0);
    s.sh.fTop = float(info.originTopIn + request.yOffset / 300.0);
    s.sh.fRight = float(info.originLeftIn + (request.xOffset + request.width) / 300.0 + kHair);
    s.sh.fBottom = float(info.originTopIn + (request.yOffset + request.height) / 300.0 + kHair);
    s.bToFile = 0;  // top line first, red-green-blue: what the encoders take

    BITMAPINFOHEADER bih{};
    long lineBytes = 0;
    int topFirst = 0;
    if (!SS_ScanInit(&s, &bih, &lineBytes, &topFirst) || bih.biWidth <= 0 || bih.biHeight == 0 ||
        lineBytes <= 0) {
        SS_ScanEnd();
        return StartProblem();
    }
    const int width = int(bih.biWidth), height = int(bih.biHeight < 0 ? -bih.biHeight : bih.biHeight);
    observer.Started({width, height, PackedLineBytes(width, int(bih.biBitCount))});

    auto writer = lumiscan::CreateImageWriter(WriterFormat(request.format), fd);
    const lumiscan::ImageFormatInfo page{width, height, int(bih.biBitCount), request.xResolution,
                                         request.yResolution};
    std::string error;
    if (!writer || !writer->NewPage(page)) error = "The image encoder refused the page.";

    // About a megabyte per block, as the scan-to-file path reads.
    const long blockLines = std::clamp<long>((1L << 20) / lineBytes, 1, 30000);
    std::vector<unsigned char> block(size_t(blockLines * lineBytes));
    long done = 0;
    bool stopped = false;
    while (error.empty() && done < height) {
        const short want = short(std::min<long>(blockLines, height - done));
        const short got = SS_Scan(block.data(), want);
        if (got <= 0) {
            error = "The scanner stopped delivering lines after " + std::to_string(done) + " of " +
                    std::to_string(height) + ".";
            break;
        }
        const int lines = int(std::min<long>(got, height - done));
        if (!writer->WriteLines(block.data(), lines, lineBytes)) {
            error = "Writing the image failed: " + writer->Error();
            break;
        }
        done += lines;
        if (!observer.Progress(done)) {
            stopped = true;
            break;
        }
    }
    SS_ScanEnd();
    if (stopped || !error.empty()) {
        // A scan that ended early leaves the carriage out on the glass.
        SH_MotorMoveHome(0, 1);
        if (stopped) return {ScanProblem::Stopped, "The scan was stopped."};
        if (!StillThere()) return Unplugged();
        return error;
    }
    if (!writer->Finish()) return "Writing the image failed: " + writer->Error();
    return {};
}

}  // namespace lumiscand
