// The chip's registers as the machine reads them: the 128 bytes the host writes, the
// clocks and sizes the sensor timing, the motor and the image memory take from them,
// and the offset, shading and gamma memories reached through registers 0x03-0x06.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumikit::virt {

class ImageMemory;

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

// The chip's correction tables: offset and shading (32 KB each) and gamma (4 KB), one of
// each per colour, at the top of the DRAM (see ImageMemory), loaded and read back through
// the data port 0x06. Register 0x03 selects the table; 0x04-0x05 hold a 14-bit word
// address that must be written after the select, and the address advances by one word
// for every two bytes moved. The port shares the DRAM with the line buffer and must not
// be used while the chip scans: the scan's line writes own the memory then and the port's
// bytes are lost.
class ChipMemories {
public:
    static constexpr int kOffset = 0, kShading = 1, kGamma = 2;
    static constexpr size_t kCorrectionBytes = 32768;
    static constexpr size_t kGammaBytes = 4096;

    explicit ChipMemories(ImageMemory& dram) : m_dram(dram) {}
    const uint8_t* At(int kind, int channel) const;
    size_t Size(int kind) const { return kind == kGamma ? kGammaBytes : kCorrectionBytes; }
    // The table select (0x03) or the address (0x04-0x05) was written.
    void Selected() { m_addressed = false; }
    void Addressed(const RegisterFile& regs);
    // Writes (or reads) one byte through the data port and steps the address; an
    // unselectable table gives 0. `scanning`: the chip is storing a scan's lines.
    uint8_t Byte(const RegisterFile& regs, bool write, uint8_t value, bool scanning);
    // Port accesses that went wrong: during a scan, or with no address after the select.
    uint64_t Misuses() const { return m_misuses; }
    // Power lost to the DRAM's refresh (a suspend): every table reads as noise.
    void Lose(uint64_t seed);

private:
    ImageMemory& m_dram;
    uint32_t m_word = 0;       // the port's word address counter (14 bits)
    bool m_lowByte = false;    // the next byte is the low byte of the word
    bool m_addressed = false;  // an address was written since the last select
    uint64_t m_misuses = 0;
};

}  // namespace lumikit::virt
