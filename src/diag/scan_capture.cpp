/*
 * Fills a scan request from the service's defaults plus the caller's area, resolution and
 * threshold, has the service write the scan to a file, then loads that file into the image.
 */
#include "diag/scan_capture.h"

#include "lumikit/dib.h"
#include "lumikit/file.h"
#include "lumikit/service.h"

namespace lumikit::diag {

bool CaptureScan(const ScanArea& area, short resolution, unsigned char threshold, unsigned long bufBytes,
                 const char* path, CDib& image, CFile& file) {
    ScanStruct record{};
    short status = 0;
    SS_GetDefaultScanStruct(&status, &record);
    // These settings must follow the call for the defaults, which works on the same record.
    record.sh.nScanMode = 0;
    record.sh.nResolution = resolution;
    record.sh.nThreshold = threshold;
    record.sh.fLeft = area.left;
    record.sh.fTop = area.top;
    record.sh.fRight = area.right;
    record.sh.fBottom = area.bottom;
    if (!SS_Scan2File(path, &record, bufBytes)) return false;
    if (!file.Open(path, CFile::modeRead)) return false;
    return image.ReadBmp(file) == 1 && image.GetNBit() == 24 && image.GetImgBuf() != nullptr;
}

}  // namespace lumikit::diag
