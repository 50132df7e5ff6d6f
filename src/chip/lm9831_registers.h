// Names of the LM9831 registers and of the bits the driver uses in them.
//
// The chip is programmed through 128 8-bit registers; 16-bit values take two
// registers, high byte first, and are named by their first (high) register. Only the
// meaning the driver relies on is named here: names only, no arithmetic, so that the
// engine and the virtual scanner can both use them without sharing any logic.
#pragma once

#include <cstdint>

namespace lumikit::chip {

// ---- status, data and table memories ----
constexpr int kRegDataPort = 0x00;       // image data, read without increment
constexpr int kRegDataAvailable = 0x01;  // non-zero while the chip holds image data
constexpr int kRegStatus = 0x02;         // model number and sensor inputs
constexpr int kRegMemorySelect = 0x03;   // memory kind and channel for the data port below
constexpr int kRegMemoryAddress = 0x04;  // 0x04-0x05: start address in that memory
constexpr int kRegMemoryData = 0x06;     // table memory data, written without increment
constexpr int kRegCommand = 0x07;        // starts and stops scans and moves

// ---- clocks, sensor and line timing ----
constexpr int kRegMclkDivider = 0x08;     // (master-clock divider - 1) x 2
constexpr int kRegDataMode = 0x09;        // horizontal divider code and sample size
constexpr int kRegSensorMode = 0x0A;      // pixel-rate multiplier of the line length
constexpr int kRegSensorConfig = 0x0B;    // input polarity, CDS, sensor type, CIS TR timing
constexpr int kRegSignalPolarity = 0x0C;  // a set bit inverts a sensor signal
constexpr int kRegSignalEnable = 0x0D;    // which sensor signals are driven; TR pulse count
constexpr int kRegTrPulse = 0x0E;         // TR pulse duration and guard band
constexpr int kRegSensorTiming = 0x0F;    // 0x0F-0x18: ten sensor pulse positions
constexpr int kSensorTimingCount = 10;
constexpr int kRegIntegrationAdjust = 0x19;  // integration-time adjustment (ITA)
constexpr int kRegOpticalBlackStart = 0x1C;
constexpr int kRegOpticalBlackEnd = 0x1D;
constexpr int kRegActivePixelStart = 0x1E;  // 16 bits: first active sensor pixel
constexpr int kRegLineEnd = 0x20;           // 16 bits: total pixels of a sensor line
constexpr int kRegDataPixelStart = 0x22;    // 16 bits: DPS, first pixel delivered
constexpr int kRegDataPixelEnd = 0x24;      // 16 bits: DPE, pixel after the last
constexpr int kRegColorMode = 0x26;         // line/pixel-rate colour mode, grey channel, TR per colour
constexpr int kRegTrDrop = 0x27;            // TR pulses dropped per colour

// ---- illumination ----
constexpr int kRegIllumination = 0x29;  // illumination mode; 0 = lamps off
constexpr int kRegGreenPwmDuty = 0x2A;  // 16 bits
constexpr int kRegLampAOn = 0x2C;       // 16 bits: channel A (reflective lamp) on time
constexpr int kRegLampAOff = 0x2E;      // 16 bits: channel A off time
constexpr int kRegGreenLampOn = 0x30;   // 16 bits
constexpr int kRegGreenLampOff = 0x32;  // 16 bits
constexpr int kRegLampBOn = 0x34;       // 16 bits: channel B (transparency lamp) on time
constexpr int kRegLampBOff = 0x36;      // 16 bits: channel B off time

// ---- analogue front end and memory ----
constexpr int kRegAdcOffset = 0x38;     // 0x38-0x3A: offset codes red, green, blue
constexpr int kRegAdcGain = 0x3B;       // 0x3B-0x3D: gain codes red, green, blue
constexpr int kRegMemoryConfig = 0x42;  // RAM layout and the per-pixel corrections in use

// ---- stepper motor ----
constexpr int kRegMotorControl = 0x45;           // stepping, phase polarities, motor output
constexpr int kRegScanStepSize = 0x46;           // 16 bits: SS, step size while scanning
constexpr int kRegFastStepSize = 0x48;           // 16 bits: step size of moves
constexpr int kRegStartOfScan = 0x4A;            // 16 bits: STS, or the step count of a move
constexpr int kRegStepsAfterPaperSensor = 0x4C;  // 16 bits
constexpr int kRegPauseLimit = 0x4E;             // memory fill that pauses the carriage
constexpr int kRegResumeLimit = 0x4F;
constexpr int kRegStepsToReverse = 0x50;  // bits 5-0: steps back before a resumed scan
constexpr int kRegAcceleration = 0x51;    // steps stopped, at 25 % and at 50 % speed
constexpr int kRegDataPixelDelay = 0x52;  // 16 bits: DPD
constexpr int kRegExtraLines = 0x54;      // bits 2-0: non-reversing extra lines
constexpr int kRegHoldCurrent = 0x55;     // hold-current time-out and kick-start steps
constexpr int kRegMotorPwmFrequency = 0x56;
constexpr int kRegMotorPwmDuty = 0x57;
constexpr int kRegPaperSensor = 0x58;  // sensor input configuration
constexpr int kRegMiscIo = 0x59;       // 0x59-0x5B: miscellaneous I/O lines

// ---- registers the driver only loads with fixed values at reset ----
constexpr int kRegFixed1A = 0x1A;
constexpr int kRegFixed1B = 0x1B;
constexpr int kRegFixed28 = 0x28;
constexpr int kRegFixed40 = 0x40;
constexpr int kRegFixed41 = 0x41;
constexpr int kRegFixed43 = 0x43;
constexpr int kRegFixed44 = 0x44;

// ---- register blocks ----
constexpr int kRegisterCount = 0x80;
constexpr int kResetBlockFirst = 0x08;  // the full image written at reset: 0x08-0x7F
constexpr int kResetBlockCount = kRegisterCount - kResetBlockFirst;
constexpr int kScanBlockFirst = 0x08;  // the block written for every scan: 0x08-0x5E
constexpr int kScanBlockCount = 87;
constexpr int kDumpFirst = 0x07;  // the register dump of the log: 0x07-0x5E
constexpr int kDumpCount = 88;

// ---- kRegCommand values ----
constexpr uint8_t kCmdIdle = 0x00;
constexpr uint8_t kCmdForward = 0x01;  // carriage away from home
constexpr uint8_t kCmdHome = 0x02;     // carriage home
constexpr uint8_t kCmdScan = 0x03;
constexpr uint8_t kCmdCounted = 0x04;       // added to a move: stop after kRegStartOfScan steps
constexpr uint8_t kCmdStopPulse = 0x20;     // part of the stop pulse
constexpr uint8_t kCmdFirstForeign = 0x08;  // this value and above are no command of the driver

// ---- kRegStatus ----
constexpr int kStatusModelShift = 5;  // bits 7-5: model number
constexpr uint8_t kStatusHomeSensor1 = 0x01;
constexpr uint8_t kStatusHomeSensor2 = 0x02;

// ---- kRegPaperSensor: an input reads only while its configuration bit is clear ----
constexpr uint8_t kPaperSensorConfig1 = 0x02;
constexpr uint8_t kPaperSensorConfig2 = 0x10;

// ---- kRegMemorySelect ----
constexpr uint8_t kMemoryChannel1 = 0x04;  // added to the memory kind for green
constexpr uint8_t kMemoryChannel2 = 0x08;  // added to the memory kind for blue

// ---- kRegDataMode ----
constexpr uint8_t kDataModeDividerMask = 0x07;  // horizontal divider code
constexpr uint8_t kDataModeByteSamples = 0x18;  // 8-bit samples (colour and grey)
constexpr uint8_t kDataModeWideSamples = 0x20;  // more than 8 bits per sample

// ---- kRegSensorMode ----
constexpr uint8_t kSensorModePixelRateMask = 0x03;
constexpr int kSensorModeMultiplierShift = 2;  // bits 3-2

// ---- kRegSensorConfig ----
constexpr uint8_t kSensorInputPositive = 0x01;
constexpr uint8_t kSensorCds = 0x02;
constexpr uint8_t kSensorEvenOdd = 0x04;
constexpr uint8_t kSensorCisTrMode1 = 0x08;
constexpr uint8_t kSensorCisTrMode2 = 0x10;
constexpr int kSensorCisTrShift = 3;  // bits 4-3
constexpr uint8_t kSensorFakeOpticalBlack = 0x20;

// ---- kRegSignalEnable ----
constexpr uint8_t kSignalTwoTrPulses = 0x80;
constexpr int kSignalTwoTrPulsesShift = 7;

// ---- kRegTrPulse ----
constexpr uint8_t kTrPulseDurationMask = 0x0F;
constexpr int kTrGuardbandShift = 4;

// ---- kRegColorMode ----
constexpr uint8_t kColorModeMask = 0x07;        // bits 2-0
constexpr uint8_t kColorModePixelRate = 0x00;   // three channels per pixel
constexpr uint8_t kColorModeLineRate = 0x01;    // three channels, one line each
constexpr uint8_t kColorModeOneChannel = 0x04;  // one channel (grey and line art)
constexpr int kColorModeGrayShift = 3;          // bits 4-3: grey channel, 0 red, 1 green, 2 blue
constexpr uint8_t kColorModeGrayGreen = 0x08;
constexpr uint8_t kColorModeGrayBlue = 0x10;
constexpr uint8_t kColorModeTrRed = 0x20;
constexpr uint8_t kColorModeTrGreen = 0x40;
constexpr uint8_t kColorModeTrBlue = 0x80;

// ---- kRegAdcOffset / kRegAdcGain: 6-bit codes ----
constexpr uint8_t kAdcOffsetNegative = 0x20;  // offset sign: set lowers the black level
constexpr uint8_t kAdcMagnitudeMask = 0x1F;   // offset magnitude, or gain step
constexpr uint8_t kAdcCodeMask = 0x3F;
constexpr uint8_t kAdcOffsetZero = 0x20;  // sign set, magnitude 0
constexpr uint8_t kAdcGainTriple = 0x20;  // gain code: three times the gain of the step
constexpr uint8_t kAdcGainLowest = 0x00;  // the front end's lowest gain, 0.93

// ---- kRegMemoryConfig ----
constexpr uint8_t kMemoryRam2048 = 0x40;  // the 2048 KB layout
constexpr uint8_t kMemoryBase = 0x20;
constexpr uint8_t kMemoryNoCorrection = 0x21;     // stationary calibration scans
constexpr uint8_t kMemoryOffsetOn = 0x24;         // per-pixel offsets applied
constexpr uint8_t kMemoryOffsetShadingOn = 0x26;  // per-pixel offsets and shading applied

// ---- kRegMotorControl ----
constexpr uint8_t kMotorMicroStepping = 0x03;
constexpr uint8_t kMotorPhaseANegative = 0x04;
constexpr uint8_t kMotorPhaseBNegative = 0x08;
constexpr uint8_t kMotorOn = 0x10;  // the carriage moves with the scan

// ---- kRegStepsToReverse / kRegAcceleration / kRegExtraLines ----
constexpr uint8_t kStepsToReverseMask = 0x3F;
constexpr int kAccelStoppedShift = 2;
constexpr int kAccel25Shift = 4;  // bits 5-4
constexpr int kAccel50Shift = 6;  // bits 7-6
constexpr uint8_t kExtraLinesMask = 0x07;
constexpr int kHoldCurrentShift = 3;

// ---- lamp timing: on 1 and off 0x3FFF light the lamp for the whole line ----
constexpr uint16_t kLampLitOn = 0x0001;
constexpr uint16_t kLampLitOff = 0x3FFF;

}  // namespace lumikit::chip
