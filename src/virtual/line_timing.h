// The chip's scan line as its timing generator runs it, told from the machine's side:
// the crystal and the master-clock divider give the pixel clock, a line is the transfer
// phase (the TR pulses that move the sensor's charge into its shift register, with their
// guard bands) followed by the pixel periods up to the line end, and each colour's
// exposure is the time between the transfers it takes. Nothing here is shared with the
// driver: the driver computes its own line length from its own beliefs, and where the two
// disagree the scan shows it (the carriage's pace no longer matches the lines).
#pragma once

#include <cstdint>

namespace lumikit::virt {

struct RegisterFile;

struct LineTiming {
    double pixelMicros = 0;        // one pixel period of the timing generator
    uint32_t transferPeriods = 0;  // pixel periods of the transfer phase
    uint32_t readoutPeriods = 0;   // pixel periods from the end of the transfer to the line end
    int linesPerColourLine = 1;    // line-rate colour: three sensor lines make one colour line
    int extraLineFactorNum = 1, extraLineFactorDen = 1;  // the extra line time (0x19)
    int exposureLines[3] = {1, 1, 1};                    // lines each colour integrates over (TR drop)

    static LineTiming FromRegisters(const RegisterFile& regs);

    // Pixel periods of one sensor line: the transfer phase and the readout.
    uint32_t LinePeriods() const { return transferPeriods + readoutPeriods; }
    // Time between two transfers of the same colour, with no extra line time.
    double IntegrationMicros() const { return LinePeriods() * pixelMicros * linesPerColourLine; }
    // Time from one stored line to the next: the integration stretched by 0x19.
    double LineMicros() const { return IntegrationMicros() * extraLineFactorNum / extraLineFactorDen; }
    // The light a colour collects is gathered over its integration; a dropped transfer
    // pulse leaves the charge in the photosites for one more line.
    double ExposureMicros(int channel) const { return IntegrationMicros() * exposureLines[channel]; }
};

}  // namespace lumikit::virt
