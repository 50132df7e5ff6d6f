// The scan service's state and the internal operations its parts share.
//
// Every part of the service (the settings record, the pipeline, preview, files,
// calibration, connection, queries) works on this state; it lives from library load to
// unload. Its CDib objects describe images only: the lines always live in the caller's
// buffer, and every stage of the chain converts them there in place.
#pragma once

#include <string>

#include "lumikit/calibrate.h"
#include "lumikit/colorreduce.h"
#include "lumikit/dib.h"
#include "lumikit/fillarea.h"
#include "lumikit/halftone.h"
#include "lumikit/histogram.h"
#include "lumikit/rotate.h"
#include "lumikit/scaling.h"
#include "lumikit/service.h"
#include "lumikit/spatial.h"
#include "lumikit/tone.h"
#include "service/rgb_correct.h"

namespace lumikit::service {

// Error codes of the service (SS_GetErrCode).
inline constexpr short kErrNone = 0;
inline constexpr short kErrChain = 1;
inline constexpr short kErrFile = 2;
inline constexpr short kErrHardware = -1;
// A scan to a file ended before the scanner delivered every line the header announced.
inline constexpr short kErrScanStopped = 3;

// Scan modes of the record.
inline constexpr short kModeColor = 0;
inline constexpr short kModeGray = 1;
inline constexpr short kModeLineArt = 2;
inline constexpr short kModeHalftone = 3;
inline constexpr short kFilterDeScreen = 5;

// The state of the service for one scanner: the process's for the default scanner,
// each handle's own for the others (platform/instance.h).
struct ServiceGlobals {
    ServiceGlobals();

    // ---- The pipeline (scan pipeline) ----
    ScanStruct scanStruct{};  // current settings
    short nErrCode = kErrNone;
    int bTopFirst = 1;
    CDib dibRaw, dibWork, dibConv, dibRot, dibFinal;
    CScaling scalingIn;
    CPixelCalibrate pixelCalib;
    CRGBCorrect rgbCorrect;
    CToneFilter toneFilter[4];
    CGammaFilter gammaFilter[4];
    CHistoFilter histoFilter[4];
    CSpatialFilter spatialFilter;
    CHalftone halftone;
    CColorReduce lineArt;
    CFillArea fillArea;
    CRotate rotate;
    CScaling scalingOut;

    // ---- Preview ----
    short nPreviewExp[4] = {};
    CDib dibPreview, dibPreviewWork;
    CColorReduce previewReduce;
    CGammaFilter previewGamma[4];
};

// The calling thread's scanner's state.
ServiceGlobals& Globals();

// The service's parts name the state by these names; each finds the current scanner's.
#define g_scanStruct (::lumikit::service::Globals().scanStruct)
#define g_nErrCode (::lumikit::service::Globals().nErrCode)
#define g_bTopFirst (::lumikit::service::Globals().bTopFirst)
#define g_dibRaw (::lumikit::service::Globals().dibRaw)
#define g_dibWork (::lumikit::service::Globals().dibWork)
#define g_dibConv (::lumikit::service::Globals().dibConv)
#define g_dibRot (::lumikit::service::Globals().dibRot)
#define g_dibFinal (::lumikit::service::Globals().dibFinal)
#define g_scalingIn (::lumikit::service::Globals().scalingIn)
#define g_pixelCalib (::lumikit::service::Globals().pixelCalib)
#define g_rgbCorrect (::lumikit::service::Globals().rgbCorrect)
#define g_toneFilter (::lumikit::service::Globals().toneFilter)
#define g_gammaFilter (::lumikit::service::Globals().gammaFilter)
#define g_histoFilter (::lumikit::service::Globals().histoFilter)
#define g_spatialFilter (::lumikit::service::Globals().spatialFilter)
#define g_halftone (::lumikit::service::Globals().halftone)
#define g_lineArt (::lumikit::service::Globals().lineArt)
#define g_fillArea (::lumikit::service::Globals().fillArea)
#define g_rotate (::lumikit::service::Globals().rotate)
#define g_scalingOut (::lumikit::service::Globals().scalingOut)
#define g_nPreviewExp (::lumikit::service::Globals().nPreviewExp)
#define g_dibPreview (::lumikit::service::Globals().dibPreview)
#define g_dibPreviewWork (::lumikit::service::Globals().dibPreviewWork)
#define g_previewReduce (::lumikit::service::Globals().previewReduce)
#define g_previewGamma (::lumikit::service::Globals().previewGamma)

// Re-creates `dib` with the format `info` describes: bit count, height and width, the
// two resolutions as dpi, the grey-ramp palette for palette depths. 0 for an
// unsupported bit count or a failure.
int DescribeImage(CDib& dib, const BITMAPINFOHEADER& info);

// Builds the chain of image objects from g_scanStruct and g_dibRaw (used by scan
// set-up, the dry run and the preview effect); 0 when a stage cannot be set up.
int BuildChain();
// The two halves of the chain on a block in the caller's buffer; both return the lines
// they leave there.
long StageA(unsigned char* pBuf, long nGot);
long StageB(unsigned char* pBuf, long n);

// True when the scanner is asked for grey lines that the service turns into 1 bit:
// halftone, and line art above twice the optical resolution.
bool ConvertsGreyToOneBit(const ScanStruct& s);

// Settings of the service: section SH_GetInitKey(), registry value first, then the
// model INI file SH_GetInitFname(). `def` when the library has no section name.
int ReadServiceSetting(const char* key, int def);
void WriteServiceSetting(const char* key, int value);
// The service's per-model file (model key + suffix, e.g. ".dat", "Bw.bmp") in the data
// folder; empty when there is no section name or no folder.
std::string ServiceFilePath(const char* suffix);

// The software black calibration (lamps off, carriage still).
int SoftwareBlackCalibrate(int nAttachment);
// True when the last software black calibration measured a reference and uses it, and
// only writing it for the next connection failed.
bool BlackReferenceUnstored();
// Writes the black reference to `path` by way of a new file beside it: a folder that
// cannot be written leaves the old reference, never a half one.
bool WriteBlackReference(const std::string& path);

}  // namespace lumikit::service
