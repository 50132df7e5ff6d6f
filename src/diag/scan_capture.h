// The test-target scans of the measurements: a true-colour scan to a BMP file through
// the scan service, read back whole.
#pragma once

class CDib;
class CFile;

namespace lumikit::diag {

struct ScanArea {
    float left, top, right, bottom;  // inches from the scan origin
};

// Scans `area` in true colour at `resolution` dpi into `path` (bufBytes 0: the service's
// default block buffer) and reads the file back whole into `image`, leaving `file` open
// for block reads. False when the scan fails or the file is not a 24-bit image.
bool CaptureScan(const ScanArea& area, short resolution, unsigned char threshold, unsigned long bufBytes,
                 const char* path, CDib& image, CFile& file);

}  // namespace lumikit::diag
