// The seam between the job bookkeeping and the scanners: the daemon's own backends scan
// through lumikit's scanner interface, one per scanner; the tests of the bookkeeping put a
// stand-in here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scan_types.h"

namespace lumiscand {

// What kept a scan from happening, as far as the people at the scanner can act on it.
enum class ScanProblem {
    None,
    Settings,       // the shipped settings are missing or do not describe the scanner
    Absent,         // no scanner is connected, or it does not answer
    BusyElsewhere,  // another program holds the scanner
    Mechanics,      // the carriage or lamp failed
    Failed,         // the scan itself went wrong (transfer, encoder)
    Stopped,        // stopped on request
};

// A short stable name for the page and the logs: "settings", "absent", ...
const char* ScanProblemName(ScanProblem problem);

struct ScanError {
    ScanProblem problem = ScanProblem::None;
    std::string message;  // in words, for the client

    ScanError() = default;
    ScanError(ScanProblem p, std::string m) : problem(p), message(std::move(m)) {}
    // A message alone is a failed scan (empty: no error).
    ScanError(std::string m)
        : problem(m.empty() ? ScanProblem::None : ScanProblem::Failed), message(std::move(m)) {}
    ScanError(const char* m) : ScanError(std::string(m)) {}
    explicit operator bool() const { return problem != ScanProblem::None; }
};

class ScanObserver {
public:
    virtual ~ScanObserver() = default;
    // The scan has started and will deliver an image of this size.
    virtual void Started(const ImageSize& size) = 0;
    // `lines` of the image are done; false asks the scan to stop.
    virtual bool Progress(long lines) = 0;
};

class ScanBackend {
public:
    virtual ~ScanBackend() = default;
    // Connects to the scanner and describes it; what kept it from doing so otherwise.
    virtual ScanError ReadScannerInfo(ScannerInfo& info) = 0;
    // Scans the request into the open file `fd` in the request's document format.
    // No error on success, else what went wrong. A scan stopped by the observer ends the
    // scanner's scan and parks the carriage before returning.
    virtual ScanError Scan(const ScanRequest& request, const ScannerInfo& info, int fd,
                           ScanObserver& observer) = 0;
    // Asks a Scan in progress to stop as soon as it can (calibration included); from any
    // thread, never blocks. Scan then returns Stopped.
    virtual void Cancel() {}
};

// A scanner attached now, as the daemon names it.
struct ScannerEntry {
    std::string device;  // the interface's name: "virtual:pictaro0", "usb:1-4.2"
    std::string model;   // vendor and model: "Korvane Pictaro M470C"
};

// Where the scanners come from: the list of those attached now, and a backend for each.
class ScannerSource {
public:
    virtual ~ScannerSource() = default;
    // False when the scanners could not be listed (nothing is known then).
    virtual bool List(std::vector<ScannerEntry>& list) = 0;
    virtual std::shared_ptr<ScanBackend> Backend(const ScannerEntry& entry) = 0;
};

// One backend that is always there (no device name): a single scanner.
class FixedSource : public ScannerSource {
public:
    explicit FixedSource(ScanBackend& backend) : m_backend(&backend, [](ScanBackend*) {}) {}
    bool List(std::vector<ScannerEntry>& list) override {
        list = {ScannerEntry{}};
        return true;
    }
    std::shared_ptr<ScanBackend> Backend(const ScannerEntry&) override { return m_backend; }

private:
    std::shared_ptr<ScanBackend> m_backend;
};

}  // namespace lumiscand
