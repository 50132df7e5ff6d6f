/* The scan service: the SS_ functions that turn a scan settings record into finished
 * images (true colour, grey, line art, halftone) through the software image chain,
 * preview, write BMP files and run the software black calibration.
 *
 * Compiles as C and as C++. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lumikit/export.h"
#include "lumikit/records.h"
#include "lumikit/wintypes.h"

#pragma pack(push, 1)

/* ---- ScanStruct ----
 * Byte-packed; begins with the whole hardware record SHScanParam, so its first 51 bytes
 * can be handed to the SH_ functions unchanged.
 *
 * The user halftone pattern on a 64-bit build: the record was laid out for 32-bit
 * pointers, a 4-byte slot at offset 121. A native pointer does not fit there, and
 * widening the slot would move every later field. So the slot at 121 stays 4 bytes and
 * is not read (nHTUserPattern32), every other field keeps its offset, and the pattern's
 * pointer is a native pointer appended after bToFile, at offset 141. The record is
 * 149 bytes. */
typedef struct tagScanStruct {
    SHScanParam sh;                      /*   0: the hardware scan parameters */
    int32_t bPixelCalib;                 /*  51: per-pixel black calibration ("CanSwCalibBlack") */
    int32_t nReserved1;                  /*  55 */
    int32_t bNoRGBCorrect;               /*  59: 0 applies the RGB correction ("CanRGBCorrect") */
    int32_t bInvert;                     /*  63: negative */
    int32_t bHistoEqualize;              /*  67 */
    int32_t bToneAdjust;                 /*  71: apply the five adjustments below */
    int16_t nBrightness[4];              /*  75: per channel: 0 grey, 1 red, 2 green, 3 blue */
    int16_t nContrast[4];                /*  83 */
    int16_t nHighlight[4];               /*  91 */
    int16_t nGamma[4];                   /*  99 */
    int16_t nShadow[4];                  /* 107 */
    int16_t nFilter;                     /* 115: 0 None, 1 Average, 2 Blur, 3 Sharp, 4 Edge, 5 DeScreen */
    int16_t nHTPattern;                  /* 117: halftone pattern number */
    int16_t nHTUserSize;                 /* 119: side of a user pattern */
    uint32_t nHTUserPattern32;           /* 121: the 32-bit pointer slot; not read on this build */
    int32_t bFillDarkEdge;               /* 125 */
    int32_t nReserved2;                  /* 129 */
    int32_t nReserved3;                  /* 133 */
    int32_t bToFile;                     /* 137: 1: bottom line first, blue-green-red, as in a BMP file */
    const unsigned char* pHTUserPattern; /* 141: nHTUserSize x nHTUserSize bytes, not owned */
} ScanStruct;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ScanStruct) == 141 + sizeof(void*), "ScanStruct ends with the native pointer");
static_assert(offsetof(ScanStruct, sh) == 0);
static_assert(offsetof(ScanStruct, bPixelCalib) == 51);
static_assert(offsetof(ScanStruct, nReserved1) == 55);
static_assert(offsetof(ScanStruct, bNoRGBCorrect) == 59);
static_assert(offsetof(ScanStruct, bInvert) == 63);
static_assert(offsetof(ScanStruct, bHistoEqualize) == 67);
static_assert(offsetof(ScanStruct, bToneAdjust) == 71);
static_assert(offsetof(ScanStruct, nBrightness) == 75);
static_assert(offsetof(ScanStruct, nContrast) == 83);
static_assert(offsetof(ScanStruct, nHighlight) == 91);
static_assert(offsetof(ScanStruct, nGamma) == 99);
static_assert(offsetof(ScanStruct, nShadow) == 107);
static_assert(offsetof(ScanStruct, nFilter) == 115);
static_assert(offsetof(ScanStruct, nHTPattern) == 117);
static_assert(offsetof(ScanStruct, nHTUserSize) == 119);
static_assert(offsetof(ScanStruct, nHTUserPattern32) == 121);
static_assert(offsetof(ScanStruct, bFillDarkEdge) == 125);
static_assert(offsetof(ScanStruct, nReserved2) == 129);
static_assert(offsetof(ScanStruct, nReserved3) == 133);
static_assert(offsetof(ScanStruct, bToFile) == 137);
static_assert(offsetof(ScanStruct, pHTUserPattern) == 141);
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The settings record ---- */
/* Defaults of the connected scanner (*pValue = 0); always 1. */
LUMIKIT_API int SS_GetDefaultScanStruct(short* pValue, ScanStruct* pStruct);
/* Repairs the record in place; always 1. */
LUMIKIT_API int SS_GetSafeScanStruct(ScanStruct* pStruct);
/* The final image a scan of this record would deliver, without scanning. */
LUMIKIT_API int SS_CalcScanInfo(const ScanStruct* pStruct, BITMAPINFOHEADER* pInfo, long* pLineByte);
/* 0 none, 1 image chain not set up, 2 file not opened or not written, -1 hardware layer
 * refused, 3 a scan to file stopped early: the scanner delivered fewer lines than the
 * header announced (the file under the caller's name is left as it was; the lines
 * scanned are in "<name>.partial<ext>" beside it, see SS_Scan2File).
 * Reading does not clear it. */
LUMIKIT_API short SS_GetErrCode(void);

/* ---- Scanning into memory ---- */
LUMIKIT_API int SS_ScanInit(const ScanStruct* pStruct, BITMAPINFOHEADER* pInfo, long* pLineByte,
                            int* pTopFirst);
/* Finished lines placed at the start of pBuf (room for nLine lines); 0 at the end. */
LUMIKIT_API short SS_Scan(unsigned char* pBuf, short nLine);
LUMIKIT_API int SS_ScanEnd(void);

/* ---- Preview and preview effect ----
 * The preview is a true-colour scan at the attachment's preview resolution, delivered as
 * a BMP body (bottom line first, blue-green-red). SS_PreviewEffectInit takes the stored
 * preview's header (24 bits, sides 1 ... 65535; anything else: 0, error code 1) and
 * returns the effect image's; SS_PreviewEffect then renders the stored lines in place.
 * It returns 0 and leaves the buffer alone without a successful init, or when a scan
 * was set up since. */
LUMIKIT_API int SS_PreviewScanInit(const ScanStruct* pStruct, BITMAPINFOHEADER* pInfo, long* pLineByte);
LUMIKIT_API short SS_PreviewScan(unsigned char* pBuf, short nLine);
LUMIKIT_API int SS_PreviewEffectInit(const ScanStruct* pStruct, BITMAPINFOHEADER* pInfo);
LUMIKIT_API int SS_PreviewEffect(unsigned char* pBuf, short nLine);

/* ---- Scan and preview to BMP files ----
 * Each file is written under a temporary name beside its target and renamed into place
 * only when it is complete: a failed call never leaves a half-written file under the
 * name, and an older file of that name survives it. A path that cannot take a file (a
 * missing or read-only folder, a folder itself), or a disk without room for the whole
 * file, fails before the scanner moves.
 * nBufBytes bounds the block buffer (0: 1 MiB; at most 30,000 lines; at least one line).
 *
 * SS_Scan2File: the line count of the last block, or 0. Failures: file (error code 2),
 * scan set-up (SS_ScanInit's code), or the scanner stopped early (error code 3): then
 * the lines scanned are kept in "<name>.partial<ext>" (scan.bmp -> scan.partial.bmp), a
 * BMP of the announced height whose lines not scanned read as zero bytes.
 * SS_Preview2File: writes "preview.bmp" (the plain preview), pszPath (the preview with
 * the record's effects) and "prevnail.bmp" (the same at half the preview resolution) in
 * the current folder; returns the thumbnail's line count, or 0. A preview that stopped
 * early is kept as "preview.partial.bmp" (error code 3) and nothing further is written.
 * Both set bToFile in *pStruct; SS_Preview2File leaves the thumbnail's nResolution and
 * nCalibCtrl 1 in it. */
LUMIKIT_API int SS_Scan2File(const char* pszPath, ScanStruct* pStruct, unsigned long nBufBytes);
LUMIKIT_API int SS_Preview2File(const char* pszPath, ScanStruct* pStruct, unsigned long nBufBytes);

/* ---- Calibration ---- */
LUMIKIT_API int SS_Calibrate(int nAttachment);
LUMIKIT_API int SS_Calibrate2(int nAttachment, int bBlack);

/* ---- Auto area, halftone and tone queries ----
 * Each returns 1. 0 refuses input that could only be misread: a null pointer, a header
 * whose depth is not 1, 4, 8, 16, 24 or 32 bits or whose width or height lies outside
 * 1 ... 65535 (nothing is read or written then), or a channel outside 0 ... 3.
 * SS_GetAutoArea finds a light document on a dark background in a 24-bit image (any
 * other depth finds nothing). SS_HTConvert rewrites *pInfo only when it converted the
 * lines (8-bit grey to 1 bit, colour to 4 bits); otherwise image and header stay. */
LUMIKIT_API int SS_GetAutoArea(unsigned char* pImage, BITMAPINFOHEADER* pInfo, long* pLeft, long* pTop,
                               long* pRight, long* pBottom, double* pAngle, short nMargin);
LUMIKIT_API int SS_HTConvert(unsigned char* pImage, BITMAPINFOHEADER* pInfo, short nPattern);
LUMIKIT_API int SS_GetToneTable(unsigned char* pTable, short nBrightness, short nContrast, short nHighlight,
                                short nGamma, short nShadow);
LUMIKIT_API int SS_GetHistoCount(double* pCount, short nChannel);
LUMIKIT_API unsigned char SS_GetHistoAutoThreshold(short nChannel);

/* ---- Connection ---- */
LUMIKIT_API int SS_ConnectScannerAuto(void);
LUMIKIT_API int SS_ConnectScanner(int nMode, int bAutoLER);
LUMIKIT_API int SS_ConnectScanner2(int nMode, int nBase, int bAutoLER);

#ifdef __cplusplus
}
#endif
