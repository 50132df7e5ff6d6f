#include "virtual/register_file.h"

#include <algorithm>

#include "chip/lm9831_registers.h"
#include "virtual/line_timing.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

using F = MachineFacts;

double RegisterFile::Mclk() const { return r[chip::kRegMclkDivider] / 2.0 + 1.0; }
int RegisterFile::Mode() const { return r[chip::kRegColorMode] & chip::kColorModeMask; }
bool RegisterFile::GreyMode() const { return Mode() == chip::kColorModeOneChannel; }
bool RegisterFile::LineRateColour() const { return Mode() == chip::kColorModeLineRate || Mode() == 5; }
int RegisterFile::ColourFactor() const { return (GreyMode() || LineRateColour()) ? 1 : 3; }

// The pixel clock: the crystal divided by the master-clock divider, eight master clocks
// to a pixel period, three times that in pixel-rate colour where each pixel is sampled
// once per colour (48 MHz at divider 1 gives the datasheet's 6 MHz pixel rate, 2 M colour
// pixels per second).
double RegisterFile::TickMicros() const { return 8.0 * Mclk() * ColourFactor() * 1e6 / F::kCrystalHz; }

double RegisterFile::IntegrationMicros() const { return LineTiming::FromRegisters(*this).IntegrationMicros(); }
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

ChipMemories::ChipMemories() {
    for (int k = 0; k < 3; ++k) {
        m_mem[kOffset][k].assign(kCorrectionBytes, 0);
        m_mem[kShading][k].assign(kCorrectionBytes, 0);
        m_mem[kGamma][k].assign(kGammaBytes, 0);
    }
}

uint8_t ChipMemories::Byte(RegisterFile& regs, bool write, uint8_t value) {
    const int kind = regs.r[chip::kRegMemorySelect] & 3, channel = (regs.r[chip::kRegMemorySelect] >> 2) & 3;
    std::vector<uint8_t>* m = kind > 2 || channel > 2 ? nullptr : &m_mem[kind][channel];
    uint16_t addr = regs.Word(chip::kRegMemoryAddress);
    uint8_t out = 0;
    if (m) {
        const size_t a = addr % m->size();
        if (write) (*m)[a] = value;
        out = (*m)[a];
    }
    ++addr;
    regs.r[chip::kRegMemoryAddress] = uint8_t(addr >> 8);
    regs.r[chip::kRegMemoryAddress + 1] = uint8_t(addr);
    return out;
}

}  // namespace lumikit::virt
