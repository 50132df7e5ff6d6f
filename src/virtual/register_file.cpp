#include "virtual/register_file.h"

#include <algorithm>

#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

using F = MachineFacts;

double RegisterFile::Mclk() const { return r[0x08] / 2.0 + 1.0; }
int RegisterFile::Mode() const { return r[0x26] & 7; }
bool RegisterFile::GreyMode() const { return Mode() == 4; }
bool RegisterFile::LineRateColour() const { return Mode() == 1 || Mode() == 5; }
int RegisterFile::ColourFactor() const { return (GreyMode() || LineRateColour()) ? 1 : 3; }

double RegisterFile::TickMicros() const { return 8.0 * Mclk() * ColourFactor() * 1e6 / F::kCrystalHz; }

uint32_t RegisterFile::LinePixels() const {
    const uint32_t tp = Word(0x20) ? Word(0x20) : F::kTotalPixels;
    uint32_t m = 1;
    if (r[0x0A] & 3) {
        m = ((r[0x0A] >> 2) & 3) + 2;
        if (m == 5) m = 6;
    }
    const uint32_t g = (r[0x0B] >> 3) & 3, d = r[0x0D] >> 7;
    uint32_t f = 1;
    if (g == 0) f = ((r[0x0E] & 0x0F) + 2 * (r[0x0E] >> 4) + 1) * (d + 1);
    else if (g == 2) f = 3;
    return tp + m * (f - d + 3) + (g == 0 ? 1 : 0);
}

double RegisterFile::IntegrationMicros() const {
    return LinePixels() * TickMicros() * (LineRateColour() ? 3 : 1);
}

double RegisterFile::LinePeriodMicros() const {
    const int ita = r[0x19];
    return IntegrationMicros() * (ita ? double(ita + 1) / ita : 1.0);
}

double RegisterFile::MoveStepMicros() const { return 4.0 * std::max<uint16_t>(Word(0x48), 1) * TickMicros(); }
double RegisterFile::ScanStepMicros() const { return 4.0 * std::max<uint16_t>(Word(0x46), 1) * TickMicros(); }
bool RegisterFile::MotorEnabled() const { return (r[0x45] & 0x10) != 0; }

size_t RegisterFile::WiredBytes() const { return size_t((r[0x42] & 0x40) ? F::kRamWiredKb : F::kRamKb) * 1024; }
size_t RegisterFile::PauseBytes() const { return size_t(r[0x4E]) * (WiredBytes() / 256); }
int RegisterFile::HomeInputSelected() const { return (r[0x58] & F::kHomeInputBit) ? 2 : 1; }
int RegisterFile::Steps25() const { return (r[0x51] >> 4) & 3; }
int RegisterFile::Steps50() const { return (r[0x51] >> 6) & 3; }

double RegisterFile::LampFraction(int onReg, int offReg) const {
    const double on = Word(onReg), off = Word(offReg);
    if (off <= on) return 0;
    return std::min(1.0, (off - on) / LinePixels());
}

ChipMemories::ChipMemories() {
    for (int k = 0; k < 3; ++k) {
        m_mem[kOffset][k].assign(kCorrectionBytes, 0);
        m_mem[kShading][k].assign(kCorrectionBytes, 0);
        m_mem[kGamma][k].assign(kGammaBytes, 0);
    }
}

uint8_t ChipMemories::Byte(RegisterFile& regs, bool write, uint8_t value) {
    const int kind = regs.r[0x03] & 3, channel = (regs.r[0x03] >> 2) & 3;
    std::vector<uint8_t>* m = kind > 2 || channel > 2 ? nullptr : &m_mem[kind][channel];
    uint16_t addr = regs.Word(0x04);
    uint8_t out = 0;
    if (m) {
        const size_t a = addr % m->size();
        if (write) (*m)[a] = value;
        out = (*m)[a];
    }
    ++addr;
    regs.r[0x04] = uint8_t(addr >> 8);
    regs.r[0x05] = uint8_t(addr);
    return out;
}

}  // namespace lumikit::virt
