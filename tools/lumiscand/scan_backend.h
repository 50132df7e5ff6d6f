// The seam between the job bookkeeping and the scanner: the daemon's own backend scans
// through the scan service; the tests of the bookkeeping put a stand-in here.
#pragma once

#include <string>

#include "scan_types.h"

namespace lumiscand {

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
    // Connects to the scanner and describes it. False with a message when none answers.
    virtual bool ReadScannerInfo(ScannerInfo& info, std::string& error) = 0;
    // Scans the request into the open file `fd` in the request's document format.
    // Empty on success, else what went wrong in words. A scan stopped by the observer
    // ends the scanner's scan and parks the carriage before returning.
    virtual std::string Scan(const ScanRequest& request, const ScannerInfo& info, int fd,
                             ScanObserver& observer) = 0;
};

}  // namespace lumiscand
