// -L and -A through the scanner interface (lumikit/scanner.h), as any application
// would list the scanners and describe a scanner's options.
#pragma once

#include <string>

#include "scan_options.h"

namespace lumiscan {

// The scanners found, one line each; exit code.
int ListDevices();

// Every option of the scanner `device` (empty: the first) with its constraint and the
// value the command line gives it, then the tool's own options; exit code.
int ShowAllOptions(const std::string& device, const ScanOptions& options);

}  // namespace lumiscan
