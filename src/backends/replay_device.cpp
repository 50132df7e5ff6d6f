/*
 * Plays a recording back as if the scanner were answering. The service hands out devices that pass
 * their raw writes and reads to a shared ReplayPlayer, which compares each with the transfer at
 * m_next and returns the recorded result. Status polls may come more or fewer times than recorded,
 * since their number depends on timing. Another difference goes to the handler, which by default
 * ends the process. The player is kept for the whole process, so services made later for the same
 * name go on from the same place.
 */
#include "backends/replay_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "backends/replay_state.h"
#include "transport/usb/device_table.h"
#include "platform/clock.h"
#include "transport/sti_transport.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::backends {

namespace {

using transport::kOpReadIncrement;
using transport::kOpReadSame;
using transport::kOpWriteIncrement;
using transport::kOpWriteSame;
constexpr uint8_t kImageDataPort = 0x00;
// A status read asks for a few bytes; image data comes in large reads of the data port.
constexpr uint32_t kLargestPoll = 63;
constexpr int32_t kStatusTimedOut = -110;
constexpr size_t kShownBytes = 12;

std::mutex g_handlerMutex;
ReplayDifferenceHandler g_handler;

void DefaultHandler(const std::string& message) {
    std::fprintf(stderr, "lumikit: %s\n", message.c_str());
    // std::_Exit does not flush the stdio buffers, so output already written would be lost without
    // this. It also skips the atexit functions, so ReportUnplayed adds no second message.
    std::fflush(stdout);
    std::fflush(stderr);
    // The program must not go on as if the scanner had answered: a replay that has
    // left its recording proves nothing further.
    std::_Exit(kReplayDifferenceExit);
}

void Report(const std::string& message) {
    ReplayDifferenceHandler handler;
    {
        // The handler is copied under the lock and called without it, so it may call
        // SetReplayDifferenceHandler without a deadlock.
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handler = g_handler;
    }
    if (handler)
        handler(message);
    else
        DefaultHandler(message);
}

// A read command is a header alone: op, register and a two-byte count, with no data after it.
bool IsReadHeader(const uint8_t* data, uint32_t length) {
    return length == 4 && (data[0] == kOpReadSame || data[0] == kOpReadIncrement);
}

bool IsPollHeader(const uint8_t* data, uint32_t length) {
    if (!IsReadHeader(data, length) || data[1] == kImageDataPort) return false;
    // The count has its high byte first: 00 08 is 8 and passes as a poll, 01 00 is 256 and does
    // not.
    const uint32_t count = uint32_t{data[2]} << 8 | data[3];
    return count >= 1 && count <= kLargestPoll;
}

std::string Hex(const uint8_t* data, size_t length) {
    std::string out;
    // Room for a space, two hex digits and the closing zero.
    char b[4];
    for (size_t i = 0; i < length && i < kShownBytes; ++i) {
        std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", data[i]);
        out += b;
    }
    if (length > kShownBytes) out += " ...";
    return out;
}

std::string Reg(uint8_t reg) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", reg);
    return b;
}

std::string DescribeOut(const uint8_t* data, uint32_t length) {
    if (IsReadHeader(data, length))
        return "a read command for register " + Reg(data[1]) + " (" + std::to_string(data[2] << 8 | data[3]) +
               " bytes)";
    return "a write of " + std::to_string(length) + " bytes (" + Hex(data, length) + ")";
}

std::string DescribeRecorded(const RecordedTransfer& t) {
    if (t.in) return "a read of " + std::to_string(t.length) + " bytes";
    return DescribeOut(t.data.data(), static_cast<uint32_t>(t.data.size()));
}

// Tells whether the recorded transfer succeeded, which becomes the return value of the replayed
// call. One that never completed is a failure.
bool Outcome(const RecordedTransfer& t) {
    if (!t.completed) return false;
    if (t.status == 0) return true;
    // A read that timed out after some data arrived still delivered that data.
    return t.in && t.status == kStatusTimedOut && !t.data.empty();
}

}  // namespace

ReplayDifferenceHandler SetReplayDifferenceHandler(ReplayDifferenceHandler handler) {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    // After the swap the parameter holds the former handler, so a caller can put it back later. An
    // empty handler brings back the default.
    std::swap(g_handler, handler);
    return handler;
}

// Returns an empty string when both writes are the same. Otherwise it finds the first differing
// byte d and names the register it belongs to.
std::string DescribeWriteDifference(const std::vector<uint8_t>& expected, const uint8_t* got,
                                    uint32_t length) {
    const size_t common = std::min<size_t>(expected.size(), length);
    size_t d = 0;
    while (d < common && expected[d] == got[d]) ++d;
    // The shorter write matches as far as it goes, so the difference can just be one of length.
    if (d == common) {
        if (expected.size() == length) return "";
        return "the recorded write has " + std::to_string(expected.size()) + " bytes, this one " +
               std::to_string(length);
    }
    // Walk the recorded packets (4-byte header, data for writes) to the one holding d.
    size_t pos = 0;
    // pos stays at or below d, which also keeps length - pos above zero where the received header
    // is printed.
    while (pos + 4 <= expected.size()) {
        const uint8_t op = expected[pos];
        const uint8_t reg = expected[pos + 1];
        const size_t count = size_t{expected[pos + 2]} << 8 | expected[pos + 3];
        const bool write = op == kOpWriteSame || op == kOpWriteIncrement;
        // Not a known command, so the packet's length cannot be trusted to find the next one; the
        // last return then gives the byte number alone.
        if (op > kOpReadIncrement) break;
        // The count of a read is what it asks for, not data that follows, so a read packet is 4
        // bytes long here.
        const size_t end = pos + 4 + (write ? count : 0);
        if (d < pos + 4)
            return "byte " + std::to_string(d) + " is in the command header for register " + Reg(reg) +
                   ": expected " + Hex(&expected[pos], 4) + ", got " +
                   Hex(got + pos, std::min<size_t>(4, length - pos));
        if (d < end) {
            // For an incrementing write to register 0x10 at pos 0, d = 6 is the third data byte
            // and belongs to 0x10 + (6 - 0 - 4) = 0x12. A write to the same register keeps 0x10.
            const uint8_t r = static_cast<uint8_t>(op == kOpWriteIncrement ? reg + (d - pos - 4) : reg);
            return "register " + Reg(r) + ": expected " + Reg(expected[d]) + ", got " + Reg(got[d]) +
                   " (byte " + std::to_string(d) + ")";
        }
        pos = end;
    }
    return "byte " + std::to_string(d) + ": expected " + Hex(&expected[d], 1) + ", got " + Hex(got + d, 1);
}

ReplayPlayer::ReplayPlayer(Recording recording, std::string file)
    : m_recording(std::move(recording)), m_file(std::move(file)) {}

// A poll is a pair: a poll header at i and its read at i + 1. An index at or past the end gives
// false, which stops the loops that step over polls.
bool ReplayPlayer::IsPoll(size_t i) const {
    const auto& t = m_recording.transfers;
    return i + 1 < t.size() && !t[i].in &&
           IsPollHeader(t[i].data.data(), static_cast<uint32_t>(t[i].data.size())) && t[i + 1].in;
}

// m_pollRun holds the latest transfer index of each different poll header played since the last
// other transfer.
bool ReplayPlayer::InPollRun(const uint8_t* header, uint32_t length) const {
    for (size_t i : m_pollRun) {
        const auto& d = m_recording.transfers[i].data;
        if (d.size() == length && std::memcmp(d.data(), header, length) == 0) return true;
    }
    return false;
}

// Keeps the run up to date. A poll joins it, the read that answers a poll leaves it as it is, and
// another transfer empties it, so an old answer is not reused after the scanner was told something
// new.
void ReplayPlayer::Consumed(size_t index) {
    const auto& t = m_recording.transfers;
    if (IsPoll(index)) {
        for (size_t& i : m_pollRun) {
            // The same header replaces its earlier index, so that an extra poll later gets the
            // newest answer.
            if (t[i].data == t[index].data) {
                i = index;
                return;
            }
        }
        m_pollRun.push_back(index);
    } else if (!(t[index].in && index > 0 && IsPoll(index - 1))) {
        m_pollRun.clear();
    }
}

// Steps over recorded polls the program did not need this time. Just repeats of a header in the
// current run are skipped; a poll not yet made must still be made.
bool ReplayPlayer::SkipRecordedPolls() {
    const auto& t = m_recording.transfers;
    bool skipped = false;
    while (IsPoll(m_next) && InPollRun(t[m_next].data.data(), static_cast<uint32_t>(t[m_next].data.size()))) {
        // The header and its answer go together.
        m_next += 2;
        skipped = true;
    }
    return skipped;
}

bool ReplayPlayer::Differ(const std::string& got) {
    // Set before the report. If the handler returns, later reads and writes fail at once and the
    // difference is reported a single time.
    m_differed = true;
    const auto& t = m_recording.transfers;
    std::string message = "replay of " + m_file + " stopped at ";
    if (m_next < t.size())
        message += "transfer " + std::to_string(t[m_next].frame) + ": expected " +
                   DescribeRecorded(t[m_next]) + ", got " + got;
    else
        message += "transfer " + std::to_string(NextFrame()) + ": the recording has ended, got " + got;
    Report(message);
    return false;
}

bool ReplayPlayer::Write(const uint8_t* data, uint32_t length) {
    if (m_differed) return false;
    // An answer made ready for an extra poll and never read must not be given to a later read.
    m_extraAnswer.reset();
    const auto& t = m_recording.transfers;
    auto matches = [&] {
        // Both sizes are compared, so a recorded write whose data is not all there does not match.
        if (m_next >= t.size() || t[m_next].in || t[m_next].length != length ||
            t[m_next].data.size() != length)
            return false;
        return length == 0 || std::memcmp(t[m_next].data.data(), data, length) == 0;
    };
    bool ok = matches();
    if (!ok && IsPollHeader(data, length) && InPollRun(data, length)) {
        // A poll more than recorded: its answer is the last one recorded for it.
        for (size_t i : m_pollRun)
            if (t[i].data.size() == length && std::memcmp(t[i].data.data(), data, length) == 0)
                m_extraAnswer = i + 1;
        return true;
    }
    // In the same recording, a program that polls once and then writes stands at 12; the skip
    // moves it to 14, and the comparison is made again.
    if (!ok && SkipRecordedPolls()) ok = matches();
    if (!ok) {
        std::string got = DescribeOut(data, length);
        if (m_next < t.size() && !t[m_next].in) {
            const std::string where = DescribeWriteDifference(t[m_next].data, data, length);
            if (!where.empty()) got += "; " + where;
        }
        return Differ(got);
    }
    // Must come before m_next moves on, as it looks at the transfer just matched.
    Consumed(m_next);
    return Outcome(t[m_next++]);
}

bool ReplayPlayer::Read(uint8_t* buffer, uint32_t length, uint32_t& received) {
    received = 0;
    if (m_differed) return false;
    const auto& t = m_recording.transfers;
    size_t index = m_next;
    // An extra poll's answer is taken out of turn: m_next does not move and the run is unchanged.
    if (m_extraAnswer) {
        index = *m_extraAnswer;
        m_extraAnswer.reset();
    } else if (m_next >= t.size() || !t[m_next].in || t[m_next].length != length) {
        return Differ("a read of " + std::to_string(length) + " bytes");
    } else {
        Consumed(m_next);
        ++m_next;
    }
    const RecordedTransfer& r = t[index];
    // A recorded read may hold less than was asked for, and received then says so.
    received = static_cast<uint32_t>(std::min<size_t>(r.data.size(), length));
    if (received) std::memcpy(buffer, r.data.data(), received);
    return Outcome(r);
}

uint32_t ReplayPlayer::NextFrame() const {
    const auto& t = m_recording.transfers;
    // Past the end there is no frame to name, so the number is the last one plus 2, as 122 after
    // 120; an empty recording gives 1.
    return m_next < t.size() ? t[m_next].frame : (t.empty() ? 1 : t.back().frame + 2);
}

bool ReplayPlayer::Finished() const {
    // Polls left at the end do not count as unplayed, as the program may have needed fewer of
    // them.
    size_t i = m_next;
    while (IsPoll(i)) i += 2;
    return i >= m_recording.transfers.size();
}

namespace {

class ReplayDevice final : public transport::Device {
public:
    explicit ReplayDevice(std::shared_ptr<ReplayPlayer> player) : m_player(std::move(player)) {}
    // The recording has no other user, so a lock is granted at once and unlocking has nothing to
    // do.
    bool Lock(uint32_t) override { return true; }
    void Unlock() override {}
    bool RawWrite(const uint8_t* data, uint32_t length) override { return m_player->Write(data, length); }
    bool RawRead(uint8_t* buffer, uint32_t length, uint32_t& received) override {
        return m_player->Read(buffer, length, received);
    }
    // A reset sends nothing a recording shows.
    bool Reset() override { return !m_player->Differed(); }
    std::optional<transport::UsbIdentity> Identity() const override {
        return m_player->TheRecording().device;
    }

private:
    // Shared with the service and the process-wide record, so a device keeps its player even when
    // another recording replaces it there.
    std::shared_ptr<ReplayPlayer> m_player;
};

constexpr const char* kInternalName = "0";

class ReplayDeviceService final : public transport::DeviceService {
public:
    ReplayDeviceService(std::shared_ptr<ReplayPlayer> player, transport::DeviceInfo info)
        : m_player(std::move(player)), m_info(std::move(info)) {}
    bool ListDevices(std::vector<transport::DeviceInfo>& devices) override {
        devices.push_back(m_info);
        return true;
    }
    // Devices opened one after another share the player, so the second goes on where the first
    // stopped and does not start the recording again.
    std::unique_ptr<transport::Device> CreateDevice(const std::string& internalName) override {
        if (internalName != kInternalName) return nullptr;
        // The engine's waits cost no real time when nothing real answers.
        platform::InstallClock(&virt::Clock());
        return std::make_unique<ReplayDevice>(m_player);
    }

private:
    std::shared_ptr<ReplayPlayer> m_player;
    transport::DeviceInfo m_info;
};

// "FILE" or "FILE@BUS.ADDRESS" (the second only when FILE alone is not a file's name).
void SplitReplayName(const std::string& name, std::string& file, std::optional<DeviceChoice>& choice) {
    file = name;
    const size_t at = name.rfind('@');
    if (at == std::string::npos) return;
    if (FILE* f = std::fopen(name.c_str(), "rb")) {
        std::fclose(f);
        return;
    }
    if (auto c = ParseDeviceChoice(name.substr(at + 1))) {
        file = name.substr(0, at);
        choice = c;
    }
}

// The recording now in play. name is the full text asked for, compared to find out whether a new
// one is wanted; file is that text without the device choice. The mutex guards the fields, not the
// player's own position.
struct Replays {
    std::mutex mutex;
    std::string name;
    std::string file;
    std::shared_ptr<ReplayPlayer> player;
    transport::DeviceInfo info;
};

Replays& TheReplays() {
    static Replays* replays = new Replays();  // devices may be used during exit
    return *replays;
}

// A run that ends before its recording does did less than the recorded one: say so,
// without changing how the program ends (it may have failed for its own reasons).
void ReportUnplayed() {
    Replays& r = TheReplays();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A copy of this code that only looked at the recording (a tool linking the backends
    // beside the library) has played nothing and has nothing to say.
    if (!r.player || !r.player->Started() || r.player->Differed() || r.player->Finished()) return;
    std::fprintf(stderr, "lumikit: replay of %s: the program ended at transfer %u; the recording goes on\n",
                 r.file.c_str(), r.player->NextFrame());
}

// Starts from fixed names and replaces them when the recording's ids are known and found in the
// device table.
transport::DeviceInfo InfoFor(const Recording& recording) {
    transport::DeviceInfo info{"Korvane", "Korvane Pictaro M470C", kInternalName};
    if (!recording.idsKnown) return info;
    const auto table = transport::usb::LoadDeviceTable();
    if (const auto* e =
            transport::usb::FindDeviceEntry(table, recording.device.vendorId, recording.device.productId)) {
        info.vendor = e->vendor;
        info.description = e->description;
    }
    return info;
}

}  // namespace

std::unique_ptr<transport::DeviceService> CreateReplayDeviceService(const std::string& name) {
    Replays& r = TheReplays();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Asking again for the same name, as a listing followed by an open does, keeps the player and
    // its place and does not read the file again. Another name replaces it, but not before its
    // recording has been read: a failure leaves the old fields as they were.
    if (!r.player || r.name != name) {
        std::string file, error;
        std::optional<DeviceChoice> choice;
        SplitReplayName(name, file, choice);
        // The state first: the device table that picks the scanner is part of it.
        if (!StartFromCaptureState(file, error)) {
            std::fprintf(stderr, "lumikit: cannot replay %s: %s\n", file.c_str(), error.c_str());
            return nullptr;
        }
        Recording recording;
        if (!ReadRecording(file, choice, recording, error)) {
            std::fprintf(stderr, "lumikit: cannot replay %s: %s\n", file.c_str(), error.c_str());
            return nullptr;
        }
        r.info = InfoFor(recording);
        r.player = std::make_shared<ReplayPlayer>(std::move(recording), file);
        r.name = name;
        r.file = file;
        // A static, so the exit report is registered once however many recordings are loaded.
        static const bool registered = std::atexit(ReportUnplayed) == 0;
        (void)registered;
    }
    return std::make_unique<ReplayDeviceService>(r.player, r.info);
}

}  // namespace lumikit::backends
