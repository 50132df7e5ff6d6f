// The document on the glass: the service's area finder on a preview, and the settings
// narrowed to what it found.
#pragma once

#include "lumikit/lumikit.h"
#include "preview_pass.h"

namespace lumiscan {

// Returns `settings` with the area of the document found on the preview. With no
// document found, or when the lid round it is too light to tell the page's edges from
// it, a warning says so and the area stays as it was. `degrees`, when given, receives
// the document's skew (0 when none was found for sure).
ScanStruct FindDocument(const ScanStruct& settings, const GlassPreview& preview, double* degrees = nullptr);

}  // namespace lumiscan
