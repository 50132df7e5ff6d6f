// lumiscan recording the virtual scanner and playing the recording back: the same
// image, a stop at the first differing transfer, a recording converted to the older
// usbmon link type, tcpdump reading them, and the golden captures.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "backends/replay_device.h"
#include "backends/replay_recording.h"
#include "tool_test_support.h"
#include "transport/capture/usbmon.h"

namespace lumikit::backends {
namespace {

using lumiscan::test::Exists;
using lumiscan::test::ReadFile;
using lumiscan::test::Result;
using lumiscan::test::RunCommand;
using lumiscan::test::TempDir;
namespace cap = transport::capture;

// Begins with a space because it is appended straight after the resolution value. A recording and
// its replay must ask for the same area, since another area could change what is sent to the
// scanner.
const std::string kArea = " -l 20 -t 20 -x 12 -y 6";

// Every run in folders of its own: a copy of the shipped settings, an empty state
// folder, its own runtime folder (the port lock) and no registry.
class Capture : public ::testing::Test {
protected:
    // With an empty path the shell command below would aim at /data, /state and /run in the root
    // of the file system, so the test stops before it.
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        RunCommand("cp -r '" LUMIKIT_SOURCE_DIR "/data' '" + dir.path + "/data' && mkdir '" + dir.path +
                   "/state' '" + dir.path + "/run'");
        // The device table that picks the scanner, for what runs in this process.
        setenv("LUMIKIT_DATA_DIR", (dir.path + "/data").c_str(), 1);
    }
    // A shell prefix ending in a space, put before a tool's command line. SetUp creates every path
    // named here except no-registry.db. The state folder is shared by all runs of one test, so a
    // test that needs a fresh start has to empty it itself.
    std::string Env() const {
        return "env LUMIKIT_DATA_DIR='" + dir.path + "/data' LUMIKIT_STATE_DIR='" + dir.path +
               "/state' LUMIKIT_REGISTRY='" + dir.path + "/no-registry.db' XDG_RUNTIME_DIR='" + dir.path +
               "/run' TMPDIR='" + dir.path + "' ";
    }
    Result Lumiscan(const std::string& args) const { return RunCommand(Env() + LUMISCAN_TOOL " " + args); }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }

    TempDir dir;
};

// Passes no device choice, so the recording must hold exactly one recognised scanner. The check is
// an EXPECT because ASSERT cannot be used in a function that returns a value; after a failure the
// caller goes on with whatever was read.
Recording Read(const std::string& path) {
    Recording r;
    std::string error;
    EXPECT_TRUE(ReadRecording(path, std::nullopt, r, error)) << error;
    return r;
}

// The frame of the first write that differs between two recordings.
uint32_t FirstDifferingWrite(const Recording& a, const Recording& b) {
    // Only the stretch both recordings have is compared, so one that is merely longer than the
    // other counts as no difference.
    for (size_t i = 0; i < a.transfers.size() && i < b.transfers.size(); ++i) {
        const auto &x = a.transfers[i], &y = b.transfers[i];
        // The contents of reads are left out, because they are the scanner's answers and not
        // something the engine chose. A read in place of a write, or one of another length, still
        // counts. The frame returned is the one in `a`, so the recording to be replayed has to
        // come first.
        if (x.in != y.in || x.length != y.length || (!x.in && x.data != y.data)) return x.frame;
    }
    // Zero stands for no difference; the caller checks for it before using the number.
    return 0;
}

size_t Records(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> p(pcap_open_offline(path.c_str(), error), pcap_close);
    // A file that cannot be opened counts as empty. The deleter is not run for a null handle, so
    // pcap_close never sees one.
    if (!p) return 0;
    size_t n = 0;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p.get(), &h, &d) == 1) ++n;
    return n;
}

// tcpdump prints one line per record of the file.
void ExpectTcpdumpReads(const std::string& path, const char* linkName) {
    const Result r = RunCommand(std::string(REPLAY_TCPDUMP) + " -r '" + path + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // tcpdump names the link type on stderr, in the line about the file it reads, which also keeps
    // that line out of the count of records on stdout.
    EXPECT_NE(r.err.find(linkName), std::string::npos) << r.err;
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), Records(path));
    EXPECT_NE(r.out.find("USB BULK SUBMIT"), std::string::npos);
}

// The same records under the older 48-byte header of link type 189.
void ConvertTo189(const std::string& in, const std::string& out) {
    char error[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> src(pcap_open_offline(in.c_str(), error), pcap_close);
    ASSERT_TRUE(src) << error;
    // A handle with no capture behind it: it only supplies the link type and the snapshot length
    // that pcap_dump_open writes into the new file's header.
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> dead(pcap_open_dead(cap::kLinkUsbLinux, 262144), pcap_close);
    pcap_dumper_t* dump = pcap_dump_open(dead.get(), out.c_str());
    ASSERT_NE(dump, nullptr);
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(src.get(), &h, &d) == 1) {
        cap::UsbmonHeader header;
        // DecodeHeader sets this to where the payload starts in the source record, so the copy
        // below takes the payload without the old header.
        size_t offset = 0;
        ASSERT_TRUE(cap::DecodeHeader(d, h->caplen, cap::kLinkUsbLinuxMmapped, header, offset));
        std::vector<uint8_t> record(cap::kHeaderSizeUsbLinux);
        cap::EncodeHeader(header, cap::kLinkUsbLinux, record.data());
        record.insert(record.end(), d + offset, d + h->caplen);
        // The timestamp is kept, while both lengths must describe the rebuilt record. With a
        // 64-byte header and 512 bytes of data, a record of 576 bytes becomes one of 48 + 512 =
        // 560.
        pcap_pkthdr oh = *h;
        oh.caplen = oh.len = static_cast<bpf_u_int32>(record.size());
        // The cast is what libpcap expects: pcap_dump has the signature of a pcap_loop callback,
        // whose first argument is a plain u_char pointer.
        pcap_dump(reinterpret_cast<u_char*>(dump), &oh, record.data());
    }
    // Closing writes out what is still buffered, so it has to happen before another program opens
    // the file.
    pcap_dump_close(dump);
}

TEST_F(Capture, AVirtualScanReplaysToTheSameImageAndAnotherResolutionStopsAtTheFirstDifference) {
    const Result made = Lumiscan("--virtual --capture " + Path("c75.pcap") + " --mode Color --resolution 75" +
                                 kArea + " -o " + Path("scan.pnm"));
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(Exists(Path("c75.pcap.state")));
    EXPECT_NE(ReadFile(Path("c75.pcap.state")).find("file PictaroM470C.ini "), std::string::npos);
    ExpectTcpdumpReads(Path("c75.pcap"), "USB_LINUX_MMAPPED");
    // Recording only watches: the same scan unrecorded gives the same bytes.
    RunCommand("rm -rf '" + Path("state") + "' && mkdir '" + Path("state") + "'");
    // The state folder was emptied just before, so this run starts from the same stored settings
    // as the recorded one and the recording is what sets them apart.
    ASSERT_EQ(Lumiscan("--virtual --mode Color --resolution 75" + kArea + " -o " + Path("plain.pnm")).status,
              0);
    EXPECT_EQ(ReadFile(Path("plain.pnm")), ReadFile(Path("scan.pnm")));

    const Result replayed = Lumiscan("-d replay:" + Path("c75.pcap") + " --mode Color --resolution 75" +
                                     kArea + " -o " + Path("re.pnm"));
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    // Checked apart from the exit status, so that a replay leaving part of the recording unplayed
    // does not pass on a matching image alone.
    EXPECT_EQ(replayed.err.find("the recording goes on"), std::string::npos) << replayed.err;
    EXPECT_EQ(ReadFile(Path("re.pnm")), ReadFile(Path("scan.pnm")));

    // Where a 150 dpi scan first sends something else is where the replay must stop. It
    // starts from a cold machine as the first did (the runs before left the lamp lit).
    ASSERT_EQ(RunCommand(Env() + "LUMIKIT_VIRTUAL_LAMP_TIMER=0 " LUMISCAN_TOOL " --virtual --capture " +
                         Path("c150.pcap") + " --mode Color --resolution 150" + kArea + " -o " +
                         Path("scan150.pnm"))
                  .status,
              0);
    // The expected stopping place is worked out from the two recordings, independently of the
    // replay that is tested against it.
    const uint32_t frame = FirstDifferingWrite(Read(Path("c75.pcap")), Read(Path("c150.pcap")));
    ASSERT_GT(frame, 0u);
    const Result differs = Lumiscan("-d replay:" + Path("c75.pcap") + " --mode Color --resolution 150" +
                                    kArea + " -o " + Path("x.pnm"));
    EXPECT_EQ(differs.status, kReplayDifferenceExit) << differs.err;
    // The transfer number in the message is the frame number in c75.pcap, the recording being
    // played, which is why that one is the first argument above.
    EXPECT_NE(differs.err.find("stopped at transfer " + std::to_string(frame) + ": expected "),
              std::string::npos)
        << differs.err;
    EXPECT_NE(differs.err.find("register 0x"), std::string::npos) << differs.err;
}

TEST_F(Capture, AUsbmonRecordingOfLinkType189ReplaysAndTcpdumpReadsIt) {
    ASSERT_EQ(Lumiscan("--virtual --capture " + Path("c.pcap") + " --mode Gray --resolution 75" + kArea +
                       " -o " + Path("scan.pnm"))
                  .status,
              0);
    ConvertTo189(Path("c.pcap"), Path("old.pcap"));
    // The state file is looked for under the recording's own name plus .state, so the converted
    // recording needs a copy of its own.
    RunCommand("cp '" + Path("c.pcap.state") + "' '" + Path("old.pcap.state") + "'");
    ExpectTcpdumpReads(Path("old.pcap"), "USB_LINUX");
    const Result r = Lumiscan("-d replay:" + Path("old.pcap") + " --mode Gray --resolution 75" + kArea +
                              " -o " + Path("re.pnm"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Path("re.pnm")), ReadFile(Path("scan.pnm")));
}

// The same recording with every read of more than 1 KB in URBs of 1 KB, as libusb
// splits large reads (into 16 KB URBs) on older kernels; the small scan's reads are
// smaller than that.
void SplitReads(const std::string& in, const std::string& out) {
    constexpr uint32_t kPiece = 1024;
    char error[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> src(pcap_open_offline(in.c_str(), error), pcap_close);
    ASSERT_TRUE(src) << error;
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> dead(pcap_open_dead(cap::kLinkUsbLinuxMmapped, 262144),
                                                    pcap_close);
    pcap_dumper_t* dump = pcap_dump_open(dead.get(), out.c_str());
    ASSERT_NE(dump, nullptr);
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(src.get(), &h, &d) == 1) {
        cap::UsbmonHeader header;
        size_t offset = 0;
        ASSERT_TRUE(cap::DecodeHeader(d, h->caplen, cap::kLinkUsbLinuxMmapped, header, offset));
        // Only bulk reads are cut up; writes, control transfers and short reads are copied as they
        // are.
        const bool bigRead = header.xferType == cap::kXferBulk && (header.endpoint & cap::kEndpointIn) &&
                             header.length > kPiece;
        const uint32_t total = header.length, captured = header.captured;
        // A record that is not split goes round once, as its bound is 1. A read of 2,500 bytes
        // goes round at 0, 1024 and 2048 and gives pieces of 1,024, 1,024 and 452 bytes.
        for (uint32_t at = 0; at < (bigRead ? total : 1); at += kPiece) {
            cap::UsbmonHeader piece = header;
            if (bigRead) {
                // A submission and its completion carry the same id, and this sum gives their
                // matching pieces the same new id too. Pieces of neighbouring ids stay apart as
                // long as a read has no more than 1,000 of them.
                piece.id = header.id * 1000 + at / kPiece;
                piece.length = std::min(kPiece, total - at);
                // Only a completion ('C') carries the data of a read, so pieces of a submission
                // hold none. The comparison with `at` keeps the unsigned subtraction from wrapping
                // when the capture was cut short: 1,500 captured bytes of 2,500 give pieces with
                // 1,024, 476 and 0.
                piece.captured = header.type == 'C' ? std::min(kPiece, captured > at ? captured - at : 0) : 0;
            }
            std::vector<uint8_t> record(cap::kHeaderSizeMmapped);
            cap::EncodeHeader(piece, cap::kLinkUsbLinuxMmapped, record.data());
            const size_t from = offset + (bigRead ? at : 0);
            // A record that is not split keeps everything after its header, whatever its length
            // fields say.
            const size_t n = bigRead ? piece.captured : h->caplen - offset;
            record.insert(record.end(), d + from, d + from + n);
            // All pieces keep the timestamp of their source record, and they are written together:
            // first every submission of a read, later every completion.
            pcap_pkthdr oh = *h;
            oh.caplen = oh.len = static_cast<bpf_u_int32>(record.size());
            pcap_dump(reinterpret_cast<u_char*>(dump), &oh, record.data());
        }
    }
    pcap_dump_close(dump);
}

TEST_F(Capture, ReadsTheHostSplitIntoSeveralUrbsReplayAsOne) {
    ASSERT_EQ(Lumiscan("--virtual --capture " + Path("c.pcap") + " --mode Color --resolution 150" + kArea +
                       " -o " + Path("scan.pnm"))
                  .status,
              0);
    SplitReads(Path("c.pcap"), Path("split.pcap"));
    // Without a single split read the replay below would only repeat the plain case and prove
    // nothing.
    ASSERT_GT(Records(Path("split.pcap")), Records(Path("c.pcap"))) << "no read was large enough to split";
    RunCommand("cp '" + Path("c.pcap.state") + "' '" + Path("split.pcap.state") + "'");
    const Result r = Lumiscan("-d replay:" + Path("split.pcap") + " --mode Color --resolution 150" + kArea +
                              " -o " + Path("re.pnm"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Path("re.pnm")), ReadFile(Path("scan.pnm")));
}

TEST_F(Capture, TheScannerIsPickedByItsIdsOrByBusAndAddress) {
    ASSERT_EQ(Lumiscan("--virtual --capture " + Path("c.pcap") + " -n").status, 0);
    // A second device with the same traffic under another address: unknown ids first
    // (its descriptor answer dropped), then the scanner's own.
    auto twoDevices = [&](bool secondKnown, const std::string& out) {
        char error[PCAP_ERRBUF_SIZE];
        std::unique_ptr<pcap_t, void (*)(pcap_t*)> src(pcap_open_offline(Path("c.pcap").c_str(), error),
                                                       pcap_close);
        std::unique_ptr<pcap_t, void (*)(pcap_t*)> dead(pcap_open_dead(cap::kLinkUsbLinuxMmapped, 262144),
                                                        pcap_close);
        pcap_dumper_t* dump = pcap_dump_open(dead.get(), out.c_str());
        pcap_pkthdr* h;
        const u_char* d;
        while (pcap_next_ex(src.get(), &h, &d) == 1) {
            // The original record always goes out first, so the traffic of the two devices is
            // interleaved and the first device stays complete in both files.
            pcap_dump(reinterpret_cast<u_char*>(dump), h, d);
            // The buffer from pcap_next_ex belongs to libpcap and is read-only here, so the
            // address is changed in a copy.
            std::vector<u_char> copy(d, d + h->caplen);
            // Byte 11 of the usbmon header is the device address, and byte 9, tested next, is the
            // transfer type.
            copy[11] = 7;
            if (copy[9] == cap::kXferControl && !secondKnown) continue;
            pcap_dump(reinterpret_cast<u_char*>(dump), h, copy.data());
        }
        pcap_dump_close(dump);
    };
    twoDevices(false, Path("one-known.pcap"));
    twoDevices(true, Path("two-known.pcap"));
    Recording r;
    std::string error;
    ASSERT_TRUE(ReadRecording(Path("one-known.pcap"), std::nullopt, r, error)) << error;
    // The original device is at address 2; it is taken without a choice because the other one has
    // no known ids.
    EXPECT_EQ(r.device.address, 2);
    // With two recognised scanners and no choice the read must fail and list both as bus.address
    // with their ids, not quietly take the first.
    EXPECT_FALSE(ReadRecording(Path("two-known.pcap"), std::nullopt, r, error));
    EXPECT_NE(error.find("several devices (1.2 (2c5b:0471"), std::string::npos) << error;
    EXPECT_NE(error.find("1.7 (2c5b:0471"), std::string::npos) << error;
    ASSERT_TRUE(ReadRecording(Path("two-known.pcap"), ParseDeviceChoice("1.7"), r, error)) << error;
    EXPECT_EQ(r.device.address, 7);
    EXPECT_FALSE(ReadRecording(Path("two-known.pcap"), ParseDeviceChoice("1.9"), r, error));
    EXPECT_NE(error.find("no device 1.9"), std::string::npos) << error;
    // The choice on the device name.
    const Result chosen = Lumiscan("-d replay:" + Path("two-known.pcap") + "@1.7 -n");
    // No state file is ever made for two-known.pcap, so this run has to succeed without one.
    EXPECT_EQ(chosen.status, 0) << chosen.err;
}

// Each golden capture replays clean on today's engine: anything the engine sends
// differently shows as a difference. tests/replay/make-golden remakes them.
TEST_F(Capture, GoldenCapturesReplayClean) {
    std::ifstream cases(LUMIKIT_SOURCE_DIR "/tests/replay/golden/cases.txt");
    int played = 0;
    for (std::string line; std::getline(cases, line);) {
        if (line.empty() || line[0] == '#') continue;
        // A case is one line of the form name|settings|args. The settings are read only to get
        // past them to the arguments.
        std::istringstream fields(line);
        std::string name, settings, args;
        std::getline(fields, name, '|');
        std::getline(fields, settings, '|');
        std::getline(fields, args);
        // Cuts the blanks that pad the name before the bar, as it becomes part of file names: for
        // "gray  " the last other character is at 3, so 4 characters stay.
        name = name.substr(0, name.find_last_not_of(' ') + 1);
        const std::string golden = LUMIKIT_SOURCE_DIR "/tests/replay/golden/" + name;
        const std::string pcap = Path(name + ".pcap");
        // Both files are unpacked side by side into the test's own folder, where the replay finds
        // the state file next to the recording.
        ASSERT_EQ(RunCommand("gzip -dc '" + golden + ".pcap.gz' > '" + pcap + "' && gzip -dc '" + golden +
                             ".pcap.state.gz' > '" + pcap + ".state'")
                      .status,
                  0)
            << name;
        const Result r = Lumiscan("-d replay:" + pcap + " " + args + " -o " + Path(name + ".pnm"));
        // An EXPECT, so that one capture that differs does not keep the remaining ones from being
        // played.
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err.find("the recording goes on"), std::string::npos) << name << ": " << r.err;
        ++played;
    }
    // Also catches a case list that is missing or empty, for which the loop would run no replay
    // and fail nothing.
    EXPECT_GE(played, 8);
}

}  // namespace
}  // namespace lumikit::backends
