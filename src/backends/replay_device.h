// Playing a recording back to the engine: the device "replay:FILE" (for -d and
// LUMIKIT_DEVICE) answers each read with the recorded data and checks each write
// against the recording, so any change in what the engine sends shows at once.
//
// Status polls (short reads of a register other than the image data port, repeated
// with nothing written in between) may come more or fewer times than recorded: an
// extra poll gets the last recorded answer, recorded polls the engine no longer makes
// are passed over. Every other transfer must come in the recorded order and, when it
// is a write, with the recorded bytes. The first real difference is reported through
// the difference handler, which by default prints it and ends the process with
// kReplayDifferenceExit; after it every transfer fails.
//
// The run starts from the state saved beside the recording (FILE.state): its files are
// laid out in a folder of its own, which LUMIKIT_DATA_DIR, LUMIKIT_STATE_DIR and
// LUMIKIT_REGISTRY then name for the rest of the process. The replay runs on the
// virtual clock: no real time passes in the engine's waits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backends/replay_recording.h"
#include "transport/device.h"

namespace lumikit::backends {

inline constexpr int kReplayDifferenceExit = 20;
inline constexpr const char* kReplayPrefix = "replay:";

using ReplayDifferenceHandler = std::function<void(const std::string& message)>;
// Test hook: replaces the handler (an empty function restores the default) and
// returns the previous one.
ReplayDifferenceHandler SetReplayDifferenceHandler(ReplayDifferenceHandler handler);

// Plays one recording; the device objects of a run share it, so a program that closes
// and opens the scanner again goes on where it left off.
class ReplayPlayer {
public:
    ReplayPlayer(Recording recording, std::string file);

    bool Write(const uint8_t* data, uint32_t length);
    bool Read(uint8_t* buffer, uint32_t length, uint32_t& received);

    // True once every recorded transfer but trailing polls has been played.
    bool Finished() const;
    // The number in the file of the transfer expected next (past the end: one more
    // than the last record's).
    uint32_t NextFrame() const;
    bool Differed() const { return m_differed; }
    bool Started() const { return m_next > 0 || m_differed; }
    const Recording& TheRecording() const { return m_recording; }

private:
    bool IsPoll(size_t index) const;
    bool InPollRun(const uint8_t* header, uint32_t length) const;
    bool SkipRecordedPolls();
    void Consumed(size_t index);
    bool Differ(const std::string& got);

    Recording m_recording;
    std::string m_file;
    size_t m_next = 0;
    // The polls of the current run (reads with no write in between): the index of the
    // header of the last of each kind.
    std::vector<size_t> m_pollRun;
    // An extra poll's header was taken; its read gets this recorded answer.
    std::optional<size_t> m_extraAnswer;
    bool m_differed = false;
};

// The service of LUMIKIT_DEVICE=replay:FILE[@BUS.ADDRESS]; null (with the reason on
// stderr) when the recording or its state cannot be read.
std::unique_ptr<transport::DeviceService> CreateReplayDeviceService(const std::string& name);

// What the difference message says about a write that differs from the recorded one:
// the first differing byte and, inside a register packet, the register.
std::string DescribeWriteDifference(const std::vector<uint8_t>& expected, const uint8_t* got,
                                    uint32_t length);

}  // namespace lumikit::backends
