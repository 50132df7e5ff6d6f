#include "virtual/line_timing.h"

#include "chip/lm9831_registers.h"
#include "virtual/register_file.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

namespace {

using F = MachineFacts;

// How many pixel periods one clock of the transfer phase lasts. A sensor read out at a
// multiple of the pixel rate (0x0A bits 1-0 set) runs the transfer phase on the slower
// clock, the multiplier in bits 3-2 (2, 3, 4 or 6).
int TransferClock(uint8_t sensorMode) {
    if ((sensorMode & chip::kSensorModePixelRateMask) == 0) return 1;
    static constexpr int kMultiplier[4] = {2, 3, 4, 6};
    return kMultiplier[(sensorMode >> chip::kSensorModeMultiplierShift) & 3];
}

// The transfer phase, in its clocks, walked segment by segment as the timing generator
// drives the sensor's pins:
//  - three clocks of set-up: the shift clocks stop on the last pixel, the output is
//    held, the transfer gate's driver is armed;
//  - a CCD's transfer gate (0x0B bits 4-3 clear): for each pulse a guard band with the
//    shift clocks held (0x0E bits 7-4), the pulse itself (0x0E bits 3-0 plus one clock:
//    a code of 0 is the shortest pulse the gate sees, one clock) and a guard band again;
//    a second pulse (0x0D bit 7) begins on the last clock of the first one's closing
//    guard band;
//  - a contact image sensor instead takes a start pulse of one clock (mode 1) or three
//    (mode 2) with no guard bands.
uint32_t TransferClocks(const uint8_t* r) {
    constexpr uint32_t kSetUp = 3;
    const int cis = (r[chip::kRegSensorConfig] >> chip::kSensorCisTrShift) & 3;
    if (cis == 2) return kSetUp + 3;
    if (cis != 0) return kSetUp + 1;
    const uint32_t guard = r[chip::kRegTrPulse] >> chip::kTrGuardbandShift;
    const uint32_t pulse = (r[chip::kRegTrPulse] & chip::kTrPulseDurationMask) + 1u;
    const uint32_t pulses = (r[chip::kRegSignalEnable] & chip::kSignalTwoTrPulses) ? 2 : 1;
    uint32_t clocks = kSetUp;
    for (uint32_t k = 0; k < pulses; ++k) {
        if (k > 0) clocks -= 1;  // shares the last guard clock of the pulse before
        clocks += guard + pulse + guard;
    }
    return clocks;
}

}  // namespace

LineTiming LineTiming::FromRegisters(const RegisterFile& regs) {
    const uint8_t* r = regs.r;
    LineTiming t;
    t.pixelMicros = regs.TickMicros();
    const int cis = (r[chip::kRegSensorConfig] >> chip::kSensorCisTrShift) & 3;
    // A CCD's shift clocks need one pixel period after the gate closes before the first
    // pixel leaves the register; that period runs on the pixel clock.
    t.transferPeriods =
        TransferClocks(r) * uint32_t(TransferClock(r[chip::kRegSensorMode])) + (cis == 0 ? 1 : 0);
    // The readout runs to the line end (0x20); a line end of 0 is taken as the sensor's
    // own length, as the chip's power-on state leaves it.
    const uint16_t lineEnd = regs.Word(chip::kRegLineEnd);
    t.readoutPeriods = lineEnd ? lineEnd : uint32_t(F::kTotalPixels);
    t.linesPerColourLine = regs.LineRateColour() ? 3 : 1;
    // Extra line time: 0x19 = n adds one n-th of the integration to every line.
    const int ita = r[chip::kRegIntegrationAdjust];
    if (ita) t.extraLineFactorNum = ita + 1, t.extraLineFactorDen = ita;
    // TR drop (0x27): two bits per colour, red in bits 1-0; each dropped pulse adds one
    // more line of integration to that colour.
    for (int ch = 0; ch < 3; ++ch) t.exposureLines[ch] = 1 + ((r[chip::kRegTrDrop] >> (2 * ch)) & 3);
    return t;
}

}  // namespace lumikit::virt
