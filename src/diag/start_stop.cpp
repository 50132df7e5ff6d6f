// The start-stop measurement: a slanted edge scanned while the carriage stops and
// restarts moves irregularly from line to line where a restart misplaces the optics.
#include <algorithm>
#include <cstring>
#include <string>

#include "diag/edge_tracking.h"
#include "diag/scan_capture.h"
#include "lumikit/diag.h"
#include "lumikit/dib.h"
#include "lumikit/file.h"
#include "lumikit/hwapi.h"

namespace {

constexpr unsigned long kScanBuffer = 0x4000;

// The scanned image with the tracked bright samples marked, beside the scan file. A copy
// that cannot be written is left out: the figures are the result.
void WriteMarkedCopy(CDib& image, const char* scanPath, bool testOn) {
    const char* slash = std::strrchr(scanPath, '/');
    std::string path(scanPath, slash ? static_cast<size_t>(slash - scanPath + 1) : 0);
    path += testOn ? "ss_stopchk.bmp" : "ss_nostopchk.bmp";
    CFile copy;
    if (!copy.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite)) return;
    image.WriteBmp(copy);
}

}  // namespace

LUMIKIT_API int IQ_CalcStartStop(float fLeft, float fTop, float fRight, float fBottom, short nResolution,
                                 unsigned char nThreshold, const char* pszPath, double* pResult,
                                 short* pCount) {
    using namespace lumikit::diag;
    if (pszPath == nullptr || pResult == nullptr || pCount == nullptr) return 0;
    int slots = *pCount;
    const bool testOn = slots >= 0;
    if (!testOn) slots = -slots;
    if (slots < 9) return 0;
    const int bands = slots >= 18 ? 2 : 1;

    SH_SetTestStartStop(testOn ? 1 : 0);
    CDib image;
    CFile file;
    if (!CaptureScan({fLeft, fTop, fRight, fBottom}, nResolution, nThreshold, kScanBuffer, pszPath, image,
                     file))
        return 0;
    file.Close();
    for (int b = 0; b < bands; ++b)
        if (!BandInside(image, StartStopBand(b, nResolution))) return 0;

    double results[18] = {};
    for (int b = 0; b < bands; ++b)
        MeasureStartStopBand(image, StartStopBand(b, nResolution), results + 9 * b);
    std::copy(results, results + 9 * bands, pResult);
    *pCount = static_cast<short>(9 * bands);
    if (bands == 2) WriteMarkedCopy(image, pszPath, testOn);
    return 1;
}
