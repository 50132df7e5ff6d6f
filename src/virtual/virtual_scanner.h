// The virtual Pictaro M470C: a software model of the LM9831 controller and of the
// flatbed machine around it (carriage and stepper motor, lamp and CCD, the glass with
// a document on it), reached through the same bulk-out/bulk-in register protocol as the
// real scanner. It runs on a virtual clock so that moves, scans and time-outs take
// device time without costing real time, and every run with the same seed gives the
// same bytes.
//
// One model exists per process at a time (the "attached" scanner). Devices opened by
// the virtual device service talk to the model that is active when they are opened;
// Configure() replaces it (a different scanner plugged in), tests inspect it through
// ActiveScanner().
//
// Settings (environment, each overriding the settings file LUMIKIT_VIRTUAL_CONFIG whose
// lines are "key=value" with the same names in lower case, e.g. "seed=7"):
//   LUMIKIT_VIRTUAL_GLASS            BMP (8/24/32-bit) lying on the glass; unset: test chart
//   LUMIKIT_VIRTUAL_GLASS_DPI        its resolution (default: from the file, else 300);
//                                    where a 32-bit BMP's alpha is 0, the lid shows
//   LUMIKIT_VIRTUAL_LID              white (the machine's foam lid, default) or black
//   LUMIKIT_VIRTUAL_MODEL            model number 0-7 in register 0x02 (default 2)
//   LUMIKIT_VIRTUAL_HOME_INPUT       sensor input of the home switch, 1 or 2 (default 1)
//   LUMIKIT_VIRTUAL_SEED             noise and sensor spread (default 1)
//   LUMIKIT_VIRTUAL_LINE_SEPARATION  colour row spacing in optical lines (default -8,
//                                    +8 for model 3)
//   LUMIKIT_VIRTUAL_FRAME            1 draws a black frame round the chart
//   LUMIKIT_VIRTUAL_FAULTS           e.g. "fail-transfer=40,fail-count=2,short-read=64,busy,
//                                    never-home,lock-fails,unplug-after=500,unplug-at-line=90,
//                                    offset-dac=stuck" (or "offset-dac=weak")
//   LUMIKIT_VIRTUAL_HOST_DELAY       ms the host spends on each transfer of image data (or
//                                    of a table read back) before it asks for the next
//                                    (default 16)
// The machine's own figures and the open chip facts (see VirtualScannerConfig):
//   LUMIKIT_VIRTUAL_DARK_LEVEL       black level at the power-on offset code (default -15)
//   LUMIKIT_VIRTUAL_MOTOR_TOP_SPEED  inch/s (default 1.5)
//   LUMIKIT_VIRTUAL_RESUME           half | register (0x4F) (default half)
//   LUMIKIT_VIRTUAL_HOLD_UNIT        ms per count of the hold-current time-out (default 1000)
//   LUMIKIT_VIRTUAL_TRAVEL_UNIT      steps | full (default steps)
//   LUMIKIT_VIRTUAL_LAMP_TIMER       real seconds without use before the lamp goes off and
//                                    the machine-state file is dropped (default 60)
// Diagnostic artefacts, each off by default:
//   LUMIKIT_VIRTUAL_JITTER           carriage jitter and backlash at a stop and restart,
//                                    amplitude in optical lines (e.g. 0.5)
//   LUMIKIT_VIRTUAL_SPECK            "glass:COLUMN" (a scratch along the glass) or
//                                    "strip:COLUMN" (dust on the calibration strip): a
//                                    vertical streak; COLUMN in optical pixels from the
//                                    scan origin's left edge
//   LUMIKIT_VIRTUAL_FLICKER          lamp flicker, relative amplitude (e.g. 0.03)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "virtual/lamp.h"

namespace lumikit::virt {

class Glass;

// Faults the model can be told to produce, for reliability tests.
struct VirtualFaults {
    uint32_t failTransfer = 0;          // the n-th transfer (1-based, reads and writes) fails; 0 none
    uint32_t failTransferCount = 1;     // ... and this many transfers after it
    uint32_t shortReadMax = 0;          // every bulk-in returns at most this many bytes; 0 none
    bool stuckBusy = false;             // the command register never reads idle after a command
    bool neverHome = false;             // the home sensor never sees the carriage
    bool lockFails = false;             // the device lock is never granted
    uint32_t unplugAfterTransfers = 0;  // the device disappears after this many transfers; 0 never
    uint32_t unplugAtLine = 0;          // ... or when the n-th scan line of the device is made
    // A system suspend and resume after the n-th transfer: the chip's registers go back to
    // their power-on values and its DRAM (tables and lines) is lost; 0 never.
    uint32_t suspendAfterTransfers = 0;
    // Once unplugged, the machine stays away for this many attempts to find it (each
    // open lists the devices first), then a fresh one with no fault armed is plugged in.
    uint32_t replugAfterAttempts = 0;
    // The front end's offset DAC (registers 0x38-0x3A). A stuck one keeps its power-on
    // output, zero, whatever code it is given; a weak one (a sagging reference) moves the
    // black level a quarter of the way per code step.
    enum class OffsetDac { Working, Stuck, Weak };
    OffsetDac offsetDac = OffsetDac::Working;
};

// How the model is built. Defaults() gives the shipped machine; FromEnvironment() reads
// the LUMIKIT_VIRTUAL_* variables and the settings file (see the README).
struct VirtualScannerConfig {
    static constexpr int kLineSeparationFromModel = 1000;

    std::string glassPath;  // 24/8-bit BMP on the glass; empty: the built-in test chart
    double glassDpi = 0;    // resolution of that BMP; 0: from the file, else 300
    int modelNumber = 2;    // reported in bits 7-5 of register 0x02 (0-7)
    int homeInput = 1;      // sensor input (1 or 2) the home sensor is wired to
    uint64_t seed = 1;      // noise, non-uniformity and restart errors
    int lineSeparation = kLineSeparationFromModel;     // optical lines; default by model number
    bool chartFrame = false;                           // draw a black frame round the test chart
    enum class Lid { White, Black } lid = Lid::White;  // the lid's foam, or a black sheet on it
    VirtualFaults faults;
    double hostDelayMs = 16;  // host time per data transfer (image data, a table read back)
    double jitterLines = 0;   // carriage jitter at a stop and restart; 0 none
    enum class Speck { None, Glass, Strip } speck = Speck::None;
    int speckColumn = 0;  // optical pixels from the scan origin's left edge
    double flicker = 0;   // lamp flicker, relative amplitude; 0 none
    // The machine's own figures and the chip facts the datasheet text left open, each
    // with a default that keeps the shipped settings' scans as they are.
    // Black level of the front end at the power-on offset code, 12-bit counts at gain 1
    // (the mean over the sensor; the channels differ by a few counts). Below zero, a
    // driver that skips the offset calibration clips its blacks.
    double darkLevel = -15;
    double motorTopSpeed = 1.5;  // inch/s the motor holds at full current; above it, it slips
    // Resuming after a pause: at half the pause threshold, or at the threshold in 0x4F.
    enum class Resume { Half, Register } resume = Resume::Half;
    double holdUnitMs = 1000;  // one count of the hold-current time-out (0x55 bits 7-3)
    // The travel before the first line (0x4A-0x4B): counted in the chip's steps of the
    // stepping mode in use, or in full steps.
    enum class Travel { Steps, FullSteps } travel = Travel::Steps;
    // How each colour row answers the light its filter passes: curved, as the sensor's
    // own photo-response and the lamp's spectrum under its dyed filter make it (a little
    // more than proportional in red, a little less in blue), or linear.
    enum class Response { Curved, Linear } response = Response::Curved;
    // The lamp timer: after this many real seconds without use the machine switches its
    // lamp off and the next program finds it cold. Until then a machine left by one
    // program is taken up by the next as it was (see machine_state.h).
    double lampTimerSeconds = 60;

    static VirtualScannerConfig Defaults() { return {}; }
    // Settings file (LUMIKIT_VIRTUAL_CONFIG) first, then the single variables.
    static VirtualScannerConfig FromEnvironment();
    // Parses "key=value" lines (keys as the variables without the prefix, lower case);
    // false with a message in `error` on an unknown key or a bad value.
    static bool ParseSettings(const std::string& text, VirtualScannerConfig& config, std::string& error);
    // Parses a fault list such as "fail-transfer=12,short-read=64,busy".
    static bool ParseFaults(const std::string& text, VirtualFaults& faults, std::string& error);

    int EffectiveLineSeparation() const;
};

// Fixed facts of the machine; the shipped model settings files carry the same values.
struct MachineFacts {
    static constexpr uint32_t kCrystalHz = 48000000;
    static constexpr int kOpticalDpi = 600;
    static constexpr int kStepsPerInch = 600;
    static constexpr int kTotalPixels = 5410;
    static constexpr int kDarkPixels = 64;  // optically black pixels at the start
    static constexpr int kXStart = 200;     // first sensor pixel of the document area
    static constexpr int kYStart = 360;     // motor steps from home to the scan origin
    static constexpr int kRamKb = 512;
    static constexpr int kRamWiredKb = 2048;    // what bit 6 of 0x42 tells the chip it has
    static constexpr int kHomeInputBit = 0x20;  // 0x58: the home switch is on input 2
    static constexpr double kBedWidthIn = 8.5;
    static constexpr double kBedLengthIn = 11.7;
    static constexpr int kMinPosition = -40;                   // mechanical stop behind the home sensor
    static constexpr int kMaxPosition = kYStart + 7020 + 120;  // far end of travel
    static constexpr double kStripTopIn = -0.7;                // white calibration strip, glass y range
    static constexpr double kStripBottomIn = -0.1;
};

struct RectIn {
    double left, top, right, bottom;  // inches, glass coordinates
};

// Where the built-in chart's features lie on the glass (inches; x from the left edge of
// the document area, y from the scan origin towards the far end).
struct ChartGeometry {
    double pageWidth = 0, pageHeight = 0;
    double paperWhite = 0;
    RectIn blackBox{};              // axis-aligned black rectangle
    std::vector<RectIn> greySteps;  // grey ramp, light to dark
    std::vector<double> greyReflectance;
    std::vector<RectIn> colourPatches;  // red, green, blue, cyan, magenta, yellow
    std::vector<std::array<double, 3>> colourReflectance;
    std::array<std::array<double, 2>, 4> slantedSquare{};  // corners (x, y), clockwise
    double slantDegrees = 0;
    RectIn verticalLinePairs{};  // region of vertical bar groups
    RectIn horizontalLinePairs{};
    bool frame = false;
    RectIn frameOuter{}, frameInner{};  // the frame is the area between them
    RectIn calibrationStrip{};
};

struct VirtualCounters {
    uint64_t transfers = 0;  // raw writes plus raw reads
    uint64_t writes = 0, reads = 0;
    uint64_t bytesOut = 0, bytesIn = 0;
    uint64_t imageBytes = 0;       // bytes delivered from the image data port
    uint64_t linesMade = 0;        // scan lines that entered the chip's memory
    uint64_t linesLost = 0;        // lines that found the memory full
    uint64_t pauses = 0;           // times the memory reached the pause limit
    uint64_t overwritten = 0;      // image bytes written over lines not yet read (a fill
                                   // past the line buffer)
    uint64_t tableBytesHit = 0;    // image bytes written over the correction tables (a
                                   // memory set up larger than the machine has)
    uint64_t portMisuses = 0;      // table port bytes moved while scanning or unaddressed
    uint64_t lostSteps = 0;        // chip steps the carriage did not follow
    uint64_t holdReleases = 0;     // pauses the rotor fell to a full step (hold current off)
    uint64_t memoryRateLines = 0;  // lines stored only in part: more pixels than the DRAM takes
    uint64_t protocolErrors = 0;   // malformed packets and reads without a request
    uint64_t resets = 0;           // device resets
    uint64_t suspends = 0;         // system suspends the chip went through
};

// What a powered machine keeps while no program talks to it: the registers (an idle chip
// that is not suspended keeps them all), where the carriage stands and how warm each lamp
// is and whether it is lit. Its tables in DRAM are not part of it: a driver loads them
// for every scan.
struct KeptState {
    std::array<uint8_t, 128> registers{};  // 0x08-0x7F; the ports and status below are not kept
    double carriage = 0;                   // motor steps from the home sensor's switching point
    // A move still running goes on without the program (the chip needs no one to finish
    // it): where it leaves the carriage. The next program finds it there: a virtual
    // machine runs far faster than real time, so the real time between two programs says
    // nothing about how far a move got.
    double carriageAtRest = 0;
    Lamp::State lamps[2];        // channel A, channel B
    uint64_t machineMicros = 0;  // the machine's own time when it was kept
};

class VirtualScanner {
public:
    explicit VirtualScanner(const VirtualScannerConfig& config);
    // A machine that lives in `clock` (not owned, outlives it) rather than the process
    // clock of the virtual machine: a second scanner beside the first.
    VirtualScanner(const VirtualScannerConfig& config, platform::VirtualClock& clock);
    ~VirtualScanner();
    VirtualScanner(const VirtualScanner&) = delete;
    VirtualScanner& operator=(const VirtualScanner&) = delete;

    // --- The bus, as the device seam drives it ---------------------------------------
    bool BulkOut(const uint8_t* data, uint32_t length);
    bool BulkIn(uint8_t* buffer, uint32_t length, uint32_t& received);
    bool UsbReset();
    bool Lock(uint32_t timeoutMs);
    void Unlock();
    bool Unplugged() const;

    // --- Inspection for tests ---------------------------------------------------------
    const VirtualScannerConfig& Config() const { return m_config; }
    uint8_t Register(int reg);
    std::array<uint8_t, 128> Registers();
    // kind 0 offset, 1 shading, 2 gamma; channel 0-2.
    std::vector<uint8_t> Memory(int kind, int channel);
    double CarriagePosition();  // motor steps from the home sensor's switching point
    bool Busy();                // the command register would read non-zero
    size_t FifoBytes();
    VirtualCounters Counters();
    uint64_t NowMicros();
    // The clock this machine spends its time on.
    platform::VirtualClock& MachineClock() { return *m_clock; }

    // Ground truth: reflectance (0-1) of the glass under the given point, channel 0-2.
    double Reflectance(double xIn, double yIn, int channel) const;
    ChartGeometry Chart() const;
    // Glass y (inches) seen by colour row `channel` when the carriage is at `steps`.
    double RowGlassY(double steps, int channel) const;
    // Offset of each colour row behind the carriage reference, in motor steps.
    double RowOffsetSteps(int channel) const;

    // --- Fault injection ---------------------------------------------------------------
    void SetFaults(const VirtualFaults& faults);
    void Unplug();
    // Moves the carriage without the motor (a test setting the machine up).
    void PlaceCarriage(double steps);

    // --- The machine between programs ---------------------------------------------------
    // The state as it stands now.
    KeptState Kept();
    // Takes up a machine left in `state` `idleMicros` ago and untouched since: its
    // registers as they were, its carriage where a move running then ended, its lamps warmer or cooler by
    // that time; the chip is idle. Meant for a machine no one has talked to yet.
    void TakeUp(const KeptState& state, double idleMicros);
    // No program has used the machine for `idleMicros`, longer than its lamp timer: the
    // timer switched the lamp off (illumination mode 0x29 cleared) when it ran out, and the
    // tube has cooled since.
    void LampTimerRanOut(double idleMicros);

private:
    struct Impl;
    platform::VirtualClock* m_clock;
    std::unique_ptr<Impl> m;
    VirtualScannerConfig m_config;
};

// The process clock of the virtual machine (installed as the process clock when a
// virtual device is opened).
platform::VirtualClock& Clock();

// Replaces the attached model by a new one built from `config`; devices opened later
// talk to it. Devices already open keep the previous one.
void Configure(const VirtualScannerConfig& config);
// The attached model, built from the environment on first use.
VirtualScanner* ActiveScanner();
std::shared_ptr<VirtualScanner> ActiveScannerShared();

}  // namespace lumikit::virt
