// The daemon's XML: the documents it answers with and the scan settings it is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scan_types.h"

namespace lumiscand {

struct JobSummary {
    std::string uuid;
    long ageSeconds = 0;
    int imagesCompleted = 0, imagesToTransfer = 0;
    const char* state = "Pending";  // Pending, Processing, Completed, Canceled, Aborted
    const char* reason = "";        // a job state reason, or empty
};

std::string CapabilitiesXml(const ScannerInfo& info, const std::string& adminUri);
// state: "Idle", "Processing" or "Stopped". prefix: the scanner's eSCL root, which the job
// URIs lie below.
std::string StatusXml(const char* state, const std::vector<JobSummary>& jobs,
                      const std::string& prefix = "/eSCL");
std::string ImageInfoXml(const std::string& jobUuid, const ImageSize& size,
                         const std::string& prefix = "/eSCL");

// A scan settings body checked against the scanner. status is 200 when the request
// can be scanned, 400 for a body that is not a sensible request (bad XML, absurd
// region), 409 for a well-formed request this scanner cannot do; message says why.
struct SettingsResult {
    int status = 200;
    std::string message;
    ScanRequest request;
};
SettingsResult ParseScanSettings(std::string_view body, const ScannerInfo& info);

}  // namespace lumiscand
