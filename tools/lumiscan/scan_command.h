// The tool's main work, run when no subcommand is given: list devices, show options,
// or scan one page or a batch.
#pragma once

#include "command.h"
#include "scan_options.h"

namespace lumiscan {

int RunScan(const ToolContext& context, const ScanOptions& options);

}  // namespace lumiscan
