// The machine-state file: what a virtual machine keeps between the programs that use it.
// A real scanner stays powered when a program closes it: its chip keeps its registers,
// the carriage stays where it stopped and a lit lamp stays lit, until the machine's lamp
// timer switches the lamp off after a while without use. So the next program finds it
// "hot" (register 0x29 set) and need not wait for the lamp again.
//
// Each program builds its own model of the machine on a clock of its own that starts at
// zero, so the machine is carried across in a file: written when a device is closed, read
// when the program first builds the machine. It holds the kept state (KeptState), the
// machine's own time then, and the time of day then, which is what the two programs
// share: the lamp has warmed (or cooled) by the time of day that passed in between.
//
// One file per machine, $XDG_RUNTIME_DIR/lumikit-virtual-pictaro<N>.state. Without a
// runtime folder (XDG_RUNTIME_DIR unset or relative) nothing is kept and every program
// finds a cold machine. A file older than the lamp timer is dropped (a cold machine); a
// file that is short, damaged, from the future or of another machine (index, model
// number, seed) is ignored and replaced at the next close.
#pragma once

#include <cstdint>
#include <string>

#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

// Which machine a file belongs to.
struct MachineIdentity {
    int index = 0;  // N of pictaroN
    int model = 0;  // model number (register 0x02)
    uint64_t seed = 0;

    bool operator==(const MachineIdentity&) const = default;
};

// What the file holds.
struct MachineStateRecord {
    MachineIdentity machine;
    KeptState state;
    uint64_t savedAtMicros = 0;  // time of day (platform::WallClockMicros) when it was written
};

// The identity of `scanner` as machine number `index`.
MachineIdentity IdentityOf(const VirtualScanner& scanner, int index);

// The file of machine `index`; empty when there is no runtime folder.
std::string MachineStatePath(int index);

// The file's text, and back; Decode is false for anything not written by Encode.
std::string EncodeMachineState(const MachineStateRecord& record);
bool DecodeMachineState(const std::string& text, MachineStateRecord& record);

// Writes the state of `scanner`, machine number `index`, atomically; false when it
// could not be written (nothing is then kept).
bool SaveMachineState(VirtualScanner& scanner, int index);

// How an attempt to take up a kept machine went.
enum class TakeUpResult {
    Taken,    // the machine is as it was left, its lamps warmed or cooled since
    None,     // no runtime folder, or no file
    Expired,  // older than the lamp timer: the file was dropped
    Ignored,  // unreadable, damaged or of another machine
};

// Takes up the kept state of machine `index` into `scanner`, a machine no one has
// talked to yet, when the file is younger than the scanner's lamp timer.
TakeUpResult RestoreMachineState(VirtualScanner& scanner, int index);

}  // namespace lumikit::virt
