/*
 * Carries a virtual machine's state from one run to the next in a small text file in the user's
 * runtime directory. Saving takes the scanner's kept state, stamps it with the wall clock, encodes
 * it and replaces the file atomically. Restoring reads and decodes the file, checks that it
 * belongs to the same machine, and works out from the stamp how long the machine stood idle. Only
 * a state younger than the lamp timer reaches the scanner. Encoder and decoder must agree on the
 * header, the keys and their order.
 */
#include "virtual/machine_state.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "chip/lm9831_registers.h"
#include "platform/clock.h"
#include "platform/staged_file.h"
#include "platform/syscalls.h"

namespace lumikit::virt {

namespace {

namespace sys = platform::sys;

// The decoder compares this line whole, so a text with any other header is refused.
constexpr const char* kHeader = "lumikit virtual machine state 1";
constexpr size_t kMaxFileBytes = 4096;
// Fractions and positions are kept as integers, so the file reads the same in any locale.
constexpr double kWarmthUnits = 1e9;
constexpr double kCarriageUnits = 1e6;  // millionths of a motor step
// The time of day may step back a little when it is corrected; more than this and the
// file's time cannot be trusted.
constexpr uint64_t kClockSlackMicros = 1000000;

std::vector<std::string> Tokens(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

// Succeeds only if the whole text is one number in range for T: "12x" stops short of the end, and
// an empty text, a leading plus or a minus for an unsigned T fails.
template <class T>
bool Number(const std::string& text, T& out) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end;
}

std::string Hex(const uint8_t* bytes, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}

bool FromHex(const std::string& text, uint8_t* bytes, size_t n) {
    if (text.size() != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        const char* pair = text.data() + 2 * i;
        // A pair such as "0g" parses as one digit without an error, so the end pointer has to be
        // checked as well.
        const auto [p, ec] = std::from_chars(pair, pair + 2, bytes[i], 16);
        if (ec != std::errc() || p != pair + 2) return false;
    }
    return true;
}

// Rounds to whole millionths, so 12.5 steps become 12500000; the clamp keeps the product within
// 1e11, well inside int64_t.
int64_t Units(double carriage) {
    return int64_t(std::llround(std::clamp(carriage, -1e5, 1e5) * kCarriageUnits));
}

// A lit lamp at warmth 0.25 gives the key followed by "250000000 1".
std::string LampLine(const char* key, const Lamp::State& lamp) {
    const auto warmth = int64_t(std::llround(std::clamp(lamp.warmth, 0.0, 1.0) * kWarmthUnits));
    return std::string(key) + " " + std::to_string(warmth) + " " + (lamp.lit ? "1" : "0") + "\n";
}

bool ParseLamp(const std::vector<std::string>& t, Lamp::State& lamp) {
    int64_t warmth = 0;
    if (t.size() != 3 || !Number(t[1], warmth) || warmth < 0 || warmth > int64_t(kWarmthUnits)) return false;
    if (t[2] != "0" && t[2] != "1") return false;
    lamp.warmth = double(warmth) / kWarmthUnits;
    lamp.lit = t[2] == "1";
    return true;
}

// The lines of the file after its header, each split into its words, keyed by the first.
bool ParseLine(const std::vector<std::string>& t, MachineStateRecord& r) {
    if (t.empty()) return false;
    const std::string& key = t[0];
    if (key == "machine")
        return t.size() == 4 && Number(t[1], r.machine.index) && Number(t[2], r.machine.model) &&
               Number(t[3], r.machine.seed);
    if (key == "saved_at") return t.size() == 2 && Number(t[1], r.savedAtMicros);
    if (key == "machine_time") return t.size() == 2 && Number(t[1], r.state.machineMicros);
    if (key == "carriage") {
        int64_t now = 0, rest = 0;
        if (t.size() != 3 || !Number(t[1], now) || !Number(t[2], rest)) return false;
        r.state.carriage = double(now) / kCarriageUnits;
        r.state.carriageAtRest = double(rest) / kCarriageUnits;
        // The limit is wider than the encoder's clamp of 1e5, so what Units writes passes here.
        return std::fabs(r.state.carriage) < 1e6 && std::fabs(r.state.carriageAtRest) < 1e6;
    }
    if (key == "lamp_a") return ParseLamp(t, r.state.lamps[0]);
    if (key == "lamp_b") return ParseLamp(t, r.state.lamps[1]);
    // Only the reset block is stored; the other entries of the register array keep the values of a
    // fresh record.
    if (key == "registers")
        return t.size() == 2 &&
               FromHex(t[1], r.state.registers.data() + chip::kResetBlockFirst, chip::kResetBlockCount);
    return false;
}

// The decoder wants one line per key in just this order, so EncodeMachineState must write them the
// same way; a missing, repeated or swapped line fails.
constexpr const char* kKeys[] = {"machine", "saved_at", "machine_time", "carriage",
                                 "lamp_a",  "lamp_b",   "registers"};
constexpr size_t kLineCount = sizeof kKeys / sizeof kKeys[0];

// The file's bytes, when it is a regular file of a sensible size.
bool ReadSmallFile(const std::string& path, std::string& text, bool& missing) {
    missing = false;
    // With O_NOFOLLOW a symbolic link at the path fails to open with an error other than ENOENT,
    // so it counts as unusable, not as missing.
    const int fd = sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        missing = errno == ENOENT;
        return false;
    }
    struct stat st {};
    bool ok = sys::Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxFileBytes;
    // One byte more than the limit, so a file that grows after the size check shows up as 4097
    // bytes read and is refused.
    char buffer[kMaxFileBytes + 1];
    size_t got = 0;
    while (ok && got < sizeof buffer) {
        const ssize_t n = sys::Read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        got += size_t(n);
    }
    sys::Close(fd);
    if (!ok || got > kMaxFileBytes) return false;
    text.assign(buffer, got);
    return true;
}

void Drop(const std::string& path) { sys::Unlink(path.c_str()); }

}  // namespace

MachineIdentity IdentityOf(const VirtualScanner& scanner, int index) {
    return {index, scanner.Config().modelNumber, scanner.Config().seed};
}

// Empty when the variable is unset or not an absolute path; saving then returns false and
// restoring returns None.
std::string MachineStatePath(int index) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || dir[0] != '/') return {};
    std::string path = dir;
    if (path.back() != '/') path += '/';
    return path + "lumikit-virtual-pictaro" + std::to_string(index) + ".state";
}

std::string EncodeMachineState(const MachineStateRecord& r) {
    const MachineIdentity& m = r.machine;
    const KeptState& k = r.state;
    std::string s = std::string(kHeader) + "\n";
    s += "machine " + std::to_string(m.index) + " " + std::to_string(m.model) + " " + std::to_string(m.seed) +
         "\n";
    s += "saved_at " + std::to_string(r.savedAtMicros) + "\n";
    s += "machine_time " + std::to_string(k.machineMicros) + "\n";
    s += "carriage " + std::to_string(Units(k.carriage)) + " " + std::to_string(Units(k.carriageAtRest)) +
         "\n";
    s += LampLine("lamp_a", k.lamps[0]);
    s += LampLine("lamp_b", k.lamps[1]);
    s += "registers " + Hex(k.registers.data() + chip::kResetBlockFirst, chip::kResetBlockCount) + "\n";
    return s;
}

// Parses into a local record and copies it out only at the end, so a text refused halfway leaves
// the caller's record unchanged.
bool DecodeMachineState(const std::string& text, MachineStateRecord& record) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return false;
    MachineStateRecord r;
    for (const char* key : kKeys) {
        // getline also returns a last line that has no newline, but then sets eof, so a text cut
        // off within its final line is refused.
        if (!std::getline(in, line) || in.eof()) return false;  // every line ends with a newline
        const std::vector<std::string> t = Tokens(line);
        if (t.empty() || t[0] != key || !ParseLine(t, r)) return false;
    }
    // Nothing may follow the last line, not even an empty one.
    if (in.peek() != std::char_traits<char>::eof()) return false;
    static_assert(kLineCount == 7);
    record = r;
    return true;
}

bool SaveMachineState(VirtualScanner& scanner, int index) {
    const std::string path = MachineStatePath(index);
    if (path.empty()) return false;
    MachineStateRecord r;
    r.machine = IdentityOf(scanner, index);
    r.state = scanner.Kept();
    r.savedAtMicros = platform::WallClockMicros();
    return platform::ReplaceFileAtomically(path, EncodeMachineState(r));
}

TakeUpResult RestoreMachineState(VirtualScanner& scanner, int index) {
    const std::string path = MachineStatePath(index);
    if (path.empty()) return TakeUpResult::None;
    std::string text;
    bool missing = false;
    // A missing file is the ordinary first start; one that exists but cannot be read is reported
    // as Ignored.
    if (!ReadSmallFile(path, text, missing)) return missing ? TakeUpResult::None : TakeUpResult::Ignored;
    MachineStateRecord r;
    if (!DecodeMachineState(text, r) || !(r.machine == IdentityOf(scanner, index)))
        return TakeUpResult::Ignored;
    const uint64_t now = platform::WallClockMicros();
    if (r.savedAtMicros > now + kClockSlackMicros) return TakeUpResult::Ignored;
    // The difference is unsigned and would wrap to a huge idle time if the stamp lay ahead of the
    // clock, so a stamp within the allowed slack counts as no idle time.
    const double idle = r.savedAtMicros > now ? 0.0 : double(now - r.savedAtMicros);
    // An idle time equal to the timer already counts as expired: with a timer of 60 s the limit is
    // 6e7 microseconds. Only this outcome deletes the file; ignored and taken ones stay until the
    // next save replaces them.
    if (idle >= scanner.Config().lampTimerSeconds * 1e6) {
        Drop(path);
        return TakeUpResult::Expired;
    }
    scanner.TakeUp(r.state, idle);
    return TakeUpResult::Taken;
}

}  // namespace lumikit::virt
