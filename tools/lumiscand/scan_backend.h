// The seam between the job bookkeeping and the scanner: the daemon's own backend scans
// through the scan service; the tests of the bookkeeping put a stand-in here.
#pragma once

#include <string>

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
};

}  // namespace lumiscand
