// Since when the lamp has been lit, kept in the device's own state folder.
//
// A scanner left powered keeps its registers between programs, so a program that
// connects can tell the lamp is lit (the illumination mode is set) but not for how
// long: the previous program may have been stopped a few seconds into its warm-up. The
// engine therefore writes down, whenever it lights a lamp from cold and as the
// warm-up goes on, how long the lamp had been lit at what time of day; the next
// program waits only what the warm-up still lacks. The lit time is counted on the
// machine's clock and the gap between programs on the time of day, the one clock two
// programs share (on a real scanner both are real time).
#pragma once

#include <cstdint>
#include <string>

namespace lumikit::engine {

struct LampLit {
    uint64_t atWallMicros = 0;  // time of day (platform::WallClockMicros) of the entry
    uint64_t litMs = 0;         // how long the lamp had been lit by then
};

// The record's file in the current device's state folder; empty when there is none.
std::string LampRecordPath();

// False when the file is missing, unreadable or not a record of this form.
bool ReadLampRecord(const std::string& path, LampLit& out);
bool WriteLampRecord(const std::string& path, const LampLit& lit);

// The warm-up (`warmUpMs`) still owed at `nowWallMicros` for a lamp found lit. With no
// record (null) or one written in the future (a clock set back, a copied file) nothing
// is known, and the lamp is taken to be cold: the full warm-up.
uint32_t WarmUpOwedMs(const LampLit* record, uint64_t nowWallMicros, uint32_t warmUpMs);

}  // namespace lumikit::engine
