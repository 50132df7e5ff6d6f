// What the daemon knows about the scanner and what a client asked it to scan, in the
// units the network protocol uses: lengths in three-hundredths of an inch.
#pragma once

#include <string>
#include <vector>

namespace lumiscand {

enum class ColorMode { Rgb24, Grayscale8, BlackAndWhite1 };
// Zip is not offered over eSCL: it holds the photos of the glass for the browser page.
enum class DocumentFormat { Png, Jpeg, Pdf, Zip };

const char* ColorModeName(ColorMode mode);                   // "RGB24", ...
const char* DocumentFormatMime(DocumentFormat format);       // "image/png", ...
const char* DocumentFormatExtension(DocumentFormat format);  // "png", ...

struct ScannerInfo {
    std::string makeAndModel;
    std::string serialNumber;
    std::string uuid;
    int opticalXDpi = 600, opticalYDpi = 600;
    std::vector<int> resolutions;       // ascending, offered for both axes
    int minWidth = 16, minHeight = 16;  // 1/300 inch
    int maxWidth = 0, maxHeight = 0;
    // The glass in millimetres, as the scanner interface measures its area.
    double glassWidthMm = 0, glassHeightMm = 0;
};

struct ScanRequest {
    int xOffset = 0, yOffset = 0, width = 0, height = 0;  // 1/300 inch
    int xResolution = 0, yResolution = 0;
    ColorMode mode = ColorMode::Rgb24;
    DocumentFormat format = DocumentFormat::Png;
    bool preview = false;
    // The browser page's own ask: every photo on the glass cut out straight, as the pages
    // of a PDF or the files of a zip (format), still one document of one job.
    bool photos = false;
    // The browser page's own ask: a PDF whose pages carry their text, searchable.
    bool text = false;
    // The languages the server has a PDF's text read in ("eng+deu"); empty: no text layer.
    std::string ocrLanguages;
};

// The image a scan delivers, known once the scan has started.
struct ImageSize {
    int width = 0, height = 0;
    long bytesPerLine = 0;
};

}  // namespace lumiscand
