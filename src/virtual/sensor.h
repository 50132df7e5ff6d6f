// The colour CCD and its line as the chip delivers it: the optics' light on each row,
// the sensor's response and dark signal (with their manufacturing spread), the lamp's
// fall-off towards the ends, temporal noise, the analogue front end (gain, offset,
// 12-bit converter) and then the chip's digital chain (offset, shading and gamma memory
// as register 0x42 enables them), packed in grey, colour or line-art order over the
// window the registers describe.
#pragma once

#include <cstdint>
#include <vector>

#include "virtual/front_end.h"
#include "virtual/optics.h"
#include "virtual/rng.h"

namespace lumikit::virt {

class ChipMemories;
class Glass;
struct RegisterFile;
struct VirtualFaults;
struct VirtualScannerConfig;

// Offset of colour row `channel` behind the carriage reference, in motor steps: the rows
// lie the machine's line separation apart along the scan direction.
double RowOffsetSteps(const VirtualScannerConfig& config, int channel);

class Sensor {
public:
    // `faults` are the machine's live faults (the front end's offset DAC among them).
    Sensor(const VirtualScannerConfig& config, const VirtualFaults& faults, const Glass& glass);

    // Takes the line set-up from the registers; cheap when nothing changed.
    void Prepare(const RegisterFile& regs);
    // Bytes of one line of the prepared set-up.
    uint32_t LineBytes() const { return m_setup.lineBytes; }
    // One line whose rows were exposed while the optics swept from `begin` to `end`
    // (motor steps), lit by `lamp` (fraction of full light): the bytes the chip stores.
    const std::vector<uint8_t>& MakeLine(const RegisterFile& regs, const ChipMemories& memories, double begin,
                                         double end, float lamp);

private:
    // The line set-up the registers give; when it changes the per-column tables are
    // built again.
    struct Setup {
        bool valid = false;
        bool grey = false;
        int greyChannel = 1, bits = 8, hcode = 0;
        uint16_t dps = 0;
        uint32_t npix = 0, lineBytes = 0, makePixels = 0;
        uint8_t gainCode[3] = {}, offsetCode[3] = {};
        int offsetDac = 0;  // the DAC's condition (VirtualFaults::OffsetDac)
        double light[3] = {};
        double exposure[3] = {};               // relative to the reference exposure, per colour
        uint8_t timing[20] = {};               // registers 0x0B-0x18 and 0x26: sensor clocks and sampling
        uint16_t activeStart = 0;              // 0x1E-0x1F: the chip's first active pixel
        uint32_t lineEnd = 0;                  // pixel periods the readout runs for (0x20-0x21)
        uint8_t clampStart = 0, clampEnd = 0;  // 0x1C, 0x1D: the line clamp's pixels
        bool operator==(const Setup&) const = default;
    };

    Setup CurrentSetup(const RegisterFile& regs) const;
    void BuildTables(const RegisterFile& regs, const Setup& s);
    struct PixelTerms {
        float mulA, addB, readVar, shotVar;
    };
    PixelTerms PixelTermsOf(int ch, uint32_t i, double gain, double offset, double read) const;
    void SetUpLineEffects();
    void Light(int ch, double begin, double end);
    double ColumnSignal(int ch, int p, double yIn, float lamp) const;
    void LineEffects(int ch, double begin, double end, float lamp);
    void SampleRow(const RegisterFile& regs, const ChipMemories& memories, int ch, double begin, double end,
                   float lamp);
    void Pack();

    const VirtualScannerConfig& m_config;
    const VirtualFaults& m_faults;
    const Glass& m_glass;
    // Fixed per-pixel properties of the sensor.
    std::vector<float> m_response[3], m_dark[3], m_illum;
    Rng m_noise;
    std::vector<float> m_gauss;  // unit normal samples, indexed by random bits
    Optics m_optics;

    Setup m_setup;
    FrontEnd m_frontEnd;
    int m_windowU0 = 0, m_windowN = 0;  // optical columns the line needs
    std::vector<int> m_groupStart;      // first window column of each output pixel
    std::vector<float> m_mulA[3], m_addB[3], m_readVar[3], m_shotVar[3];
    std::vector<float> m_row, m_pixel;
    std::vector<uint8_t> m_line;
    std::vector<uint16_t> m_samples[3];
    // Per line: the black level the line clamp leaves (counts at the converter), the
    // charge left over from the previous line's unread pixels (by output pixel, counts
    // at the converter) and how many output pixels it reaches.
    float m_clampShift[3] = {};
    float m_drift[3] = {};
    std::vector<float> m_spill[3];
    uint32_t m_spillOutputs = 0;
    bool m_lineEffects = false;  // the set-up needs the clamp or spill worked out per line
};

}  // namespace lumikit::virt
