#include "service_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "encoders/image_writer.h"
#include "photo_document.h"

namespace lumiscand {
namespace {

constexpr double kMmPerInch = 25.4;

lumiscan::ImageFormat WriterFormat(DocumentFormat format) {
    switch (format) {
        case DocumentFormat::Png: return lumiscan::ImageFormat::Png;
        case DocumentFormat::Jpeg: return lumiscan::ImageFormat::Jpeg;
        case DocumentFormat::Pdf:
        case DocumentFormat::Zip: return lumiscan::ImageFormat::Pdf;  // a zip only holds photos
    }
    return lumiscan::ImageFormat::Png;
}

const char* ModeName(ColorMode mode) {
    switch (mode) {
        case ColorMode::Rgb24: return "Color";
        case ColorMode::Grayscale8: return "Gray";
        case ColorMode::BlackAndWhite1: return "Lineart";
    }
    return "Color";
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// "the scanner is busy: the scanner virtual:pictaro0 is in use by lumiscan (pid 12)."
std::string Sentence(lk_status status, const char* detail) {
    std::string text = lk_strerror(status);
    if (detail && *detail) text += std::string(": ") + detail;
    if (!text.empty()) text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    return text + ".";
}

// What a failed call means to the people at the scanner. The interface has one status
// for every failure of the machine; a carriage that never gets home needs a person at
// the scanner, not a retry, and is told apart by its message.
ScanProblem ProblemOf(lk_status status, const std::string& message, bool opening) {
    switch (status) {
        case LK_E_NO_DEVICE:
        case LK_E_UNPLUGGED: return ScanProblem::Absent;
        case LK_E_BUSY: return ScanProblem::BusyElsewhere;
        case LK_E_SETTINGS:
        case LK_E_ACCESS: return ScanProblem::Settings;
        case LK_E_CANCELLED: return ScanProblem::Stopped;
        case LK_E_IO:
            if (message.find("home position") != std::string::npos) return ScanProblem::Mechanics;
            // A scanner that does not answer while connecting may be switched off.
            return opening ? ScanProblem::Absent : ScanProblem::Failed;
        default: return ScanProblem::Failed;
    }
}

// The option's constraint and value, by name.
bool Describe(lk_device* device, const std::string& wanted, std::string& constraint, std::string& value) {
    const size_t count = lk_option_count(device);
    for (size_t i = 0; i < count; ++i) {
        const char *name = nullptr, *type = nullptr, *range = nullptr, *current = nullptr;
        if (lk_option_describe(device, i, &name, &type, &range, &current) != LK_OK || wanted != name)
            continue;
        constraint = range;
        value = current;
        return true;
    }
    return false;
}

}  // namespace

bool ParseRange(const std::string& text, double& lo, double& hi) {
    const auto dots = text.find("..");
    if (dots == std::string::npos) return false;
    char* end = nullptr;
    const std::string low = text.substr(0, dots), high = text.substr(dots + 2);
    lo = std::strtod(low.c_str(), &end);
    if (low.empty() || *end) return false;
    hi = std::strtod(high.c_str(), &end);
    return !high.empty() && !*end && lo <= hi;
}

ScannerInfo DescribeScanner(const ScannerLimitsView& view) {
    ScannerInfo info;
    info.makeAndModel = view.makeAndModel.empty() ? "lumikit scanner" : view.makeAndModel;
    info.serialNumber = view.serial;
    info.opticalXDpi = info.opticalYDpi = view.opticalDpi > 0 ? view.opticalDpi : 600;
    // The scanner's own resolutions: a network client asks for what the glass sees, and
    // the interpolated ones above the optical resolution only make larger files.
    const int lo = std::max(1, view.minDpi), hi = std::max(lo, std::min(view.maxDpi, info.opticalXDpi));
    for (int dpi : {50, 75, 100, 150, 200, 300, 400, 600, 1200, 2400})
        if (dpi >= lo && dpi <= hi) info.resolutions.push_back(dpi);
    if (info.resolutions.empty()) info.resolutions.push_back(lo);
    info.glassWidthMm = view.glassWidthMm;
    info.glassHeightMm = view.glassHeightMm;
    // The millimetres are printed in a few digits: a hundredth of a unit absorbs that.
    info.maxWidth = int(std::floor(view.glassWidthMm * 300.0 / kMmPerInch + 0.01));
    info.maxHeight = int(std::floor(view.glassHeightMm * 300.0 / kMmPerInch + 0.01));
    return info;
}

std::vector<std::pair<std::string, std::string>> InterfaceOptions(const ScanRequest& request,
                                                                  const ScannerInfo& info) {
    // The size of an area in pixels is truncated: a hair added to its extent keeps 0.9
    // inch at 150 dpi from becoming 134.99 pixels, and is far too small to add a pixel
    // at any offered resolution. It never reaches beyond the glass.
    constexpr double kHair = 1e-4 * kMmPerInch;
    auto mm = [](int units) { return units * kMmPerInch / 300.0; };
    const double left = mm(request.xOffset), top = mm(request.yOffset);
    const double width = std::min(mm(request.width) + kHair, info.glassWidthMm - left);
    const double height = std::min(mm(request.height) + kHair, info.glassHeightMm - top);
    return {{"mode", ModeName(request.mode)},
            {"resolution", std::to_string(request.xResolution)},
            {"l", Number(left)},
            {"t", Number(top)},
            {"x", Number(width)},
            {"y", Number(height)}};
}

InterfaceBackend::InterfaceBackend(ScannerEntry entry) : m_entry(std::move(entry)) {
    lk_context_new(&m_context);
}

InterfaceBackend::~InterfaceBackend() { lk_context_free(m_context); }

ScanError InterfaceBackend::Failure(lk_status status, lk_device* device, bool opening) {
    const std::string detail = device ? lk_last_error(device) : lk_context_last_error(m_context);
    return {ProblemOf(status, detail, opening), Sentence(status, detail.c_str())};
}

// A scanner another program holds is not waited for: the job says who holds it at once,
// and the people at the scanner (or the client, trying again) decide.
ScanError InterfaceBackend::Open(lk_device*& device) {
    if (!m_context) return {ScanProblem::Failed, "Out of memory."};
    const lk_status s =
        lk_open(m_context, m_entry.device.empty() ? nullptr : m_entry.device.c_str(), &device);
    return s == LK_OK ? ScanError{} : Failure(s, nullptr, true);
}

ScanError InterfaceBackend::ReadScannerInfo(ScannerInfo& info) {
    std::lock_guard one(m_useMutex);
    lk_device* device = nullptr;
    // Describing the scanner is no reason to wait for another program to finish.
    if (auto error = Open(device)) return error;
    ScannerLimitsView view;
    view.makeAndModel = m_entry.model;
    view.serial = m_entry.device;
    std::string constraint, value;
    double lo = 0, hi = 0, unused = 0;
    if (Describe(device, "resolution", constraint, value) && ParseRange(constraint, lo, hi)) {
        view.minDpi = int(lo);
        view.maxDpi = int(hi);
        view.opticalDpi = std::atoi(value.c_str());  // the default is the optical resolution
    }
    if (Describe(device, "x", constraint, value)) ParseRange(constraint, unused, view.glassWidthMm);
    if (Describe(device, "y", constraint, value)) ParseRange(constraint, unused, view.glassHeightMm);
    lk_close(device);
    const std::string uuid = info.uuid;
    info = DescribeScanner(view);
    info.uuid = uuid;
    if (info.maxWidth <= 0 || info.maxHeight <= 0)
        return {ScanProblem::Settings, "The scanner's settings give it no scan area."};
    return {};
}

void InterfaceBackend::Cancel() {
    std::lock_guard lock(m_cancelMutex);
    m_cancelled = true;
    if (m_running) lk_cancel(m_running);
}

// A PDF's text layer as the request asks; a cancelled job stops the reading of the text.
lumiscan::PdfOptions InterfaceBackend::PdfOptionsOf(const ScanRequest& request) {
    lumiscan::PdfOptions pdf;
    pdf.ocrLanguages = request.ocrLanguages;
    pdf.ocrProgress = [this](int, int) {
        std::lock_guard lock(m_cancelMutex);
        return !m_cancelled;
    };
    return pdf;
}

// Reads the started scan to its end into the encoder. A stop asked by the observer
// cancels the scan; the read after it ends the scan and sends the carriage home.
ScanError InterfaceBackend::Read(lk_device* device, const lk_parameters& p, const ScanRequest& request,
                                 int fd, ScanObserver& observer) {
    observer.Started({p.width, p.height, p.bytes_per_line});
    auto writer = request.photos
                      ? CreatePhotoWriter(request.format == DocumentFormat::Zip, fd)
                      : lumiscan::CreateImageWriter(WriterFormat(request.format), fd, PdfOptionsOf(request));
    const lumiscan::ImageFormatInfo page{p.width, p.height, p.channels * p.bits_per_channel,
                                         request.xResolution, request.yResolution};
    if (!writer || !writer->NewPage(page)) return "The image encoder refused the page.";
    const size_t lineBytes = size_t(p.bytes_per_line);
    // About a megabyte per block, as the scan-to-file path reads.
    const size_t blockLines =
        std::clamp<size_t>((size_t(1) << 20) / std::max<size_t>(lineBytes, 1), 1, 30000);
    std::vector<unsigned char> block(blockLines * lineBytes);
    long done = 0;
    for (;;) {
        size_t lines = 0;
        const lk_status s = lk_read(device, block.data(), blockLines, &lines);
        if (s == LK_EOF) break;
        if (s != LK_OK) return Failure(s, device, false);
        if (!writer->WriteLines(block.data(), int(lines), long(lineBytes)))
            return "Writing the image failed: " + writer->Error();
        done += long(lines);
        if (!observer.Progress(done)) lk_cancel(device);
    }
    if (!writer->Finish()) return "Writing the image failed: " + writer->Error();
    return {};
}

ScanError InterfaceBackend::Scan(const ScanRequest& request, const ScannerInfo& info, int fd,
                                 ScanObserver& observer) {
    std::lock_guard one(m_useMutex);
    {
        std::lock_guard lock(m_cancelMutex);
        m_cancelled = false;
    }
    lk_device* device = nullptr;
    if (auto error = Open(device)) return error;
    ScanError error;
    for (const auto& [name, value] : InterfaceOptions(request, info))
        if (!error && lk_set_option(device, name.c_str(), value.c_str()) != LK_OK)
            error = {ScanProblem::Failed,
                     "The scanner cannot scan this request: " + std::string(lk_last_error(device))};
    lk_parameters p{};
    if (!error && lk_get_parameters(device, &p) != LK_OK) error = Failure(LK_E_INVALID, device, false);
    if (!error) {
        {
            std::lock_guard lock(m_cancelMutex);
            m_running = device;
        }
        const lk_status s = lk_start(device, nullptr, nullptr);
        {
            // lk_start begins with a clear flag: a cancel that came before it counts too.
            std::lock_guard lock(m_cancelMutex);
            if (m_cancelled) lk_cancel(device);
        }
        error = s == LK_OK ? Read(device, p, request, fd, observer) : Failure(s, device, false);
        std::lock_guard lock(m_cancelMutex);
        m_running = nullptr;
    }
    lk_close(device);  // ends a scan cut short: the carriage goes home
    if (error.problem == ScanProblem::Stopped) error.message = "The scan was stopped.";
    return error;
}

InterfaceSource::InterfaceSource() { lk_context_new(&m_context); }

InterfaceSource::~InterfaceSource() { lk_context_free(m_context); }

bool InterfaceSource::List(std::vector<ScannerEntry>& list) {
    std::lock_guard lock(m_mutex);
    list.clear();
    const lk_device_info* devices = nullptr;
    size_t count = 0;
    if (!m_context || lk_list_devices(m_context, &devices, &count) != LK_OK) return false;
    for (size_t i = 0; i < count; ++i)
        list.push_back({devices[i].name, std::string(devices[i].vendor) + " " + devices[i].model});
    return true;
}

std::shared_ptr<ScanBackend> InterfaceSource::Backend(const ScannerEntry& entry) {
    return std::make_shared<InterfaceBackend>(entry);
}

}  // namespace lumiscand
