// The hardware interface: the SH_ functions over the one scanner device object.
#pragma once

#include "lumikit/export.h"
#include "lumikit/records.h"
#include "lumikit/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// The full path of the library INI file "qzdrv.ini" beside the library (or in
// LUMIKIT_DATA_DIR) into pszBuf, which holds SH_DRVINI_FNAME_SIZE (260) bytes. An empty
// string when the library path has no directory, or when the path is longer than the
// buffer holds (never cut short; a message says so). The library itself works with
// paths of any length.
#define SH_DRVINI_FNAME_SIZE 260
LUMIKIT_API void SH_GetDrviniFname(char* pszBuf);

// ---- Port lock and connection ----
// Takes the cross-process scanner port (waiting up to nTimeout ms) and connects the
// scanner; the port token on success, 0 on failure.
LUMIKIT_API int SH_GetScanPort(int nTimeout);
// Disconnects and releases the port; 0 when the token is not the one handed out.
LUMIKIT_API int SH_ReleaseScanPort(int nToken);
LUMIKIT_API int SH_ConnectScannerAuto(void);
LUMIKIT_API int SH_ConnectScanner(int nMode, int bHome);
LUMIKIT_API int SH_ConnectScanner2(int nMode, int nBase, int bHome);
// 1 if a scanner answers; may replace the device object with a new, unconnected one.
LUMIKIT_API int SH_IsScannerOn(void);
// The last error code (7: the carriage did not reach home; 9: a scan or its set-up
// failed at the scanner, so an SH_Scan that returned 0 with this code ended early and
// the image is incomplete), then cleared; 2 when no scanner object exists. After a
// failed connection, once, the reason it failed (7, or 8: the scanner's model number is
// not in the settings).
LUMIKIT_API int SH_GetErrCode(void);
// 1 when the lamp has been set up (register 0x29 non-zero); needs no connection.
LUMIKIT_API int SH_IsScannerHot(void);

// ---- Operations of the connected scanner (a fixed answer when not connected) ----
LUMIKIT_API int SH_ChangeScannerComm(int nMode);
LUMIKIT_API int SH_GetConnectionMode(void);
LUMIKIT_API int SH_GetConnectionBase(void);
LUMIKIT_API int SH_ResetScanner(int bHot);
// The value of a feature switch (nCapability: one of SH_Capability, lumikit/records.h);
// 0 for a number that names none.
LUMIKIT_API int SH_CanScanner(int nCapability);
LUMIKIT_API int SH_GetPreviewExp(void);
LUMIKIT_API int SH_IsScannerReady(void);
LUMIKIT_API int SH_IsButtonPushed(int nButton);
LUMIKIT_API int SH_IsKTR5164(void);
LUMIKIT_API int SH_GetAttachment(void* pAttachment);
LUMIKIT_API int SH_IsScannerHotAndHome(void);
LUMIKIT_API int SH_IsScannerHotVKHome(void);
LUMIKIT_API int SH_ADFIsPaperReady(int a, int b);
LUMIKIT_API int SH_ADFLoadPage(void);
LUMIKIT_API int SH_ADFFeedLine(int nLines);
LUMIKIT_API int SH_ADFFeedOutPage(void);
LUMIKIT_API int SH_SetImageFormat(int nFormat);
// Lines delivered into pBuf (at most nLines), 0 at the end or on failure.
LUMIKIT_API int SH_Scan(unsigned char* pBuf, int nLines);
LUMIKIT_API int SH_ScanEnd(void);
LUMIKIT_API int SH_Calibrate(void* p, int a, int b);
LUMIKIT_API int SH_SetYResolution(int nResolution);
LUMIKIT_API int SH_SetTestStartStop(int nValue);
LUMIKIT_API int SH_MotorOff(int bRelease);
LUMIKIT_API int SH_MotorMoveHome(int nIgnored, int bWait);
LUMIKIT_API int SH_MotorMoveVKHome(int a, int b);
// Moves the carriage by nDistance lines of nResolution dpi (negative: back).
LUMIKIT_API int SH_MotorMove(int nDistance, int b, int nResolution, int d, int bWait);
LUMIKIT_API int SH_MotorMoveTo(int nPosition, int b, int nResolution, int d, int bWait);
LUMIKIT_API int SH_MotorIsHome(int a);
LUMIKIT_API int SH_MotorAutoLER(void);
LUMIKIT_API int SH_MotorIsBusy(int nTimeout);
// Replaces the stored gamma tables: 3 x 4096 bytes, red, green, blue.
LUMIKIT_API int SH_DownLoadGamma(const unsigned char* pTable, int nSize);
LUMIKIT_API int SH_CisLEDon(int a, int b, int c);
LUMIKIT_API int SH_SetLamp(int bLampA, int bLampB);
LUMIKIT_API int SH_SetLampNow(int bLampA, int bLampB);
LUMIKIT_API int SH_SelfTest(void);
LUMIKIT_API int SH_XFerTest(int a, int b, int c, int d, int e);
LUMIKIT_API int SH_FIFOTest(int a, int b, int c);
// Raw capture of nLines sensor lines into pBuf.
LUMIKIT_API int SH_WaveTest(unsigned char* pBuf, SHScanParam* pParam, int nLines);
LUMIKIT_API int SH_KeyWaveTest(void* a, void* b, int c);
LUMIKIT_API int SH_PreWaveTest(int a, int b);
LUMIKIT_API int SH_EndWaveTest(void);

// ---- Device object state and helpers ----
// The lamp number; with bModelLamp, model numbers 5 and 7 answer 2 and 1. 1 when not
// connected.
LUMIKIT_API int SH_GetLampID(int bModelLamp);
LUMIKIT_API int SH_MotorGetPos(void);
// The model INI file (its whole path, of any length) and model key of the connected
// scanner (NULL when not connected); valid until the scanner object is destroyed.
LUMIKIT_API const char* SH_GetInitFname(void);
LUMIKIT_API const char* SH_GetInitKey(void);
// The model number read from the scanner; -1 when not connected.
LUMIKIT_API int SH_GetModelID(void);
// One line in the engine log when logging is on; 0 when not connected.
LUMIKIT_API int SH_WriteLogFile(const char* pszText);
LUMIKIT_API int SH_SetScanQuality(int nIgnored);
LUMIKIT_API int SH_GetScannerCap(int nIgnored, int nValue);
LUMIKIT_API int SH_CalibSmart(int nIgnored);
LUMIKIT_API void SH_Beep(int a, int b);

// ---- Capability and scan-parameter records ----
// The capability record in force: the connected scanner's, else a built-in default
// record. Valid until the scanner object is destroyed (or, for the default record,
// until the next call while connected); NULL only when no record can be made.
LUMIKIT_API ScannerCaps* SH_GetCaps(void);
// Copies the current capability record (367 bytes) into pCaps; 0 when there is none.
LUMIKIT_API int SH_GetScannerCaps(ScannerCaps* pCaps);
// Fills pParam with the defaults of the current capability record (*pStatus = 0).
LUMIKIT_API int SH_GetDefaultScanParam(short* pStatus, SHScanParam* pParam);
// Repairs attachment and channel and narrows the area to the scan window; 0 when not
// connected.
LUMIKIT_API int SH_GetSafeScanParam(SHScanParam* pParam);
// Describes the image the scan would give, without scanning: its header and the bytes
// of a line rounded up to a multiple of 4.
LUMIKIT_API int SH_CalcScanInfo(SHScanParam* pParam, BITMAPINFOHEADER* pInfo, int* pLineBytes);
// Calibrates and starts a scan; the header and the bytes of a line as SH_Scan delivers
// them (padded to a multiple of 4 when bWordAlign is set). *pStarted becomes 1.
LUMIKIT_API int SH_ScanInit(SHScanParam* pParam, BITMAPINFOHEADER* pInfo, int* pLineBytes, int* pStarted);

#ifdef __cplusplus
}
#endif
