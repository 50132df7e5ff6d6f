// The full LM9831 register image (0x08-0x7F) from the model's sensor, timing,
// illumination, motor and paper-sensor settings, written in one block. Every reset
// starts from it; the per-scan computations later overwrite parts of it.
#include "engine/lm9831.h"

namespace lumikit::engine {

namespace {

constexpr const char* kSensor = "Sensor Settings";
constexpr const char* kMiscTiming = "Misc Timing";
constexpr const char* kLineRate = "3 Channel Line Rate Settings";
constexpr const char* kIllumination = "Illumination Settings";
constexpr const char* kMotor = "Stepper Motor Settings";

}  // namespace

int CLM9831::SetupRegisters() {
    uint8_t* r = m_Registers;
    // A text setting sets a bit when it begins with the given word.
    auto bit = [this](const char* section, const char* key, const char* def, const char* word,
                      int count, uint8_t mask) -> uint8_t {
        return SettingBegins(section, key, def, word, count) ? mask : 0;
    };
    auto low = [](auto value) { return static_cast<uint8_t>(value); };
    // Shifts are done unsigned: settings may hold any value, and what does not fit
    // the register simply falls off its top.
    auto shl = [](int value, int bits) { return static_cast<unsigned>(value) << bits; };

    r[0x08] = 0;
    r[0x09] = 0x1D;
    r[0x0A] = 0;

    r[0x0B] = 0;
    r[0x0B] |= bit(kSensor, "Input_Polarity", "Negative", "Positive", 8, 0x01);
    r[0x0B] |= bit(kSensor, "CDS", "On", "On", 2, 0x02);
    r[0x0B] |= bit(kSensor, "Sensor_Type", "Standard", "EvenOdd", 7, 0x04);
    if (SettingBegins(kMiscTiming, "CIS_TR_Timing", "Off", "Mode1", 5))
        r[0x0B] |= 0x08;
    else if (SettingBegins(kMiscTiming, "CIS_TR_Timing", "Off", "Mode2", 5))
        r[0x0B] |= 0x10;
    r[0x0B] |= bit(kMiscTiming, "Fake_Optical_Black_Pixels", "Off", "On", 2, 0x20);

    // Signal polarities: a bit set inverts the signal.
    static constexpr struct { const char* key; const char* def; } kPolarity[] = {
        {"Phi1_Polarity", "Positive"}, {"Phi2_Polarity", "Positive"}, {"RS_Polarity", "Positive"},
        {"CP1_Polarity", "Positive"},  {"CP2_Polarity", "Positive"},  {"TR1_Polarity", "Negative"},
        {"TR2_Polarity", "Positive"},
    };
    r[0x0C] = 0;
    for (int i = 0; i < 7; ++i)
        r[0x0C] |= bit(kSensor, kPolarity[i].key, kPolarity[i].def, "Negative", 8,
                       static_cast<uint8_t>(1u << i));

    // Which sensor signals the chip drives.
    static constexpr struct { const char* key; const char* def; } kStatus[] = {
        {"Phi1_Status", "Active"},   {"Phi2_Status", "Active"},   {"RS_Status", "Active"},
        {"CP1_Status", "Disabled"}, {"CP2_Status", "Disabled"}, {"TR1_Status", "Active"},
        {"TR2_Status", "Disabled"},
    };
    r[0x0D] = 0;
    for (int i = 0; i < 7; ++i)
        r[0x0D] |= bit(kSensor, kStatus[i].key, kStatus[i].def, "Active", 6,
                       static_cast<uint8_t>(1u << i));
    if (SettingInt(kSensor, "TR_Pulse", 1) == 2) r[0x0D] |= 0x80;

    r[0x0E] = low(SettingInt(kSensor, "TR_Pulse_Duration", 3));
    r[0x0E] |= low(shl(SettingInt(kSensor, "TR_PHI_Guardband_Duration", 1), 4));

    r[0x19] = 0;
    r[0x1A] = 1;
    r[0x1B] = 1;
    r[0x1C] = low(SettingInt(kMiscTiming, "Optical_Black_Pixels_Start", 15));
    r[0x1D] = low(SettingInt(kMiscTiming, "Optical_Black_Pixels_End", 50));
    SetShadow16(0x1E, static_cast<uint16_t>(m_nXStart));
    SetShadow16(0x20, static_cast<uint16_t>(m_nTotalPixels));

    switch (SettingInt(kMiscTiming, "Color_Mode", 15)) {
        case 1: r[0x26] = 1; break;
        case 2: r[0x26] = 4; break;
        case 3: r[0x26] = 5; break;
        default: r[0x26] = 0; break;
    }
    if (SettingBegins(kMiscTiming, "Gray_Channel", "Green", "Green", 5))
        r[0x26] |= 0x08;
    else if (SettingBegins(kMiscTiming, "Gray_Channel", "Green", "Blue", 4))
        r[0x26] |= 0x10;
    if (SettingInt(kLineRate, "TR_Red", 0) != 0) r[0x26] |= 0x20;
    if (SettingInt(kLineRate, "TR_Green", 0) != 0) r[0x26] |= 0x40;
    if (SettingInt(kLineRate, "TR_Blue", 0) != 0) r[0x26] |= 0x80;

    r[0x27] |= low(static_cast<unsigned>(SettingInt(kLineRate, "TR_Red_Drop", 0)) +
                   shl(SettingInt(kLineRate, "TR_Green_Drop", 0), 2) +
                   shl(SettingInt(kLineRate, "TR_Blue_Drop", 0), 4));
    r[0x28] = 0;

    // An unknown illumination mode keeps whatever the register held before.
    if (SettingBegins(kIllumination, "Illumination_Mode", "Mode1", "Off", 3))
        r[0x29] = 0;
    else if (SettingBegins(kIllumination, "Illumination_Mode", "Mode1", "Mode1", 5))
        r[0x29] = 1;
    else if (SettingBegins(kIllumination, "Illumination_Mode", "Mode1", "Mode2", 5))
        r[0x29] = 2;
    else if (SettingBegins(kIllumination, "Illumination_Mode", "Mode1", "Mode3", 5))
        r[0x29] = 3;

    SetShadow16(0x2A, static_cast<uint16_t>(SettingInt(kIllumination, "Green_PWM_Duty_Cycle_High", 4095)));
    SetLamp(1, 0);
    SetShadow16(0x30, static_cast<uint16_t>(SettingInt(kIllumination, "Green_Lamp_On", 0)));
    SetShadow16(0x32, static_cast<uint16_t>(SettingInt(kIllumination, "Green_Lamp_Off", 0)));

    // Neutral front end until calibration finds the real offsets and gains.
    r[0x38] = r[0x39] = r[0x3A] = 0x20;
    r[0x3B] = r[0x3C] = r[0x3D] = 0;
    r[0x40] = 0x40;
    r[0x41] = 0;
    r[0x42] = m_nRamSize == 2048 ? 0x60 : 0x20;
    r[0x43] = 0;
    r[0x44] = 0;

    r[0x45] = 0;
    r[0x45] |= bit(kMotor, "Stepping", "Micro", "Micro", 5, 0x03);
    r[0x45] |= bit(kMotor, "Phase_A_Polarity", "Positive", "Negative", 8, 0x04);
    r[0x45] |= bit(kMotor, "Phase_B_Polarity", "Positive", "Negative", 8, 0x08);
    r[0x45] |= bit(kMotor, "Stepper_Motor_Output_Status", "stepper_motor_outputs",
                   "stepper_motor_outputs", 21, 0x10);

    // Step size of the fastest scan the motor allows, for both step-size registers.
    // Zero or nonsense speeds in the settings must not turn into an undefined
    // conversion; they give the slowest step instead.
    const double stepSize = static_cast<double>(m_nCrystalFreq) / 24.0 /
                            (4.0 * m_nMotorStepsPerInch * m_dMaxScanSpeed);
    unsigned step = 0xFFFF;
    if (stepSize >= 0.0 && stepSize < 2147483648.0) step = static_cast<unsigned>(static_cast<int32_t>(stepSize));
    SetShadow16(0x46, step & 0xFFFF);
    SetShadow16(0x48, step & 0xFFFF);

    SetShadow16(0x4A, static_cast<uint16_t>(m_nYStart));
    SetShadow16(0x4C, static_cast<uint16_t>(SettingInt(kMotor, "Steps_to_Scan_After_PS2", 0)));
    r[0x4E] = 1;
    r[0x4F] = 1;
    r[0x50] = low(SettingInt(kMotor, "Steps_To_Reverse", 40));
    r[0x51] = low(shl(SettingInt(kMotor, "Steps_Stopped", 1), 2) |
                  shl(SettingInt(kMotor, "Steps_25", 3), 4) | shl(SettingInt(kMotor, "Steps_50", 3), 6));
    r[0x52] = 0;
    r[0x53] = 1;
    r[0x54] = low(SettingInt(kMotor, "Non_Reversing_Extra_Lines", 3));
    r[0x55] = low(shl(SettingInt(kMotor, "Hold_Current_Timeout", 3), 3) |
                  static_cast<unsigned>(SettingInt(kMotor, "KickStart_Steps", 0)));
    r[0x56] = low(SettingInt(kMotor, "Stepper_PWM_Frequency", 15));
    r[0x57] = low(SettingInt(kMotor, "Stepper_PWM_Duty_Cycle", 15));
    r[0x58] = low(SettingInt("Paper Sensor", "REG_0x58", 15));

    Log("CLM9831::SetupRegisters", true);
    return WriteRegisters(0x08, 0x80 - 0x08);
}

}  // namespace lumikit::engine
