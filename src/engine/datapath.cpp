// The scan data path: start, wait, read and stop the chip, and turn raw sensor lines
// into image lines for the caller.
#include <cstdio>
#include <string>

#include "engine/lm9831.h"
#include "lumikit/transport.h"

namespace lumikit::engine {

bool CLM9831::FormatRegisterDump(std::string& text) {
    // Registers 0x07-0x5E as the chip holds them, next to the driver's copy, two
    // registers a line so the whole block fits a screen.
    uint8_t chip[88] = {};
    if (!SC_BulkIn(0x07, chip, sizeof(chip), 1)) return false;
    text.clear();
    char line[128];
    for (int i = 0; i < 44; ++i) {
        const int a = 0x07 + i;
        const int b = 0x33 + i;
        std::snprintf(line, sizeof(line), "Reg[0x%02x] = 0x%02x  m_0x%02x\t\t", a, chip[a - 0x07],
                      m_Registers[a]);
        text += line;
        std::snprintf(line, sizeof(line), "Reg[0x%02x] = 0x%02x  m_0x%02x\n", b, chip[b - 0x07],
                      m_Registers[b]);
        text += line;
    }
    return true;
}

}  // namespace lumikit::engine
