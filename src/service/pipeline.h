// Rules of the scan pipeline that the dry run shares with the scan, so that both report
// the same image for the same record.
#pragma once

#include "lumikit/service.h"

namespace lumikit::service {

// The highest resolution the service makes, as a multiple of the optical resolution:
// the scanner steps its motor at most four times as finely as its sensor resolves.
inline constexpr int kMaxResolutionFactor = 4;

// The hardware request for a (repaired) record: grey lines for halftone and for line art
// above twice the optical resolution, 300 or 600 dpi for DeScreen, whole 4-byte lines.
SHScanParam HardwareRequest(const ScanStruct& s);

// False for a record the chain cannot serve: an unknown mode or filter, a resolution of
// 0 or beyond the scanner's reach, a user halftone pattern without data or of a side
// outside 1 ... 8.
bool RecordServable(const ScanStruct& s);

// True between a successful SS_ScanInit and SS_ScanEnd: the chain's objects belong to
// the running scan, and nothing else may set them up again.
bool ScanRunning();

}  // namespace lumikit::service
