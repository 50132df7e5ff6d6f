// The full LM9831 register image (0x08-0x7F) from the model's sensor, timing,
// illumination, motor and paper-sensor settings, written in one block. Every reset
// starts from it; the per-scan computations later overwrite parts of it.
#include "chip/lm9831_registers.h"
#include "engine/lm9831.h"

namespace lumikit::engine {

using namespace chip;

namespace {

// Section names for the settings lookups below.
constexpr const char* kSensor = "Sensor Settings";
constexpr const char* kMiscTiming = "Misc Timing";
constexpr const char* kLineRate = "3 Channel Line Rate Settings";
constexpr const char* kIllumination = "Illumination Settings";
constexpr const char* kMotor = "Stepper Motor Settings";

}  // namespace

// Fills m_Registers field by field and ends by writing the reset block, whose result it returns.
// Scan origin, line length, crystal frequency, motor steps and top speed come from members, so
// those must hold the model's values before the call.
int CLM9831::SetupRegisters() {
    uint8_t* r = m_Registers;
    // A text setting sets a bit when it begins with the given word.
    auto bit = [this](const char* section, const char* key, const char* def, const char* word, int count,
                      uint8_t mask) -> uint8_t {
        // The count passed in is the length of the word, so text after the word in a setting does
        // not matter.
        return SettingBegins(section, key, def, word, count) ? mask : 0;
    };
    // Keeps the low eight bits: 300 becomes 44.
    auto low = [](auto value) { return static_cast<uint8_t>(value); };
    // Shifts are done unsigned: settings may hold any value, and what does not fit
    // the register simply falls off its top.
    auto shl = [](int value, int bits) { return static_cast<unsigned>(value) << bits; };

    r[kRegMclkDivider] = 0;
    r[kRegDataMode] = 0x1D;
    r[kRegSensorMode] = 0;

    uint8_t& sensor = r[kRegSensorConfig];
    // The reference aliases the register itself. It is cleared first because the settings below
    // only ever OR bits in, and a bit left from an earlier setup would otherwise survive.
    sensor = 0;
    sensor |= bit(kSensor, "Input_Polarity", "Negative", "Positive", 8, kSensorInputPositive);
    sensor |= bit(kSensor, "CDS", "On", "On", 2, kSensorCds);
    sensor |= bit(kSensor, "Sensor_Type", "Standard", "EvenOdd", 7, kSensorEvenOdd);
    // The two timing modes exclude each other; a setting that begins with neither word leaves both
    // bits clear.
    if (SettingBegins(kMiscTiming, "CIS_TR_Timing", "Off", "Mode1", 5))
        sensor |= kSensorCisTrMode1;
    else if (SettingBegins(kMiscTiming, "CIS_TR_Timing", "Off", "Mode2", 5))
        sensor |= kSensorCisTrMode2;
    sensor |= bit(kMiscTiming, "Fake_Optical_Black_Pixels", "Off", "On", 2, kSensorFakeOpticalBlack);

    // Signal polarities: a bit set inverts the signal.
    static constexpr struct {
        // The row number of a key is the number of its bit, so the order of the rows must not
        // change.
        const char* key;
        // Text handed to the lookup as the default. With these defaults only TR1, row 5, is
        // inverted, which gives 0x20.
        const char* def;
    } kPolarity[] = {
        {"Phi1_Polarity", "Positive"}, {"Phi2_Polarity", "Positive"}, {"RS_Polarity", "Positive"},
        {"CP1_Polarity", "Positive"},  {"CP2_Polarity", "Positive"},  {"TR1_Polarity", "Negative"},
        {"TR2_Polarity", "Positive"},
    };
    r[kRegSignalPolarity] = 0;
    for (int i = 0; i < 7; ++i)
        r[kRegSignalPolarity] |=
            bit(kSensor, kPolarity[i].key, kPolarity[i].def, "Negative", 8, static_cast<uint8_t>(1u << i));

    // Which sensor signals the chip drives.
    static constexpr struct {
        // As above, the row number is the bit number, so this table lists the signals in the same
        // order as the polarity table.
        const char* key;
        const char* def;
    } kStatus[] = {
        {"Phi1_Status", "Active"},  {"Phi2_Status", "Active"},  {"RS_Status", "Active"},
        {"CP1_Status", "Disabled"}, {"CP2_Status", "Disabled"}, {"TR1_Status", "Active"},
        {"TR2_Status", "Disabled"},
    };
    // With the defaults rows 0, 1, 2 and 5 are active, which gives 0x27 before the pulse setting
    // is looked at.
    r[kRegSignalEnable] = 0;
    for (int i = 0; i < 7; ++i)
        r[kRegSignalEnable] |=
            bit(kSensor, kStatus[i].key, kStatus[i].def, "Active", 6, static_cast<uint8_t>(1u << i));
    // Only the value 2 sets the extra bit; any other number leaves a single pulse.
    if (SettingInt(kSensor, "TR_Pulse", 1) == 2) r[kRegSignalEnable] |= kSignalTwoTrPulses;

    // Duration and guardband share this byte. The duration is stored first and the guardband ORed
    // in above it, so the duration has to stay below bit kTrGuardbandShift.
    r[kRegTrPulse] = low(SettingInt(kSensor, "TR_Pulse_Duration", 3));
    r[kRegTrPulse] |= low(shl(SettingInt(kSensor, "TR_PHI_Guardband_Duration", 1), kTrGuardbandShift));

    r[kRegIntegrationAdjust] = 0;
    r[kRegFixed1A] = 1;
    r[kRegFixed1B] = 1;
    r[kRegOpticalBlackStart] = low(SettingInt(kMiscTiming, "Optical_Black_Pixels_Start", 15));
    r[kRegOpticalBlackEnd] = low(SettingInt(kMiscTiming, "Optical_Black_Pixels_End", 50));
    // The start and end of the line are cut to the 16 bits of their register pairs.
    SetShadow16(kRegActivePixelStart, static_cast<uint16_t>(m_nXStart));
    SetShadow16(kRegLineEnd, static_cast<uint16_t>(m_nTotalPixels));

    uint8_t& colorMode = r[kRegColorMode];
    // Values other than 1, 2 and 3, including the default 15, select pixel rate. Each case assigns
    // the whole register, so this must come before the gray channel and TR bits are ORed in.
    switch (SettingInt(kMiscTiming, "Color_Mode", 15)) {
        case 1: colorMode = kColorModeLineRate; break;
        case 2: colorMode = kColorModeOneChannel; break;
        case 3: colorMode = kColorModeOneChannel | kColorModeLineRate; break;
        default: colorMode = kColorModePixelRate; break;
    }
    // At most one gray bit is set; a word other than Green or Blue leaves both clear.
    if (SettingBegins(kMiscTiming, "Gray_Channel", "Green", "Green", 5))
        colorMode |= kColorModeGrayGreen;
    else if (SettingBegins(kMiscTiming, "Gray_Channel", "Green", "Blue", 4))
        colorMode |= kColorModeGrayBlue;
    if (SettingInt(kLineRate, "TR_Red", 0) != 0) colorMode |= kColorModeTrRed;
    if (SettingInt(kLineRate, "TR_Green", 0) != 0) colorMode |= kColorModeTrGreen;
    if (SettingInt(kLineRate, "TR_Blue", 0) != 0) colorMode |= kColorModeTrBlue;

    // The three settings are packed two bits apart: red 1, green 2 and blue 3 make 1 + 8 + 48 =
    // 57.
    r[kRegTrDrop] |= low(static_cast<unsigned>(SettingInt(kLineRate, "TR_Red_Drop", 0)) +
                         shl(SettingInt(kLineRate, "TR_Green_Drop", 0), 2) +
                         shl(SettingInt(kLineRate, "TR_Blue_Drop", 0), 4));
    r[kRegFixed28] = 0;

    m_Carriage.LoadIlluminationMode();

    SetShadow16(kRegGreenPwmDuty,
                static_cast<uint16_t>(SettingInt(kIllumination, "Green_PWM_Duty_Cycle_High", 4095)));
    SetLamp(1, 0);
    SetShadow16(kRegGreenLampOn, static_cast<uint16_t>(SettingInt(kIllumination, "Green_Lamp_On", 0)));
    SetShadow16(kRegGreenLampOff, static_cast<uint16_t>(SettingInt(kIllumination, "Green_Lamp_Off", 0)));

    // Neutral front end until calibration finds the real offsets and gains.
    for (int c = 0; c < 3; ++c) {
        // The offset registers of the three channels are consecutive, and so are the gain
        // registers, so the channel number serves as the index.
        r[kRegAdcOffset + c] = kAdcOffsetZero;
        r[kRegAdcGain + c] = kAdcGainLowest;
    }
    r[kRegFixed40] = 0x40;
    r[kRegFixed41] = 0;
    r[kRegMemoryConfig] = MemoryConfig(kMemoryBase);
    r[kRegFixed43] = 0;
    r[kRegFixed44] = 0;

    uint8_t& motor = r[kRegMotorControl];
    // Cleared for the same reason as the sensor configuration: the lines below only add bits.
    motor = 0;
    motor |= bit(kMotor, "Stepping", "Micro", "Micro", 5, kMotorMicroStepping);
    motor |= bit(kMotor, "Phase_A_Polarity", "Positive", "Negative", 8, kMotorPhaseANegative);
    motor |= bit(kMotor, "Phase_B_Polarity", "Positive", "Negative", 8, kMotorPhaseBNegative);
    // Word and default are the same text, so the outputs are on unless the setting says something
    // else.
    motor |= bit(kMotor, "Stepper_Motor_Output_Status", "stepper_motor_outputs", "stepper_motor_outputs", 21,
                 kMotorOn);

    // Step size of the fastest scan the motor allows, for both step-size registers.
    // Zero or nonsense speeds in the settings must not turn into an undefined
    // conversion; they give the slowest step instead.
    const double stepSize =
        static_cast<double>(m_nCrystalFreq) / 24.0 / (4.0 * m_nMotorStepsPerInch * m_dMaxScanSpeed);
    // Stays in force when the quotient is negative, too large, infinite or not a number, since
    // each of these fails the test below. As a normal case, a 48 MHz crystal, 300 steps per inch
    // and a top speed of 2 give 2000000 / 2400, cut to 833.
    unsigned step = 0xFFFF;
    if (stepSize >= 0.0 && stepSize < 2147483648.0)
        step = static_cast<unsigned>(static_cast<int32_t>(stepSize));
    SetShadow16(kRegScanStepSize, step & 0xFFFF);
    SetShadow16(kRegFastStepSize, step & 0xFFFF);

    SetShadow16(kRegStartOfScan, static_cast<uint16_t>(m_nYStart));
    SetShadow16(kRegStepsAfterPaperSensor,
                static_cast<uint16_t>(SettingInt(kMotor, "Steps_to_Scan_After_PS2", 0)));
    r[kRegPauseLimit] = 1;
    r[kRegResumeLimit] = 1;
    r[kRegStepsToReverse] = low(SettingInt(kMotor, "Steps_To_Reverse", 40));
    // Three fields share this byte, each shifted to its own place; bits pushed above bit 7 are
    // dropped by the final narrowing.
    r[kRegAcceleration] = low(shl(SettingInt(kMotor, "Steps_Stopped", 1), kAccelStoppedShift) |
                              shl(SettingInt(kMotor, "Steps_25", 3), kAccel25Shift) |
                              shl(SettingInt(kMotor, "Steps_50", 3), kAccel50Shift));
    SetShadow16(kRegDataPixelDelay, 1);
    r[kRegExtraLines] = low(SettingInt(kMotor, "Non_Reversing_Extra_Lines", 3));
    // The kick-start steps occupy the low end of the byte and the timeout sits above them, so a
    // large step count would run into the timeout.
    r[kRegHoldCurrent] = low(shl(SettingInt(kMotor, "Hold_Current_Timeout", 3), kHoldCurrentShift) |
                             static_cast<unsigned>(SettingInt(kMotor, "KickStart_Steps", 0)));
    r[kRegMotorPwmFrequency] = low(SettingInt(kMotor, "Stepper_PWM_Frequency", 15));
    r[kRegMotorPwmDuty] = low(SettingInt(kMotor, "Stepper_PWM_Duty_Cycle", 15));
    // The setting holds the raw register value, so it is stored without any decoding.
    r[kRegPaperSensor] = low(SettingInt("Paper Sensor", "REG_0x58", 15));

    Log("CLM9831::SetupRegisters", true);
    // Has to stay last, because the block must include everything set above.
    return WriteRegisters(kResetBlockFirst, kResetBlockCount);
}

}  // namespace lumikit::engine
