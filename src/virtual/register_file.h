// The chip's registers as the machine reads them: the 128 bytes the host writes, the
// clocks and sizes the sensor timing, the motor and the image memory take from them,
// and the offset, shading and gamma memories reached through registers 0x03-0x06.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumikit::virt {

struct RegisterFile {
    uint8_t r[128] = {};

    // Two registers holding one value, high byte first.
    uint16_t Word(int reg) const { return uint16_t(r[reg] << 8 | r[reg + 1]); }

    double Mclk() const;
    int Mode() const;
    bool GreyMode() const;
    bool LineRateColour() const;
    int ColourFactor() const;
    // One pixel period of the sensor timing generator, in microseconds.
    double TickMicros() const;
    // Line timing of the present set-up (see LineTiming).
    double IntegrationMicros() const;
    double LinePeriodMicros() const;
    double MoveStepMicros() const;
    double ScanStepMicros() const;
    bool MotorEnabled() const;
    // The memory the chip believes it has, and the pause limit in its 1/256 parts.
    size_t WiredBytes() const;
    size_t PauseBytes() const;
    int HomeInputSelected() const;
    int Steps25() const;
    int Steps50() const;
    // Part of the line during which a lamp channel is on (its on and off registers).
    double LampFraction(int onReg, int offReg) const;
};

// The chip's correction memories: offset and shading (32 KB each) and gamma (4 KB), one
// of each per colour, loaded and read back a byte at a time through the memory port.
class ChipMemories {
public:
    static constexpr int kOffset = 0, kShading = 1, kGamma = 2;
    static constexpr size_t kCorrectionBytes = 32768;
    static constexpr size_t kGammaBytes = 4096;

    ChipMemories();
    const std::vector<uint8_t>& At(int kind, int channel) const { return m_mem[kind][channel]; }
    // Writes (or reads) one byte of the memory register 0x03 selects at the address in
    // 0x04-0x05, and steps the address; an unselectable memory gives 0.
    uint8_t Byte(RegisterFile& regs, bool write, uint8_t value);

private:
    std::vector<uint8_t> m_mem[3][3];
};

}  // namespace lumikit::virt
