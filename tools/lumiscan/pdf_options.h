// The options that make a PDF more than its page images: --ocr (a text layer read by
// Tesseract) and --pdfa (PDF/A-2b for archives), checked before the scanner moves.
#pragma once

#include "image_writer.h"
#include "scan_options.h"

namespace lumiscan {

// Throws a ToolError when --ocr or --pdfa is given for a format other than PDF, or when
// Tesseract lacks an OCR language (the message names its Debian package).
void CheckPdfOptions(const ScanOptions& options, ImageFormat format);

// The writer's PDF options; with -p the reading of each page's text shows its progress,
// and a signal stops it.
PdfOptions PdfOptionsFor(const ScanOptions& options);

}  // namespace lumiscan
