// CLM9831: the scanner device object, the one implementation of CScannerDevice.
//
// It drives the LM9831 controller through the register protocol of the transport
// and keeps the driver's copy of the chip's registers (the shadow): register images
// are built there and sent in blocks. It also holds the scanner information read
// from the model's settings, the capability record handed to applications, and the
// scan, calibration and gamma state.
//
// The object is shared by several source files; each keeps its operations in the
// section named after it below and its state in the private part. The hardware
// interface reads the little it reports (model number, last error, capability record)
// through accessors; the device manager is the only creator and destroyer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/adc_calibration.h"
#include "engine/bus_rate.h"
#include "engine/carriage.h"
#include "engine/lamp_watch.h"
#include "engine/pixel_tables.h"
#include "engine/recompose.h"
#include "engine/scan_buffer.h"
#include "engine/scan_geometry.h"
#include "engine/scan_param.h"
#include "engine/scanner_device.h"
#include "lumikit/records.h"

class CDib;

namespace lumikit::engine {

// Process-wide: the first home move of a process leaves the home sensor and comes
// back to it, so that the carriage position is referenced freshly once per process.
bool FirstHomePending();
void SetFirstHomePending(bool pending);

// Whether a settings file ends in a line that was cut in the middle.
bool SettingsFileCutShort(const std::string& path);

// Last-error codes of the device object, read through SH_GetErrCode.
constexpr int16_t kErrNotHome = 7;     // the carriage did not reach home
constexpr int16_t kErrScanFailed = 9;  // a scan, or its set-up, failed at the scanner
// Connection failures beyond those: a transfer failed (while connecting or homing), the
// device lock could not be had, the model's settings are not an LM9831 scanner's.
constexpr int16_t kErrTransfer = 10;
constexpr int16_t kErrDeviceLocked = 11;
constexpr int16_t kErrModelSettings = 12;
constexpr int16_t kErrScanSpeedSetting = 13;  // "Max_Scan_Speed" is no speed this scanner has
constexpr int16_t kErrMoveSpeedSetting = 14;  // "Max_Move_Speed" likewise
constexpr int16_t kErrPowerLost = 15;         // the chip lost its settings during a scan (a suspend)

class CLM9831 final : public CScannerDevice {
public:
    // Sets the construction values, copies the library INI path into the capability
    // record and opens the transport (its result is not needed: the probe tells).
    // A path that does not fit the record's field leaves the path empty; the device
    // manager refuses such paths before creating the object.
    explicit CLM9831(const char* iniPath);
    ~CLM9831();

    // ---- what the hardware interface reports, and read-only views for checks ----
    int16_t ModelID() const { return m_nModelID; }
    // The last error, kept until read: ErrCode looks, TakeErrCode reads and clears.
    int16_t ErrCode() const { return m_nErrCode; }
    int16_t TakeErrCode() {
        const int16_t code = m_nErrCode;
        m_nErrCode = 0;
        return code;
    }
    // The capability record applications are handed (SH_GetCaps gives out its address).
    ScannerCaps& Caps() { return m_Caps; }
    const ScannerCaps& Caps() const { return m_Caps; }
    // The INI file of the settings in force, whole: the library INI, then the model's.
    // The record's szIniFile holds a copy only when it fits.
    const std::string& IniPath() const { return m_sIniFile; }
    // The driver's copy of the chip's registers.
    std::span<const uint8_t, 128> Shadow() const { return m_Registers; }
    // Sizes and timing of the current set-up, as the geometry computation gave them.
    const ScanLayout& Layout() const { return m_Layout; }
    // The engine log switch; the connection sets it from the model's settings.
    void SetLogging(bool on) { m_bLogFile = on ? 1 : 0; }

    // ---- device.cpp (interface, fixed answers, information and capability load) ----
    int ChangeScannerComm(int mode, int flag) override;
    int16_t GetConnectionMode() override { return 5; }
    int16_t GetConnectionBase() override { return 0; }
    int ReadModelID() override;
    int ResetHook(int) override { return 1; }
    int SetYResolution(int resolution) override;
    int SetTestStartStop(int value) override;
    int CanScanner(int capability) override;
    int16_t GetPreviewExp() override { return 0; }
    int16_t GetAttachment(void*) override { return 0; }
    int IsScannerOn(int mode, int base) override;
    int IsScannerHot() override;
    int16_t IsScannerHotAndHome() override;
    int16_t IsScannerHotVKHome() override { return 0; }
    int16_t IsButtonPushed(int) override { return 0; }
    int IsKTR5164() override { return 0; }
    int MotorIsBusy(int timeoutMs) override;
    int MotorMoveVKHome(int flag, int ignored) override;
    int MotorAutoLER() override { return 1; }
    int ADFIsPaperReady(int, int) override { return 1; }
    int ADFLoadPage() override { return 1; }
    int ADFFeedLine(int) override { return 1; }
    int ADFFeedOutPage() override { return 1; }
    int CisLEDon(int, int, int) override { return 1; }
    int SetImageFormat(int format) override;
    int Calibrate(void*, int, int) override { return 1; }
    int SelfTest() override { return 1; }
    int XFerTest(int, int, int, int, int) override { return 1; }
    int FIFOTest(int, int, int) override { return 1; }
    int16_t KeyWaveTest(void*, void*, int) override { return 0; }
    int PreWaveTest(int, int) override { return 1; }
    int EndWaveTest() override { return 1; }

    // Open the transport and read register 0x07; the value is not examined.
    int Probe();
    // Scanner information, capability record and calibration targets from the
    // model's settings (after the model is resolved). Never fails.
    void LoadScannerInfo();

    // Settings of the current layout: the engine root and the INI path held in the
    // capability record. Texts go through an 80-byte buffer.
    int SettingInt(const char* section, const char* key, int def) const;
    int SettingString(const char* section, const char* key, const char* def, char* buffer, int size) const;
    double SettingDouble(const char* section, const char* key, const char* def) const;
    void WriteSettingInt(const char* section, const char* key, int value) const;
    void WriteSettingString(const char* section, const char* key, const char* text) const;
    // Text setting compared case-insensitively over its first `count` characters.
    bool SettingBegins(const char* section, const char* key, const char* def, const char* prefix,
                       int count) const;

    // The engine log (written only while the log switch is on); with `dump` the
    // register dump follows the line. Returns 1 when written.
    int Log(const char* text, bool dump = false);

    // Single register transfers and shadow blocks; 1/0 as the transport answers.
    int ReadRegister(int reg, uint8_t& value);
    int WriteRegister(int reg, uint8_t value);
    // Writes `count` shadow registers from `first` as one incrementing block.
    int WriteRegisters(int first, int count);
    // Stores a 16-bit value in two shadow registers, high byte first.
    void SetShadow16(int reg, unsigned value);
    // The 16-bit value of two shadow registers, high byte first.
    unsigned Shadow16(int reg) const;

    // ---- registers.cpp ----
    // Builds the full register image 0x08-0x7F from the settings and writes it.
    int SetupRegisters();

    // ---- connect.cpp (connection, model resolution, status) ----
    int ConnectScanner(int homeFlag) override;
    int ResetScanner(int hot, int force) override;
    int IsScannerReady(int timeoutMs) override;
    // Stop pulse on the command register: 0, 0, 0x20, 0x20, 0, 0 in one block.
    int ResetPulse();
    // Registers 0x59-0x5B from "Misc I/O".
    int SetupMiscIO();
    // Model number -> model key, engine root and model INI, "File settings" check.
    int ResolveModel();
    int UsableGammaFile(const std::string& path);
    // Sets the transfer error code when transfers failed since the counts given; 0.
    int FailedTransferSince(uint32_t failedBefore, uint32_t refusedBefore);

    // ---- mechanics.cpp ----
    int MotorIsHome(int flag) override;
    int MotorMoveHome(int longNudge, int wait) override;
    int MotorMove(int distance, int b, int resolution, int d, int wait) override;
    int MotorMoveTo(int position, int b, int resolution, int d, int wait) override;
    int MotorOff(int flag) override;
    int SetLamp(int lampA, int lampB) override;
    int SetLampNow(int lampA, int lampB) override;
    // The carriage and lamp, with the position and lamp id they keep.
    Carriage& Mechanics() { return m_Carriage; }
    const Carriage& Mechanics() const { return m_Carriage; }

    // ---- device.cpp (errors) ----
    // Keeps `code` as the last error unless an earlier one is still unread; returns 0 so
    // that a failing operation can report and fail in one statement.
    int Fail(int16_t code);
    // The chip lost its registers and tables (a system suspend and resume); restoring
    // them before a scan.
    bool PowerLost();
    int RestoreIfPowerLost();
    bool m_bPowerLost = false;  // seen after a failed read; cleared by the restore

    // ---- geometry.cpp (scan geometry and timing, computed by ScanGeometry) ----
    int CalcScanInfo(SHScanParam* param, CDib* image, int lineArtAsGray) override;

    // Registers and sizes of one scan from its parameters; 0 only when the area cannot
    // be placed on the sensor.
    int SetScanParam(const ScanParam& p);
    // printf-style engine log line (nothing is formatted while logging is off).
    int LogF(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The scanner information the geometry computes with, and the timing settings of
    // a scan's mode and divider.
    ScannerFacts Facts() const;
    TimingSettings TimingSettingsFor(const ScanParam& p) const;
    // The computation's sizes, registers and lamps, applied to the device.
    void ApplyGeometry(const ScanGeometry& geometry);

    // ---- datapath.cpp ----
    int ScanInit(SHScanParam* param, CDib* image, int* started) override;
    int16_t Scan(uint8_t* buffer, int lines) override;
    int ScanEnd() override;

    // The stationary and moving scan primitives, shared with calibration.
    // StartScan with returnHome 1 sends the carriage home when StopScan stops the chip.
    int StartScan(int returnHome);
    int StopScan();
    // Waits until the chip holds image data (bed length plus five inches at scan speed).
    int DataAvailable();
    // Reads count / scanned BPL whole lines from the data port into `buffer`; `count`
    // becomes the bytes read. With `timeLimitMs`, stops after the chunk that reached
    // the limit and stores the elapsed milliseconds there. With `capacity` non-zero the
    // chunks wrap around a buffer of that many bytes (for reads that only measure).
    int ReadData(uint8_t* buffer, uint32_t& count, uint32_t* timeLimitMs = nullptr, uint32_t capacity = 0);
    // Recomposes up to `bytes` / desired BPL output lines into `destination`, reading
    // raw data as needed; `bytes` becomes the bytes delivered.
    int ReadLines(uint8_t* destination, uint32_t& bytes);
    // Output lines from the raw lines held in the scan buffer (at most `lines`, which
    // becomes the count produced). With `final` the last raw line stands in for any
    // lines past the end of the data.
    void RecomposeData(uint8_t* destination, uint32_t& lines, bool final);
    // Bus rate: the "USB_TransferRate" setting, or with `measure` a measurement of the
    // bus when it is 0 or negative (the rate of the largest reads is written back
    // negated, so that the next set-up measures again; a failed measurement leaves the
    // rate at minus the setting). Without `measure` a negative setting keeps the last
    // measurement, or minus the setting before the first.
    int32_t ComputeTransferRate(bool measure = true);
    // Times reads of a correction table through the memory port (the chip idle). 1 with
    // `rate` set, 0 when a transfer failed or the times made no sense.
    int TimeTableReads(BusRate& rate);
    // The rate this scan's reads get: the measured bus for reads of as many whole lines
    // as one read holds, else the transfer rate.
    int32_t ScanTransferRate() const;
    // Register dump for the log: 44 lines of chip and shadow values of 0x07-0x5E.
    // False when the registers cannot be read.
    bool FormatRegisterDump(std::string& text);

    // Scan buffer big enough for this scan (allocated at its first Scan).
    bool EnsureScanBuffer(uint32_t lines);
    void StartRecompose();
    // Reads the next block of raw lines behind those still needed; 0 on a failure.
    int Refill();
    // Registers 0x48-0x49 as they were before ScanInit (written when asked).
    void RestoreFastStep(bool write);
    // A ScanInit that fails after the carriage may have left home: stop, send it home,
    // keep `code`; returns 0.
    int AbandonScanInit(int16_t code);
    void SetScanMotor(bool motorOn);
    // A Scan that fails: the scan ends, the carriage goes home, the error code says
    // why the image is incomplete; returns 0.
    int16_t AbandonScan();
    // Stops the chip and starts the carriage home, trying again if the bus fails.
    bool ParkAfterFailure();

    // ---- adc_calibration.cpp (the front end's calibration, done by AdcCalibration) ----
    int16_t WaveTest(uint8_t* buffer, SHScanParam* param, int lines) override;
    // The calibration sequence run by ScanInit: offsets, gains, second offset pass,
    // per-pixel black offsets, shading. 1 when every step succeeded.
    int CalibrateAll();
    // Single steps and one calibration measurement, as AdcCalibration does them.
    int CalibrateAdcOffset(uint8_t* buffer, int lines, int step);
    int CalibrateAdcGain(uint8_t* buffer, int lines, const int32_t targets[3], int step);
    int CalibrationMeasure(uint8_t* buffer, uint32_t lines, int returnHome = 0);

    // ---- shading.cpp ----
    // Per-pixel black offsets (lamps off) and shading gains (white strip); each fills
    // the pixel tables, downloads them and enables them in register 0x42.
    int CalibrateOffset(uint8_t* buffer, int lines);
    int CalibrateShading(uint8_t* buffer, int height, const int32_t targets[3]);
    // How a raw line of the current setup maps onto the pixel tables.
    PixelLineLayout PixelLines() const;
    // Loads `length` bytes into the offset (0), shading (1) or gamma (2) memory of a
    // channel; a length beyond that memory is refused.
    int WriteChipMemory(int kind, int channel, const uint8_t* data, uint32_t length);
    // Register 0x42 with the given low bits, in the RAM size's memory configuration.
    uint8_t MemoryConfig(uint8_t low) const;
    // True when every entry a raw line of the current setup addresses fits the pixel
    // tables.
    bool PixelTablesFit() const;

    // ---- gamma.cpp ----
    int SetGammaTable(const uint8_t* red, const uint8_t* green, const uint8_t* blue) override;
    int DownLoadGamma(const uint8_t* table, int size) override;
    // Stored tables from the gamma file or the gamma settings; once per connection.
    int InitGammaTables();
    int ReadGammaFile(const char* path);
    int WriteGammaFile(const char* path);
    // Gamma memory for the next scan: kind 3 the stored tables (threshold tables for
    // line art, colour mode 2), any other kind a linear ramp with per-channel offsets
    // and a gain. Skipped when the chip already holds the same.
    int SendGammaTables(int colorMode, uint8_t threshold, int kind, double offsetR, double offsetG,
                        double offsetB, double gain);

    // ---- lamp_watch.cpp ----
    // Before a white measurement: waits, lamp lit, until a lamp lit again after a long
    // dark spell gives its full light once more.
    void SettleLamp();

private:
    // The carriage and the front end's calibration reach the shadow and the scanner
    // information directly: they are parts of this object.
    friend class Carriage;
    friend class AdcCalibration;

    // ---- lamp_watch.cpp ----
    // Tells the lamp watch when a block of shadow registers that holds lamp registers
    // went to the chip.
    void NoteLampWrite(int first, int count);
    bool LampLitInShadow() const;
    // The model's lamp warm-up ("WarmUpTime", either sign) in milliseconds.
    uint32_t WarmUpMs() const;
    // ---- connect.cpp ----
    // What the warm-up still lacks for a lamp an earlier program lit (its lamp record).
    uint32_t LampWarmUpOwedMs() const;

    // ---- device.cpp ----
    uint8_t m_Registers[128] = {};     // shadow of registers 0x00-0x7F
    char m_szChipName[10] = "LM9831";  // also the model-map section name
    int16_t m_nModelID = -2;
    int32_t m_nCrystalFreq = 0;   // Hz
    uint16_t m_nOpticalRes = 0;   // dpi
    double m_dScannerLength = 0;  // inches
    uint16_t m_nMotorStepsPerInch = 0;
    double m_dMaxMoveSpeed = 0;  // inches per second
    double m_dMaxScanSpeed = 0;  // inches per second
    int16_t m_nXStart = 0;
    int16_t m_nYStart = 0;
    int32_t m_nTotalPixels = 0;
    uint16_t m_nRamSize = 0;        // kilobytes
    int32_t m_nScanBufferSize = 0;  // bytes ("Scan_Buffer_Kbytes" x 1024)
    int32_t m_nImageFormat = 1;
    int16_t m_nErrCode = 0;       // last error; read and cleared by SH_GetErrCode
    ScannerCaps m_Caps = {};      // the capability record handed to applications
    int16_t m_nYOrigin = 0;       // copy of m_Caps.nYOrigin
    int32_t m_bLogFile = 1;       // on until the connection samples "CanLogFile"
    int16_t m_nYResolution = -1;  // vertical resolution override; below 1: none
    int32_t m_nTestStartStop = 0;
    // The library INI file the object was created with: the model map is read from it
    // at every connection, also when the object is connected again later (by then the
    // INI path in force names the model's file).
    std::string m_sDrvIniFile;
    std::string m_sIniFile;  // the settings in force; see IniPath
    // Makes `path` the settings in force and copies it into the record when it fits.
    void SetIniPath(const std::string& path);

    // ---- geometry.cpp ----
    // Line sizes of the current image.
    int32_t m_nLineBytes = 0;         // bytes per line
    int32_t m_nLineBytesAligned = 0;  // the same rounded up to a multiple of 4
    ScanParam m_ScanParam;            // the scan being set up
    ScanParam m_PrevParam;            // the parameters of the last SetScanParam
    ScanLayout m_Layout;              // sizes and timing of the current set-up
    int32_t m_nScanState = 0;         // kScanStateScanning while ScanInit's scan runs
    int32_t m_nTransferRate = 0;      // bytes per second over the bus
    BusRate m_Bus;                    // the bus as last measured; not valid: not measured
    bool m_bBusDue = true;            // the request changed since the bus was last measured

    // ---- datapath.cpp ----
    int32_t m_bWordAlign = 1;  // the scan's bWordAlign
    int32_t m_bReturnHome = 0;
    uint8_t m_SavedFastStep[2] = {};  // registers 0x48-0x49 before the scan
    ScanBuffer m_Buffer;              // raw lines, counts and recomposition of the scan
    int32_t m_bScanOpen = 0;          // between a successful ScanInit and ScanEnd
    int32_t m_bFastStepSaved = 0;     // m_SavedFastStep holds registers to put back

    // ---- shading.cpp ----
    // Pixel correction tables: offsets after the black step, shading gains after the
    // white step.
    PixelTables m_PixelTables;

    // ---- gamma.cpp ----
    uint8_t m_GammaTable[3][4096] = {};  // red, green, blue

    // ---- mechanics.cpp ----
    Carriage m_Carriage{*this};

    // ---- adc_calibration.cpp ----
    AdcCalibration m_AdcCalibration{*this};

    // ---- lamp_watch.cpp ----
    LampWatch m_LampWatch;  // when the lamp went dark and lit again
};

}  // namespace lumikit::engine
