// One page through the scan service into an encoder, block by block.
#pragma once

#include <string>

#include "image_writer.h"
#include "lumikit/lumikit.h"
#include "machine_time.h"

namespace lumiscan {

// Resolution in dpi from a header's pixels per metre.
int DpiOf(long pelsPerMeter);

// Scans the page the record describes into a new page of `writer`. Throws a ToolError:
// kExitTransfer when the scanner stops delivering lines, kExitOutput when the writer fails.
// A non-zero `deskewDegrees` turns the page back by that skew on its way to the writer.
// `timing`, if given, receives the page's set-up, scan and pauses in machine time.
void ScanPage(const ScanStruct& settings, ImageWriter& writer, bool progress, double deskewDegrees = 0,
              MachineTime* timing = nullptr);

}  // namespace lumiscan
