// The document on the glass: a preview, the service's area finder, and the settings
// narrowed to what it found.
#pragma once

#include "lumikit/lumikit.h"

namespace lumiscan {

// Previews the whole glass and returns `settings` with the area of the document found
// on it. Throws a ToolError when the preview fails; with no document found the area
// stays as it was. `degrees`, when given, receives the document's skew (0 with none found).
ScanStruct FindDocument(const ScanStruct& settings, double* degrees = nullptr);

}  // namespace lumiscan
