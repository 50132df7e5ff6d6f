#include "service_backend.h"

#include <algorithm>
#include <vector>

#include "encoders/image_writer.h"
#include "lumikit/lumikit.h"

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

constexpr const char* kNoPort = "The scanner does not answer, or another program is using it.";

}  // namespace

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

bool ServiceBackend::ReadScannerInfo(ScannerInfo& info, std::string& error) {
    ScanPort port(m_portTimeoutMs);
    const ScannerCaps* caps = port.Held() ? SH_GetCaps() : nullptr;
    if (!caps) {
        error = kNoPort;
        return false;
    }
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
    if (info.maxWidth <= 0 || info.maxHeight <= 0) {
        error = "The scanner reports no scan area.";
        return false;
    }
    return true;
}

std::string ServiceBackend::Scan(const ScanRequest& request, const ScannerInfo& info, int fd,
                                 ScanObserver& observer) {
    ScanPort port(m_portTimeoutMs);
    if (!port.Held() || !SS_ConnectScannerAuto()) return kNoPort;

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
        return "The scanner could not start the scan (error " + std::to_string(SS_GetErrCode()) + ").";
    }
    const int width = int(bih.biWidth), height = int(bih.biHeight < 0 ? -bih.biHeight : bih.biHeight);
    observer.Started({width, height, lineBytes});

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
        return stopped ? "The scan was stopped." : error;
    }
    if (!writer->Finish()) return "Writing the image failed: " + writer->Error();
    return {};
}

}  // namespace lumiscand
