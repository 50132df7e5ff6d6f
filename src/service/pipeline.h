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

// The hardware request whose chain makes the whole image the record asks for (its area
// at the requested resolution, to the nearest pixel and line), found by dry runs that
// widen `req` a little when the chain makes less; the chain is left built for it and
// `info`, `lineBytes` describe its raw image. 1: the whole image; 0: less (the far end
// of the bed), -1: the hardware refuses, -2: the chain cannot be built.
int FitRequest(const ScanStruct& s, SHScanParam& req, BITMAPINFOHEADER& info, int& lineBytes);
// The size of the image handed out for `s` with the chain as built, and its header.
void TargetFor(const ScanStruct& s);
void TargetHeader(BITMAPINFOHEADER* pInfo, long* pLineByte);

// True between a successful SS_ScanInit and SS_ScanEnd: the chain's objects belong to
// the running scan, and nothing else may set them up again.
bool ScanRunning();

}  // namespace lumikit::service
