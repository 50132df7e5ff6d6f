// The photos on a scan of the glass as one document for the browser page: a PDF of one
// page a photo, or a zip of one PNG a photo. Each photo is found on the scan, turned
// straight and cut to its edges; what cannot be told apart as one photo comes as it lies.
// An eSCL job stays one document: the page asks for this with an element of its own.
#pragma once

#include <memory>

#include "image_writer.h"

namespace lumiscand {

// A writer that takes the scan's lines (one page, colour or grey) and, when finished,
// writes the photos on it to `fd` (left open) as a PDF, or a zip with `zip`.
std::unique_ptr<lumiscan::ImageWriter> CreatePhotoWriter(bool zip, int fd);

}  // namespace lumiscand
