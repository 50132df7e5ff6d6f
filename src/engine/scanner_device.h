// The abstract scanner interface the hardware interface talks to.
//
// The interface was laid out for a whole family of scanners (parallel-port modes,
// document feeders, buttons, self tests); the LM9831 scanner answers many of the
// operations with fixed results. The 49 operations stay in this order: it is the
// slot order every implementation shares. Arguments are 32-bit integers unless a
// pointer is needed; operations whose result is a 16-bit value return int16_t.
#pragma once

#include <cstdint>

#include "lumikit/records.h"

class CDib;

namespace lumikit::engine {

class CScannerDevice {
public:
    /* 0 */ virtual int ChangeScannerComm(int mode, int flag) = 0;
    /* 1 */ virtual int16_t GetConnectionMode() = 0;
    /* 2 */ virtual int16_t GetConnectionBase() = 0;
    /* 3 */ virtual int ConnectScanner(int homeFlag) = 0;
    /* 4 */ virtual int ResetScanner(int hot, int force) = 0;
    /* 5 */ virtual int ReadModelID() = 0;
    /* 6 */ virtual int ResetHook(int phase) = 0;
    /* 7 */ virtual int SetYResolution(int resolution) = 0;
    /* 8 */ virtual int SetTestStartStop(int value) = 0;
    /* 9 */ virtual int CanScanner(int capability) = 0;
    /* 10 */ virtual int16_t GetPreviewExp() = 0;
    /* 11 */ virtual int16_t GetAttachment(void* attachment) = 0;
    /* 12 */ virtual int IsScannerOn(int mode, int base) = 0;
    /* 13 */ virtual int IsScannerReady(int timeoutMs) = 0;
    /* 14 */ virtual int IsScannerHot() = 0;
    /* 15 */ virtual int16_t IsScannerHotAndHome() = 0;
    /* 16 */ virtual int16_t IsScannerHotVKHome() = 0;
    /* 17 */ virtual int16_t IsButtonPushed(int button) = 0;
    /* 18 */ virtual int IsKTR5164() = 0;
    /* 19 */ virtual int MotorIsBusy(int timeoutMs) = 0;
    /* 20 */ virtual int MotorOff(int flag) = 0;
    /* 21 */ virtual int MotorMoveHome(int longNudge, int wait) = 0;
    /* 22 */ virtual int MotorMoveVKHome(int flag, int ignored) = 0;
    /* 23 */ virtual int MotorMove(int distance, int b, int resolution, int d, int wait) = 0;
    /* 24 */ virtual int MotorMoveTo(int position, int b, int resolution, int d, int wait) = 0;
    /* 25 */ virtual int MotorIsHome(int flag) = 0;
    /* 26 */ virtual int MotorAutoLER() = 0;
    /* 27 */ virtual int ADFIsPaperReady(int a, int b) = 0;
    /* 28 */ virtual int ADFLoadPage() = 0;
    /* 29 */ virtual int ADFFeedLine(int lines) = 0;
    /* 30 */ virtual int ADFFeedOutPage() = 0;
    /* 31 */ virtual int SetLamp(int lampA, int lampB) = 0;
    /* 32 */ virtual int SetLampNow(int lampA, int lampB) = 0;
    /* 33 */ virtual int CisLEDon(int a, int b, int c) = 0;
    /* 34 */ virtual int SetImageFormat(int format) = 0;
    /* 35 */ virtual int CalcScanInfo(SHScanParam* param, CDib* image, int lineArtAsGray) = 0;
    /* 36 */ virtual int ScanInit(SHScanParam* param, CDib* image, int* started) = 0;
    /* 37 */ virtual int16_t Scan(uint8_t* buffer, int lines) = 0;
    /* 38 */ virtual int ScanEnd() = 0;
    /* 39 */ virtual int Calibrate(void* p, int a, int b) = 0;
    /* 40 */ virtual int SetGammaTable(const uint8_t* red, const uint8_t* green, const uint8_t* blue) = 0;
    /* 41 */ virtual int DownLoadGamma(const uint8_t* table, int size) = 0;
    /* 42 */ virtual int SelfTest() = 0;
    /* 43 */ virtual int XFerTest(int a, int b, int c, int d, int e) = 0;
    /* 44 */ virtual int FIFOTest(int a, int b, int c) = 0;
    /* 45 */ virtual int16_t WaveTest(uint8_t* buffer, SHScanParam* param, int lines) = 0;
    /* 46 */ virtual int16_t KeyWaveTest(void* a, void* b, int c) = 0;
    /* 47 */ virtual int PreWaveTest(int a, int b) = 0;
    /* 48 */ virtual int EndWaveTest() = 0;

protected:
    // Only the device manager creates and destroys the scanner, and always as the
    // concrete class, so the destructor is deliberately not virtual.
    CScannerDevice() = default;
    ~CScannerDevice() = default;
    CScannerDevice(const CScannerDevice&) = delete;
    CScannerDevice& operator=(const CScannerDevice&) = delete;
};

}  // namespace lumikit::engine
