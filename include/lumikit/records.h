// The two byte-packed records that cross the hardware interface: the capability
// record ScannerCaps and the hardware scan-parameter record SHScanParam; and the
// capability numbers SH_CanScanner asks about.
//
// Applications copy these as raw bytes, so every offset is part of the interface:
// both records are packed (no gaps), little-endian, and checked below field by
// field. Fields without a name of their own are handed to the application
// unchanged; they are named after their byte offset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

// ---- ScannerCaps (367 bytes) ----
typedef struct tagScannerCaps {
    char szIniFile[128];  // INI file of the settings in force (the model INI once connected);
                          // empty when its path is longer (SH_GetInitFname has it whole)
    uint8_t bStatus;      // 0 once connected; 0 again after a reset that could not park
    char szModelKey[21];  // model key, at most 20 characters
    char szChipName[16];  // "LM9831"
    int16_t nReserved166;
    int16_t nReserved168;
    int16_t nXResolutions[10];
    int16_t nYResolutions[10];
    int16_t nPreviewDPI[5];  // per attachment 0-4
    int16_t nScanDPImax;
    int16_t nScanDPImin;
    int16_t nScanDPIinc;
    int16_t nReserved226;
    int16_t nReserved228;
    uint8_t bReserved230;
    int16_t nReserved231;
    int16_t nYOrigin;  // minus the start of scan in motor steps
    int16_t nReserved235;
    int16_t nReserved237;
    int16_t nWarmUpTime;  // seconds; negative: the driver waits for the lamp itself
    int16_t nWhitePos[5];
    int16_t nWhiteLeft[5];
    int16_t nWhiteRight[5];
    int16_t nStripHeight;
    int16_t nExposure[4];
    int16_t nBlackTarget;
    int16_t nGrayTarget;
    int16_t nRedTarget;
    int16_t nGreenTarget;
    int16_t nBlueTarget;
    int16_t nReserved291;
    int16_t nReserved293;
    int16_t nReserved295;
    int16_t nWindowLeft[5];  // scan window per attachment, pixels at the optical resolution
    int16_t nWindowTop[5];
    int16_t nWindowRight[5];
    int16_t nWindowBottom[5];
    int16_t nDefAttachment;
    int16_t nReserved339;
    int16_t nReserved341;
    int32_t lReserved343;
    int32_t lReserved347;
    int32_t nRamSize;  // kilobytes of scanner memory
    int32_t lReserved355;
    int32_t bTrueGray;  // non-zero: the scanner has a true grey channel
    int32_t lReserved363;
} ScannerCaps;

// ---- SHScanParam (51 bytes) ----
typedef struct tagSHScanParam {
    int32_t bWordAlign;  // 1: lines are delivered padded to a multiple of 4 bytes
    int32_t bLampOn;     // 0: both lamps stay off for the scan
    int32_t bMotorOn;    // 0: the carriage stays put during the scan
    int32_t nSpare;
    int16_t nScanMode;    // 0 colour, 1 grey, 2 line art, 3 halftone
    int16_t nResolution;  // dpi
    int16_t nExposure[4];
    int16_t nAttachment;  // 0 none, 1 feeder, 2 slide kit, 3 transparency A5, 4 transparency A4
    int16_t nImgChannel;  // 0 true grey, 1 red, 2 green, 3 blue
    uint8_t nThreshold;
    int16_t nCalibCtrl;
    float fLeft;  // inches from the scan origin
    float fTop;
    float fRight;
    float fBottom;
} SHScanParam;

#pragma pack(pop)

// ---- Capability numbers (SH_CanScanner) ----
// Each names one feature switch of the connected model's settings, in section
// "Scanner Can" unless noted; the numbers themselves are part of the interface.
enum SH_Capability {
    SH_CAN_EXPOSURE = 1000,          // "CanExposure"
    SH_CAN_IMG_CHANNEL = 1002,       // "CanImgChannel"
    SH_CAN_PAPER_ON = 1003,          // "CanPaperOn"
    SH_CAN_PAPER_READY = 1004,       // "CanPaperReady"
    SH_CAN_PAPER_OUT = 1005,         // "CanPaperOut"
    SH_CAN_COVER_OPENED = 1006,      // "CanCoverOpened"
    SH_CAN_HW_SCALING = 1007,        // "CanHwScaling"
    SH_CAN_HW_RGB_ALIGN = 1008,      // "CanHwRgbAlign"
    SH_CAN_HW_PGA = 1010,            // "CanHwPGA"
    SH_CAN_SW_CALIB_BLACK = 1012,    // "CanSwCalibBlack"
    SH_CAN_CALIB_EVERY_SCAN = 1013,  // "CanCalibEveryScan"
    SH_CAN_HW_MOTOR_HOME = 1014,     // "CanHwMotorHome"
    SH_CAN_PULLING_LPT = 1015,       // "CanPullingLPT"
    SH_CAN_RIC = 1016,               // "CanRIC"
    SH_CAN_SCANNER_PAUSE = 1017,     // "CanScannerPause"
    SH_CAN_RGB_CORRECT = 1018,       // "CanRGBCorrect"
    SH_CAN_GRAY_RGB = 1019,          // "CanGrayRGB"
    SH_CAN_FILM = 1020,              // "CanFilm"
    SH_CAN_LOG_FILE = 2000,          // "CanLogFile", the engine's diagnostic log
    SH_CAN_MSG_TIME_METER = 2001     // "CanMsgTimeMeter" in section "Control"
};

#ifdef __cplusplus
static_assert(sizeof(ScannerCaps) == 367, "ScannerCaps is 367 bytes");
static_assert(offsetof(ScannerCaps, szIniFile) == 0);
static_assert(offsetof(ScannerCaps, bStatus) == 128);
static_assert(offsetof(ScannerCaps, szModelKey) == 129);
static_assert(offsetof(ScannerCaps, szChipName) == 150);
static_assert(offsetof(ScannerCaps, nReserved166) == 166);
static_assert(offsetof(ScannerCaps, nReserved168) == 168);
static_assert(offsetof(ScannerCaps, nXResolutions) == 170);
static_assert(offsetof(ScannerCaps, nYResolutions) == 190);
static_assert(offsetof(ScannerCaps, nPreviewDPI) == 210);
static_assert(offsetof(ScannerCaps, nScanDPImax) == 220);
static_assert(offsetof(ScannerCaps, nScanDPImin) == 222);
static_assert(offsetof(ScannerCaps, nScanDPIinc) == 224);
static_assert(offsetof(ScannerCaps, nReserved226) == 226);
static_assert(offsetof(ScannerCaps, nReserved228) == 228);
static_assert(offsetof(ScannerCaps, bReserved230) == 230);
static_assert(offsetof(ScannerCaps, nReserved231) == 231);
static_assert(offsetof(ScannerCaps, nYOrigin) == 233);
static_assert(offsetof(ScannerCaps, nReserved235) == 235);
static_assert(offsetof(ScannerCaps, nReserved237) == 237);
static_assert(offsetof(ScannerCaps, nWarmUpTime) == 239);
static_assert(offsetof(ScannerCaps, nWhitePos) == 241);
static_assert(offsetof(ScannerCaps, nWhiteLeft) == 251);
static_assert(offsetof(ScannerCaps, nWhiteRight) == 261);
static_assert(offsetof(ScannerCaps, nStripHeight) == 271);
static_assert(offsetof(ScannerCaps, nExposure) == 273);
static_assert(offsetof(ScannerCaps, nBlackTarget) == 281);
static_assert(offsetof(ScannerCaps, nGrayTarget) == 283);
static_assert(offsetof(ScannerCaps, nRedTarget) == 285);
static_assert(offsetof(ScannerCaps, nGreenTarget) == 287);
static_assert(offsetof(ScannerCaps, nBlueTarget) == 289);
static_assert(offsetof(ScannerCaps, nReserved291) == 291);
static_assert(offsetof(ScannerCaps, nReserved293) == 293);
static_assert(offsetof(ScannerCaps, nReserved295) == 295);
static_assert(offsetof(ScannerCaps, nWindowLeft) == 297);
static_assert(offsetof(ScannerCaps, nWindowTop) == 307);
static_assert(offsetof(ScannerCaps, nWindowRight) == 317);
static_assert(offsetof(ScannerCaps, nWindowBottom) == 327);
static_assert(offsetof(ScannerCaps, nDefAttachment) == 337);
static_assert(offsetof(ScannerCaps, nReserved339) == 339);
static_assert(offsetof(ScannerCaps, nReserved341) == 341);
static_assert(offsetof(ScannerCaps, lReserved343) == 343);
static_assert(offsetof(ScannerCaps, lReserved347) == 347);
static_assert(offsetof(ScannerCaps, nRamSize) == 351);
static_assert(offsetof(ScannerCaps, lReserved355) == 355);
static_assert(offsetof(ScannerCaps, bTrueGray) == 359);
static_assert(offsetof(ScannerCaps, lReserved363) == 363);

static_assert(sizeof(SHScanParam) == 51, "SHScanParam is 51 bytes");
static_assert(offsetof(SHScanParam, bWordAlign) == 0);
static_assert(offsetof(SHScanParam, bLampOn) == 4);
static_assert(offsetof(SHScanParam, bMotorOn) == 8);
static_assert(offsetof(SHScanParam, nSpare) == 12);
static_assert(offsetof(SHScanParam, nScanMode) == 16);
static_assert(offsetof(SHScanParam, nResolution) == 18);
static_assert(offsetof(SHScanParam, nExposure) == 20);
static_assert(offsetof(SHScanParam, nAttachment) == 28);
static_assert(offsetof(SHScanParam, nImgChannel) == 30);
static_assert(offsetof(SHScanParam, nThreshold) == 32);
static_assert(offsetof(SHScanParam, nCalibCtrl) == 33);
static_assert(offsetof(SHScanParam, fLeft) == 35);
static_assert(offsetof(SHScanParam, fTop) == 39);
static_assert(offsetof(SHScanParam, fRight) == 43);
static_assert(offsetof(SHScanParam, fBottom) == 47);
#endif
