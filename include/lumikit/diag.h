/* Image-quality diagnostics: measurements that service technicians and the production
 * line use to judge a scanner from scans of test targets.
 *
 * IQ_CalcStartStop scans a target with slanted dark edges while the carriage is made to
 * stop and restart during the scan, and reports how regularly each edge moves from line
 * to line. IQ_CalcAbruptStreaks scans the uniform strip at 0.72-1.28 inch and reports
 * the largest abrupt lightness step across the width (a vertical streak) and its column.
 * IQ_CalcCorrNoise reports the level variation from row to row (or column to column) of
 * a stored 24-bit BMP scan that does not follow a straight trend.
 *
 * Compiles as C and as C++. */
#pragma once

#include "lumikit/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scans (fLeft, fTop, fRight, fBottom) inches in true colour at nResolution dpi into
 * pszPath (nThreshold is stored as the record's line-art threshold) and measures the edge
 * in the band 2.0-3.35 inch from the area's left edge: per channel the minimum, maximum
 * and standard deviation of the edge's movement from line to line, in pixels, red in
 * pResult[0..2], green [3..5], blue [6..8]; three zeros when the edge was not found.
 * *pCount: on entry the slots provided (at least 9; negative: the same count with the
 * start-stop test off), on return the slots filled. With 18 or more the band 5.35-6.7
 * inch fills [9..17] and a copy of the scan with the tracked bright pixels marked is
 * written beside pszPath: "ss_stopchk.bmp" (test on) or "ss_nostopchk.bmp" (test off).
 * 1 done; 0 refused (too few slots, the bands not inside the image) or the scan failed,
 * results untouched. */
LUMIKIT_API int IQ_CalcStartStop(float fLeft, float fTop, float fRight, float fBottom, short nResolution,
                                 unsigned char nThreshold, const char* pszPath, double* pResult,
                                 short* pCount);

/* Scans the strip 0-8.5 x 0.72-1.28 inch in true colour at nResolution dpi into pszPath
 * and reports the largest lightness step (CIE L*) between column groups two groups apart,
 * with the group's first column in pPosition (left as it was when no step is larger than
 * 0): slot 0 groups of 2 columns, slot 1 groups of 20, over 50 lines from line 15; with
 * more than 2 slots, slots 2 and 3 the same over 50 lines from line 0.43 x nResolution +
 * 15 (needs about 500 dpi or more) and *pCount becomes 4. 1 done; 0 refused (no slot,
 * the image too short for a block it needs) or the scan failed, results untouched. */
LUMIKIT_API int IQ_CalcAbruptStreaks(short nResolution, const char* pszPath, double* pResult, long* pPosition,
                                     short* pCount);

/* Series of a 24-bit BMP file: the pixel columns (bColumns non-zero) or the lines, as
 * many series as the image has columns (lines), each taking that many samples (fewer when
 * the image is not that long). Per channel j (0 red, 1 green, 2 blue), the mean of each
 * series over the samples within pLow[j] ... pHigh[j], a straight line fitted through
 * the means, and the largest (pMax[j], at least 0) and smallest (pMin[j]) residual.
 * 1 done; 0 when the file does not open or is not a 24-bit BMP, results untouched. */
LUMIKIT_API int IQ_CalcCorrNoise(int bColumns, const char* pszPath, const int* pLow, const int* pHigh,
                                 double* pMax, double* pMin);

/* Writes the measurement target that the start-stop and streak measurements scan to
 * pszPath: an 8-bit grey BMP at 300 dpi, 8.5 by 1.4 inches, with slanted stripes in its
 * first 0.6 inch and a uniform grey below (lay it on the virtual scanner's glass with
 * LUMIKIT_VIRTUAL_GLASS). 1 written; 0 when the file cannot be written. */
LUMIKIT_API int IQ_WriteTarget(const char* pszPath);

#ifdef __cplusplus
}
#endif
