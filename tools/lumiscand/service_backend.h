// The daemon's scanner: the scan service of lumikit, with the scanner's port lock
// taken for each job and given back after it, and the command-line tool's encoders.
#pragma once

#include <mutex>

#include "scan_backend.h"

namespace lumiscand {

class ServiceBackend : public ScanBackend {
public:
    // portTimeoutMs: how long a job waits for another program to give the scanner up.
    explicit ServiceBackend(int portTimeoutMs = 5000) : m_portTimeoutMs(portTimeoutMs) {}
    ScanError ReadScannerInfo(ScannerInfo& info) override;
    ScanError Scan(const ScanRequest& request, const ScannerInfo& info, int fd,
                   ScanObserver& observer) override;

private:
    int m_portTimeoutMs;
    // The scanner's port is this process's too: a look at the scanner never takes it from
    // under a running scan, nor gives it back for it.
    std::mutex m_portMutex;
};

// The scanner description from its capability record (pure, for the tests).
struct ScannerCapsView {
    const char* modelKey;
    int opticalX, opticalY;
    int dpiMin, dpiMax;
    int windowLeft, windowTop, windowRight, windowBottom;  // optical pixels
};
ScannerInfo DescribeScanner(const ScannerCapsView& caps);

// The bytes of one image line without padding, as a client stores it.
long PackedLineBytes(int width, int bitsPerPixel);

}  // namespace lumiscand
