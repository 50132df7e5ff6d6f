#include "virtual/register_file.h"

#include <algorithm>

#include "chip/lm9831_registers.h"
#include "virtual/image_memory.h"
#include "virtual/line_timing.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

using F = MachineFacts;

double RegisterFile::Mclk() const { return r[chip::kRegMclkDivider] / 2.0 + 1.0; }
int RegisterFile::Mode() const { return r[chip::kRegColorMode] & chip::kColorModeMask; }
bool RegisterFile::GreyMode() const { return Mode() == chip::kColorModeOneChannel; }
bool RegisterFile::LineRateColour() const { return Mode() == chip::kColorModeLineRate || Mode() == 5; }
// Colour at pixel rate stretches the pixel period threefold; line-rate colour keeps it short and
// triples the integration time instead.
int RegisterFile::ColourFactor() const { return (GreyMode() || LineRateColour()) ? 1 : 3; }

// The pixel clock: the crystal divided by the master-clock divider, eight master clocks
// to a pixel period, three times that in pixel-rate colour where each pixel is sampled
// once per colour (48 MHz at divider 1 gives the datasheet's 6 MHz pixel rate, 2 M colour
// pixels per second).
double RegisterFile::TickMicros() const { return 8.0 * Mclk() * ColourFactor() * 1e6 / F::kCrystalHz; }

double RegisterFile::IntegrationMicros() const {
    return LineTiming::FromRegisters(*this).IntegrationMicros();
}
double RegisterFile::LinePeriodMicros() const { return LineTiming::FromRegisters(*this).LineMicros(); }

double RegisterFile::MoveStepMicros() const {
    return 4.0 * std::max<uint16_t>(Word(chip::kRegFastStepSize), 1) * TickMicros();
}
double RegisterFile::ScanStepMicros() const {
    return 4.0 * std::max<uint16_t>(Word(chip::kRegScanStepSize), 1) * TickMicros();
}
bool RegisterFile::MotorEnabled() const { return (r[chip::kRegMotorControl] & chip::kMotorOn) != 0; }

size_t RegisterFile::WiredBytes() const {
    return size_t((r[chip::kRegMemoryConfig] & chip::kMemoryRam2048) ? F::kRamWiredKb : F::kRamKb) * 1024;
}
size_t RegisterFile::PauseBytes() const { return size_t(r[chip::kRegPauseLimit]) * (WiredBytes() / 256); }
int RegisterFile::HomeInputSelected() const { return (r[chip::kRegPaperSensor] & F::kHomeInputBit) ? 2 : 1; }
int RegisterFile::Steps25() const { return (r[chip::kRegAcceleration] >> chip::kAccel25Shift) & 3; }
int RegisterFile::Steps50() const { return (r[chip::kRegAcceleration] >> chip::kAccel50Shift) & 3; }

double RegisterFile::LampFraction(int onReg, int offReg) const {
    const double on = Word(onReg), off = Word(offReg);
    if (off <= on) return 0;
    return std::min(1.0, (off - on) / LineTiming::FromRegisters(*this).LinePeriods());
}

namespace {

// Where each table lies above the table base: the three offset tables, the three
// shading tables, then the three gamma tables.
size_t TableOffset(int kind, int channel) {
    if (kind == ChipMemories::kGamma)
        return 6 * ChipMemories::kCorrectionBytes + size_t(channel) * ChipMemories::kGammaBytes;
    return (size_t(kind) * 3 + size_t(channel)) * ChipMemories::kCorrectionBytes;
}

}  // namespace

const uint8_t* ChipMemories::At(int kind, int channel) const {
    return m_dram.Ram() + m_dram.TableBase() + TableOffset(kind, channel);
}

void ChipMemories::Addressed(const RegisterFile& regs) {
    m_word = regs.Word(chip::kRegMemoryAddress) & 0x3FFF;
    m_lowByte = false;
    m_addressed = true;
}

uint8_t ChipMemories::Byte(const RegisterFile& regs, bool write, uint8_t value, bool scanning) {
    const int kind = regs.r[chip::kRegMemorySelect] & 3, channel = (regs.r[chip::kRegMemorySelect] >> 2) & 3;
    if (scanning || !m_addressed) ++m_misuses;
    uint8_t out = 0;
    if (kind <= 2 && channel <= 2) {
        // The word counter runs on past a table's end into whatever lies above it.
        const size_t at =
            (m_dram.TableBase() + TableOffset(kind, channel) + 2 * size_t(m_word) + (m_lowByte ? 1 : 0)) %
            m_dram.PhysicalBytes();
        uint8_t* ram = m_dram.Ram();
        if (scanning) {
            out = 0xFF;  // the line writer owns the memory: nothing reaches the table
        } else {
            if (write) ram[at] = value;
            out = ram[at];
        }
    }
    if (m_lowByte) m_word = (m_word + 1) & 0x3FFF;
    m_lowByte = !m_lowByte;
    return out;
}

void ChipMemories::Lose(uint64_t seed) {
    uint8_t* t = m_dram.Ram() + m_dram.TableBase();
    uint64_t x = seed | 1;
    for (size_t i = 0; i < ImageMemory::kTableAreaBytes; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        t[i] = uint8_t(x);
    }
}

}  // namespace lumikit::virt
