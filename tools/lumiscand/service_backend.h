// The daemon's scanners: each one driven through lumikit's scanner interface (a handle
// opened for each job and closed after it, so other programs can use the scanner between
// jobs), with the command-line tool's encoders; and the list of the scanners attached.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "encoders/image_writer.h"
#include "lumikit/scanner.h"
#include "scan_backend.h"

namespace lumiscand {

class InterfaceBackend : public ScanBackend {
public:
    explicit InterfaceBackend(ScannerEntry entry);
    ~InterfaceBackend() override;
    ScanError ReadScannerInfo(ScannerInfo& info) override;
    ScanError Scan(const ScanRequest& request, const ScannerInfo& info, int fd,
                   ScanObserver& observer) override;
    void Cancel() override;

private:
    ScanError Open(lk_device*& device);
    ScanError Failure(lk_status status, lk_device* device, bool opening);
    ScanError Read(lk_device* device, const lk_parameters& p, const ScanRequest& request, int fd,
                   ScanObserver& observer);
    lumiscan::PdfOptions PdfOptionsOf(const ScanRequest& request);

    ScannerEntry m_entry;
    lk_context* m_context = nullptr;
    // One use of the scanner at a time: a look at it never opens it under a running scan.
    std::mutex m_useMutex;
    std::mutex m_cancelMutex;        // guards the two below
    lk_device* m_running = nullptr;  // the handle of the scan in progress
    bool m_cancelled = false;
};

// The scanners lumikit finds (every backend it is set to: USB, the virtual ones).
class InterfaceSource : public ScannerSource {
public:
    InterfaceSource();
    ~InterfaceSource() override;
    bool List(std::vector<ScannerEntry>& list) override;
    std::shared_ptr<ScanBackend> Backend(const ScannerEntry& entry) override;

private:
    std::mutex m_mutex;
    lk_context* m_context = nullptr;
};

// What the scanner interface says of a scanner's options, as eSCL describes a scanner
// (pure, for the tests).
struct ScannerLimitsView {
    std::string makeAndModel, serial;
    int opticalDpi = 0, minDpi = 0, maxDpi = 0;
    double glassWidthMm = 0, glassHeightMm = 0;
};
ScannerInfo DescribeScanner(const ScannerLimitsView& view);

// A "lo..hi" constraint; false when it is not one.
bool ParseRange(const std::string& text, double& lo, double& hi);

// The options of a request, by the scanner interface's names and values (lengths in
// millimetres), in the order they are set.
std::vector<std::pair<std::string, std::string>> InterfaceOptions(const ScanRequest& request,
                                                                  const ScannerInfo& info);

}  // namespace lumiscand
