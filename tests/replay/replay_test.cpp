// The replay player on small hand-made recordings: polls that come more or fewer times
// than recorded, and what the first real difference says; the starting-state file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "backends/replay_device.h"
#include "transport/capture/capture_state.h"
#include "transport/capture/usbmon.h"

namespace lumikit::backends {
namespace {

// Reads hex words separated by whitespace until one fails to parse, so an empty string gives an
// empty vector. Each value is cut to its low eight bits.
std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    for (unsigned v; in >> std::hex >> v;) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// "W:hex" a write, "R:hex" a read answered with those bytes (asked for as many).
Recording Make(const std::vector<std::string>& items) {
    Recording r;
    uint32_t frame = 1;
    for (const auto& item : items) {
        RecordedTransfer t;
        // Frames run 1, 3, 5 and so on, and the difference messages name transfers by these
        // numbers: the eighth item of kPolling is frame 1 + 7 * 2 = 15, the "transfer 15" expected
        // further down.
        t.frame = frame;
        frame += 2;  // a submission and a completion each
        t.in = item[0] == 'R';
        t.data = Bytes(item.substr(2));
        t.length = static_cast<uint32_t>(t.data.size());
        t.completed = true;
        r.transfers.push_back(t);
    }
    return r;
}

// What one run left behind: the last message given to the difference handler, whether the player
// counted the recording as finished, and the bytes of each read that succeeded, in order.
struct Played {
    std::string difference;  // empty when none
    bool finished = false;
    std::vector<std::vector<uint8_t>> answers;
};

// Plays the engine's side ("W:hex" sent, "R:n" n bytes asked for) to the recording.
Played Play(const Recording& recording, const std::vector<std::string>& engine) {
    Played p;
    // The handler is shared beyond this function and this one refers to the local p, so the
    // previous one has to be put back before returning; otherwise a later difference would write
    // into an object that is gone.
    auto previous = SetReplayDifferenceHandler([&p](const std::string& m) { p.difference = m; });
    ReplayPlayer player(recording, "rec.pcap");
    for (const auto& step : engine) {
        if (step[0] == 'W') {
            const auto data = Bytes(step.substr(2));
            // A refused transfer ends the run, so later steps never reach the player and
            // Finished() tells how far the recording was played.
            if (!player.Write(data.data(), static_cast<uint32_t>(data.size()))) break;
        } else {
            // Here the text after "R:" is a decimal count, unlike in Make, where it is the answer
            // itself: "R:4" asks for four bytes, while "R:01" in a recording is one byte of value
            // 1.
            std::vector<uint8_t> buffer(std::stoul(step.substr(2)));
            uint32_t received = 0;
            if (!player.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), received)) break;
            // Cut to what was received, so that a short answer is compared at its real length and
            // not with trailing zeros.
            buffer.resize(received);
            p.answers.push_back(buffer);
        }
    }
    p.finished = player.Finished();
    SetReplayDifferenceHandler(previous);
    return p;
}

// Write register 8, poll register 7 until it reads 0, write register 9.
const Recording kPolling = Make({"W:02 08 00 01 aa", "W:01 07 00 01", "R:01", "W:01 07 00 01", "R:01",
                                 "W:01 07 00 01", "R:00", "W:02 09 00 01 bb"});

// The recorded polls answer 1, 1, 0. The shorter run stops polling after the first 1, and the two
// polls left over must be passed by for the last write to match. The longer run polls five times,
// beyond the three recorded answers, and must still end on 0.
TEST(ReplayPlayer, StatusPollsMayComeMoreOrFewerTimes) {
    struct Case {
        const char* what;
        std::vector<std::string> engine;
        size_t answers;
        uint8_t lastAnswer;
    } cases[] = {
        {"as recorded",
         {"W:02 08 00 01 aa", "W:01 07 00 01", "R:1", "W:01 07 00 01", "R:1", "W:01 07 00 01", "R:1",
          "W:02 09 00 01 bb"},
         3,
         0x00},
        {"fewer", {"W:02 08 00 01 aa", "W:01 07 00 01", "R:1", "W:02 09 00 01 bb"}, 1, 0x01},
        {"more",
         {"W:02 08 00 01 aa", "W:01 07 00 01", "R:1", "W:01 07 00 01", "R:1", "W:01 07 00 01", "R:1",
          "W:01 07 00 01", "R:1", "W:01 07 00 01", "R:1", "W:02 09 00 01 bb"},
         5,
         0x00},
    };
    for (const Case& c : cases) {
        const Played p = Play(kPolling, c.engine);
        EXPECT_EQ(p.difference, "") << c.what;
        EXPECT_TRUE(p.finished) << c.what;
        // Stops the test when the count is wrong, because back() on an empty vector is undefined.
        ASSERT_EQ(p.answers.size(), c.answers) << c.what;
        EXPECT_EQ(p.answers.back(), std::vector<uint8_t>{c.lastAnswer}) << c.what;
    }
}

// Each case stops at one mismatch and lists pieces the message must contain. The register named is
// the block's start plus the offset of the differing byte: a write of three bytes from 0x20 whose
// third byte differs gives 0x22. Past the end, the number is the one the next transfer would have
// had, so 3 after a single transfer numbered 1.
TEST(ReplayPlayer, TheFirstRealDifferenceNamesTheTransferAndTheRegister) {
    struct Case {
        const char* what;
        Recording recording;
        std::vector<std::string> engine;
        std::vector<std::string> said;
    } cases[] = {
        {"a register value",
         kPolling,
         {"W:02 08 00 01 aa", "W:01 07 00 01", "R:1", "W:02 09 00 01 bc"},
         {"transfer 15", "expected a write of 5 bytes (02 09 00 01 bb)",
          "register 0x09: expected 0xbb, got 0xbc"}},
        {"a register further into a block",
         Make({"W:02 20 00 03 01 02 03"}),
         {"W:02 20 00 03 01 02 07"},
         {"transfer 1", "register 0x22: expected 0x03, got 0x07"}},
        {"a read where a write was recorded",
         kPolling,
         {"W:02 08 00 01 aa", "R:1"},
         {"transfer 3", "expected a read command for register 0x07 (1 bytes), got a read of 1 bytes"}},
        {"another poll than recorded",
         kPolling,
         {"W:02 08 00 01 aa", "W:01 02 00 01"},
         {"transfer 3", "got a read command for register 0x02"}},
        // Image data is never passed over as if it were a poll.
        {"image data is not a poll",
         Make({"W:01 00 00 04", "R:01 02 03 04", "W:01 00 00 04", "R:05 06 07 08", "W:02 09 00 01 bb"}),
         {"W:01 00 00 04", "R:4", "W:02 09 00 01 bb"},
         {"transfer 5", "expected a read command for register 0x00 (4 bytes)"}},
        {"past the end",
         Make({"W:02 08 00 01 aa"}),
         {"W:02 08 00 01 aa", "R:3"},
         {"transfer 3", "has ended"}},
    };
    for (const Case& c : cases) {
        const Played p = Play(c.recording, c.engine);
        // The pieces are searched for one by one, so their order and the words between them are
        // free. A run without any difference leaves an empty message, and every piece is then
        // missing.
        for (const auto& s : c.said)
            EXPECT_NE(p.difference.find(s), std::string::npos) << c.what << ": " << p.difference;
    }
}

// The second write equals the first recorded transfer exactly and would be accepted by a new
// player. Its failure shows that the player stays in the differed state and does not try to match
// again.
TEST(ReplayPlayer, AfterADifferenceEveryTransferFails) {
    // An empty handler takes the message, since this test asks the player itself through
    // Differed().
    auto previous = SetReplayDifferenceHandler([](const std::string&) {});
    ReplayPlayer player(kPolling, "rec.pcap");
    const auto wrong = Bytes("02 08 00 01 ab"), right = Bytes("02 08 00 01 aa");
    EXPECT_FALSE(player.Write(wrong.data(), 5));
    EXPECT_TRUE(player.Differed());
    EXPECT_FALSE(player.Write(right.data(), 5));
    SetReplayDifferenceHandler(previous);
}

TEST(CaptureState, KeepsFilesWholeAndRefusesWhatIsNotAStateFile) {
    transport::capture::CaptureState state;
    state.info.emplace_back("data-folder", "/usr/share/lumikit");
    state.files["PictaroM470C.ini"] = "[Calibration]\nROffset=12\n";
    // The length is given because the text has a zero byte after "BM", where a plain C string
    // would end. It also contains a line reading "end", like the one that closes a state file, so
    // the parser has to go by the stored size and not look for that line.
    state.files["PictaroM470CBw.bmp"] = std::string("BM\0\n\nend\n", 9);  // binary, with newlines
    state.hasRegistry = true;
    state.registry = "SQLite format 3";
    const std::string text = transport::capture::FormatCaptureState(state);
    transport::capture::CaptureState back;
    std::string error;
    ASSERT_TRUE(transport::capture::ParseCaptureState(text, back, error)) << error;
    EXPECT_EQ(back.files, state.files);
    EXPECT_EQ(back.registry, state.registry);

    const std::string head = "lumikit-capture-state 1\n";
    // All entries but the first begin with the valid head line, so they get past the check of the
    // file's kind and fail on their own defect: a path in place of a name, a size of 999 with only
    // a few bytes left, no closing line, a negative size.
    const std::pair<std::string, const char*> bad[] = {
        {"something else\nend\n", "not a lumikit capture state"},
        {head + "file ../../etc/passwd 2\nxx\nend\n", "not a plain file name"},
        {head + "file a.ini 999\nxx\nend\n", "runs past the end"},
        {head + "file a.ini 2\nxx\n", "ends before"},
        {head + "file a.ini -1\nxx\nend\n", "bad size"},
    };
    for (const auto& [textIn, reason] : bad) {
        EXPECT_FALSE(transport::capture::ParseCaptureState(textIn, back, error)) << textIn;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
}

TEST(Usbmon, HeadersOfBothLinkTypesReadBackAsWritten) {
    namespace cap = transport::capture;
    cap::UsbmonHeader h;
    h.id = 0x1122334455667788ull;
    h.type = 'C';
    h.endpoint = 0x81;
    h.device = 9;
    h.bus = 3;
    h.seconds = 1800000000;
    h.micros = 123456;
    // A negative status checks that the sign survives encoding and decoding.
    h.status = -110;
    h.length = 65535;
    h.captured = 0;
    for (int link : {cap::kLinkUsbLinux, cap::kLinkUsbLinuxMmapped}) {
        // Has to hold the longer of the two header forms, and starts zeroed for each link type so
        // that nothing carries over from the one before.
        uint8_t raw[64] = {};
        cap::EncodeHeader(h, link, raw);
        cap::UsbmonHeader back;
        size_t offset = 0;
        ASSERT_TRUE(cap::DecodeHeader(raw, cap::HeaderSize(link), link, back, offset));
        // The decoder also reports where the header ends, which here is the full header size for
        // both link types.
        EXPECT_EQ(offset, cap::HeaderSize(link));
        EXPECT_EQ(back.id, h.id);
        EXPECT_EQ(back.endpoint, 0x81);
        EXPECT_EQ(back.bus, 3);
        EXPECT_EQ(back.status, -110);
        EXPECT_EQ(back.length, 65535u);
        // One byte less than a full header must be refused, though the buffer itself still holds
        // all of it.
        EXPECT_FALSE(cap::DecodeHeader(raw, cap::HeaderSize(link) - 1, link, back, offset));
    }
}

}  // namespace
}  // namespace lumikit::backends
