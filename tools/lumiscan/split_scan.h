// Photos cut out of one scan of the glass: a preview shows where they lie, the glass is
// scanned once (the part of it the photos cover) at the asked resolution into memory, and
// each photo is measured on that scan and cut out straight. The same serves one document
// for --deskew: the largest area found, straightened and cut to the page.
#pragma once

#include <optional>
#include <vector>

#include "image_writer.h"
#include "lumikit/lumikit.h"
#include "machine_time.h"
#include "photo_split.h"
#include "preview_pass.h"

namespace lumiscan {

struct CutPicture {
    Picture picture;
    int xDpi = 0, yDpi = 0;
};

// The areas found on the preview, in inches from the glass corner (the preview's own
// corner included); with `within`, only those whose middle lies in its area (the part of
// the glass the command line gave). Each area that is not one photo is named in a warning
// on stderr when `warn`.
std::vector<GlassArea> FindPhotosOnGlass(const GlassPreview& preview, bool warn = true,
                                         const ScanStruct* within = nullptr);

// The largest area on the preview (the document, for --deskew); nullopt when none.
std::optional<GlassArea> LargestPhoto(const GlassPreview& preview);

// `settings` with the area narrowed to the bounding box of `area`.
ScanStruct AreaSettings(const ScanStruct& settings, const GlassArea& area);

// The photos on the glass, straight and cut to their edges, in reading order; an area
// that cannot be told apart as one photo comes as it lies, with a warning naming it in
// millimetres; only those whose middle lies in the area of `settings`. With `oneDocument`,
// only the largest area on the whole glass. Empty when nothing lies on the
// glass. Throws a ToolError when a scan fails.
std::vector<CutPicture> ScanPhotos(const ScanStruct& settings, const GlassPreview& preview, bool oneDocument,
                                   bool progress, MachineTime* timing = nullptr);

// Writes the picture as a new page of `writer`; throws a ToolError when the output fails.
void WritePicture(ImageWriter& writer, const CutPicture& cut);

}  // namespace lumiscan
