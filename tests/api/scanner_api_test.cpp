// The scanner interface on virtual scanners: the device list, options and parameters,
// the read loop, every status with its message, progress, cancel from another thread
// and from a signal handler, and two scanners scanned at once from two threads.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lumikit/hwapi.h"
#include "lumikit/scanner.h"
#include "lumikit/service.h"
#include "transport/device_service.h"
#include "virtual/virtual_scanner.h"

namespace {

namespace fs = std::filesystem;

// What one ReadAll call brings back, so that a test can check the image size, the bytes and the
// ending status after the scan is over.
struct Scan {
    lk_parameters params{};
    std::vector<unsigned char> bytes;
    std::vector<uint64_t> readTicks;  // the shared sequence number at each read
    // ReadAll leaves its loop only on a status other than LK_OK, so a Scan that still holds LK_OK
    // was not read to an end.
    lk_status end = LK_OK;
};

// One counter for all threads: each read takes the next number in a single atomic step, so numbers
// taken by two threads can be compared to tell which read began first.
std::atomic<uint64_t> g_sequence{0};

// Gives each test a context of its own and closes what the test opened through Open, also when an
// ASSERT ends the test early.
class ScannerApi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(lk_context_new(&m_ctx), LK_OK); }
    void TearDown() override {
        // The handles are closed before the context they were opened from is freed.
        for (lk_device* d : m_open) lk_close(d);
        lk_context_free(m_ctx);
    }

    // Returns null when the open fails. The check here does not stop the test, so callers assert
    // on the result before they use it.
    lk_device* Open(const char* name) {
        lk_device* dev = nullptr;
        const lk_status s = lk_open(m_ctx, name, &dev);
        EXPECT_EQ(s, LK_OK) << lk_strerror(s) << ": " << lk_context_last_error(m_ctx);
        if (dev) m_open.push_back(dev);
        return dev;
    }
    void Close(lk_device* dev) {
        // Taken off the list first, or TearDown would close the same handle a second time.
        std::erase(m_open, dev);
        lk_close(dev);
    }

    // A small grey scan of the chart: 150 dpi, 40 x 30 mm.
    static void SmallArea(lk_device* dev, const char* mode = "Gray", const char* dpi = "150") {
        // A failed ASSERT leaves only this helper; the calling test goes on with the options set
        // so far.
        ASSERT_EQ(lk_set_option(dev, "mode", mode), LK_OK);
        ASSERT_EQ(lk_set_option(dev, "resolution", dpi), LK_OK);
        ASSERT_EQ(lk_set_option(dev, "l", "10"), LK_OK);
        ASSERT_EQ(lk_set_option(dev, "t", "10"), LK_OK);
        ASSERT_EQ(lk_set_option(dev, "x", "40"), LK_OK);
        ASSERT_EQ(lk_set_option(dev, "y", "30"), LK_OK);
    }

    // With `lockstep`, every read waits for the other thread's read too (both scans must
    // take as many reads): the scans' reads then alternate whatever the machine's load, and a
    // lock that held one device while the other read would stop them both.
    static Scan ReadAll(lk_device* dev, size_t block = 8, std::barrier<>* lockstep = nullptr) {
        Scan scan;
        // The parameters are taken before the start because the buffer size and the expected image
        // size are both worked out from them.
        EXPECT_EQ(lk_get_parameters(dev, &scan.params), LK_OK);
        EXPECT_EQ(lk_start(dev, nullptr, nullptr), LK_OK) << lk_last_error(dev);
        // Both scans are started before either thread reads its first block.
        if (lockstep != nullptr) lockstep->arrive_and_wait();
        std::vector<unsigned char> buf(block * scan.params.bytes_per_line);
        for (;;) {
            // A value no read of these block sizes delivers, so the check for 0 below shows that a
            // failing read really writes the count.
            size_t lines = 99;
            // The number is taken before the read, so it marks when the read began, not when it
            // returned.
            scan.readTicks.push_back(g_sequence++);
            const lk_status s = lk_read(dev, buf.data(), block, &lines);
            // The wait stands before the status check, so the read that ends the scan is met by
            // the other thread too. After the break it would be skipped, and the other thread
            // would wait here for good.
            if (lockstep != nullptr) lockstep->arrive_and_wait();
            if (s != LK_OK) {
                EXPECT_EQ(lines, 0u);
                scan.end = s;
                break;
            }
            // Only the delivered lines are kept, as the last block may be short: 177 lines in
            // blocks of 8 make 22 full blocks and one of a single line.
            scan.bytes.insert(scan.bytes.end(), buf.begin(),
                              buf.begin() + lines * scan.params.bytes_per_line);
        }
        return scan;
    }

    // Reads a started scan to its end; the status that ended it.
    static lk_status ReadRest(lk_device* dev) {
        lk_parameters p{};
        EXPECT_EQ(lk_get_parameters(dev, &p), LK_OK);
        std::vector<unsigned char> buf(8 * size_t(p.bytes_per_line));
        size_t lines = 0;
        lk_status s;
        // Each block overwrites the one before; only the status that stops the loop matters here.
        while ((s = lk_read(dev, buf.data(), 8, &lines)) == LK_OK) {
        }
        return s;
    }

    lk_context* m_ctx = nullptr;
    // Handles that TearDown still has to close. One obtained by calling lk_open directly is not in
    // it and must be closed by the test itself.
    std::vector<lk_device*> m_open;
};

TEST_F(ScannerApi, ListsEveryVirtualScannerAsItsOwnDevice) {
    setenv("LUMIKIT_VIRTUAL_SCANNERS", "3", 1);
    const lk_device_info* list = nullptr;
    size_t count = 0;
    ASSERT_EQ(lk_list_devices(m_ctx, &list, &count), LK_OK);
    ASSERT_EQ(count, 3u);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(std::string(list[i].name), "virtual:pictaro" + std::to_string(i));
        EXPECT_STREQ(list[i].vendor, "Korvane");
        EXPECT_STREQ(list[i].model, "Pictaro M470C");
        EXPECT_STREQ(list[i].bus, list[i].name);
        EXPECT_EQ(list[i].is_virtual, 1);
    }
    // The same context sees the new number, so the variable is read again at each listing and not
    // just when the context is made.
    setenv("LUMIKIT_VIRTUAL_SCANNERS", "1", 1);
    ASSERT_EQ(lk_list_devices(m_ctx, &list, &count), LK_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(ScannerApi, OptionsAreDescribedAndCheckedAgainstTheirConstraints) {
    lk_device* dev = Open(nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(lk_device_name(dev), "virtual:pictaro0");  // the one found
    EXPECT_STREQ(lk_device_name(nullptr), "");
    const size_t n = lk_option_count(dev);
    ASSERT_GE(n, 10u);
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        const char *name, *type, *constraint, *value;
        ASSERT_EQ(lk_option_describe(dev, i, &name, &type, &constraint, &value), LK_OK);
        names.push_back(name);
        if (names.back() == "mode") {
            EXPECT_STREQ(type, "enum");
            EXPECT_STREQ(constraint, "Color|Gray|Lineart|Halftone");
            EXPECT_STREQ(value, "Color");
        }
        if (names.back() == "resolution") {
            EXPECT_STREQ(type, "int");
        }
        if (names.back() == "preview") {
            EXPECT_STREQ(constraint, "yes|no");
        }
    }
    for (const char* want : {"mode", "resolution", "l", "t", "x", "y", "brightness", "filter", "preview"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    // The indices run from 0 to n - 1, so n is the first one out of range.
    EXPECT_EQ(lk_option_describe(dev, n, nullptr, nullptr, nullptr, nullptr), LK_E_INVALID);

    struct Bad {
        const char *name, *value;
    };
    for (const Bad& bad :
         {Bad{"mode", "Sepia"}, Bad{"resolution", "12"}, Bad{"resolution", "150dpi"},
          Bad{"brightness", "101"}, Bad{"l", "nan"}, Bad{"invert", "maybe"}, Bad{"colour", "1"}}) {
        // Some of these pass a careless number parser: the standard conversions stop quietly at
        // the letters of "150dpi" and accept "nan" as a number, which then slips through range
        // comparisons.
        EXPECT_EQ(lk_set_option(dev, bad.name, bad.value), LK_E_INVALID) << bad.name << "=" << bad.value;
        EXPECT_STRNE(lk_last_error(dev), "");
    }
    // Letter case of an enum does not matter; the value reads back in its own spelling.
    ASSERT_EQ(lk_set_option(dev, "mode", "gray"), LK_OK);
    SmallArea(dev);
    lk_parameters p{};
    ASSERT_EQ(lk_get_parameters(dev, &p), LK_OK);
    EXPECT_EQ(p.channels, 1);
    EXPECT_EQ(p.bits_per_channel, 8);
    // 40 mm at 150 dpi is 236.2 pixels and 30 mm is 177.2 lines; the margin of 2 leaves room for
    // rounding to whole pixels.
    EXPECT_NEAR(p.width, 40 / 25.4 * 150, 2);
    EXPECT_NEAR(p.height, 30 / 25.4 * 150, 2);
    EXPECT_EQ(p.bytes_per_line, p.width);
    EXPECT_NEAR(p.x_dpi, 150, 0.5);
    ASSERT_EQ(lk_set_option(dev, "mode", "Lineart"), LK_OK);
    ASSERT_EQ(lk_get_parameters(dev, &p), LK_OK);
    // One bit a pixel, rounded up to whole bytes: 236 pixels need 29.5 bytes, and (236 + 7) / 8
    // gives 30.
    EXPECT_EQ(p.bytes_per_line, (p.width + 7) / 8);
    // An area beyond the glass is refused when it is used.
    ASSERT_EQ(lk_set_option(dev, "l", "200"), LK_OK);
    // Each option was acceptable by itself when it was set. Only together do they fail: a left
    // edge at 200 mm and a width of 40 mm end at 240 mm.
    EXPECT_EQ(lk_get_parameters(dev, &p), LK_E_INVALID);
    EXPECT_NE(std::string(lk_last_error(dev)).find("glass"), std::string::npos);
}

TEST_F(ScannerApi, ScansEveryModeTopFirstAndPackedAndThePreviewInTheSameOrder) {
    lk_device* dev = Open("virtual:pictaro0");
    ASSERT_NE(dev, nullptr);
    for (const char* mode : {"Color", "Gray", "Lineart"}) {
        SmallArea(dev, mode, "100");
        // Blocks of 7 make a short last read likely: 30 mm at 100 dpi is about 118 lines, which is
        // 16 full blocks and 6 lines over.
        const Scan scan = ReadAll(dev, 7);
        EXPECT_EQ(scan.end, LK_EOF) << mode << ": " << lk_last_error(dev);
        EXPECT_EQ(scan.bytes.size(), size_t(scan.params.height) * scan.params.bytes_per_line) << mode;
    }
    // The chart's grey ramp runs across the glass: a colour scan of it must come top
    // first, as the same area scanned as the top half and the bottom half shows.
    SmallArea(dev, "Gray", "100");
    const Scan whole = ReadAll(dev);
    // Half the height with the same top edge and width, so this scan's lines match the first half
    // of the whole one byte for byte in position.
    ASSERT_EQ(lk_set_option(dev, "y", "15"), LK_OK);
    const Scan top = ReadAll(dev);
    ASSERT_FALSE(top.bytes.empty());
    long diffTop = 0, diffBottom = 0;
    const size_t n = top.bytes.size();
    for (size_t i = 0; i < n; ++i) {
        diffTop += std::abs(int(whole.bytes[i]) - int(top.bytes[i]));
        diffBottom += std::abs(int(whole.bytes[whole.bytes.size() - n + i]) - int(top.bytes[i]));
    }
    // If lines came bottom first, the half scan would end where the whole one ends, and the second
    // sum would be the smaller. The sums are compared, not held to zero, so two scans may differ a
    // little.
    EXPECT_LT(diffTop, diffBottom);

    // The mode is still Gray here, yet the checks below expect three channels: a preview comes in
    // colour whatever the mode says.
    ASSERT_EQ(lk_set_option(dev, "preview", "yes"), LK_OK);
    const Scan preview = ReadAll(dev, 64);
    EXPECT_EQ(preview.end, LK_EOF) << lk_last_error(dev);
    EXPECT_EQ(preview.params.channels, 3);
    EXPECT_EQ(preview.bytes.size(), size_t(preview.params.height) * preview.params.bytes_per_line);
    EXPECT_EQ(preview.params.bytes_per_line, 3 * preview.params.width);
}

// Every failure has its own status and a message; a busy scanner names its holder.
TEST_F(ScannerApi, EveryStatusHasItsTextAndEveryFailureItsMessage) {
    // Compares each pair once. This relies on the statuses being consecutive numbers from LK_OK to
    // LK_E_NO_MEMORY.
    for (int s = LK_OK; s <= LK_E_NO_MEMORY; ++s)
        for (int t = s + 1; t <= LK_E_NO_MEMORY; ++t)
            EXPECT_STRNE(lk_strerror(lk_status(s)), lk_strerror(lk_status(t)));
    EXPECT_STREQ(lk_strerror(lk_status(99)), "unknown status");

    lk_device* none = nullptr;
    EXPECT_EQ(lk_open(m_ctx, "virtual:pictaro7", &none), LK_E_NO_DEVICE);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(std::string(lk_context_last_error(m_ctx)).find("virtual:pictaro7"), std::string::npos);
    EXPECT_EQ(lk_open(nullptr, nullptr, &none), LK_E_INVALID);
    EXPECT_EQ(lk_context_set(m_ctx, "colour", "x"), LK_E_INVALID);

    lk_device* dev = Open("virtual:pictaro0");
    ASSERT_NE(dev, nullptr);
    // The holder is this very process, through the handle just opened, so the message must carry
    // its own process id.
    EXPECT_EQ(lk_open(m_ctx, "virtual:pictaro0", &none), LK_E_BUSY);
    const std::string busy = lk_context_last_error(m_ctx);
    EXPECT_NE(busy.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << busy;

    // Not 0, so the check below shows that a refused read sets the count itself.
    size_t lines = 5;
    unsigned char buf[16];
    EXPECT_EQ(lk_read(dev, buf, 1, &lines), LK_E_INVALID);
    EXPECT_EQ(lines, 0u);
    EXPECT_NE(std::string(lk_last_error(dev)).find("lk_start"), std::string::npos);
}

// The default scanner of the SH_/SS_ functions and a handle never drive one scanner at
// once: whichever has it first, the other finds it busy.
TEST_F(ScannerApi, TheDefaultScannerAndAHandleNeverShareAScanner) {
    lk_device* dev = Open("virtual:pictaro0");
    ASSERT_NE(dev, nullptr);
    // 0 stands for no port: the handle above still holds the only scanner.
    EXPECT_EQ(SH_GetScanPort(100), 0);
    Close(dev);
    // The token has to be kept, as the port is given back with it further down.
    const int token = SH_GetScanPort(100);
    ASSERT_NE(token, 0);
    lk_device* other = nullptr;
    EXPECT_EQ(lk_open(m_ctx, "virtual:pictaro0", &other), LK_E_BUSY);
    EXPECT_NE(std::string(lk_context_last_error(m_ctx)).find("pid"), std::string::npos);
    // Another scanner is free for a handle meanwhile.
    setenv("LUMIKIT_VIRTUAL_SCANNERS", "2", 1);
    EXPECT_NE(Open("virtual:pictaro1"), nullptr);
    EXPECT_EQ(SH_ReleaseScanPort(token), 1);
    // Opened without the fixture's helper, so it is closed by hand on the next line.
    EXPECT_EQ(lk_open(m_ctx, "virtual:pictaro0", &other), LK_OK) << lk_context_last_error(m_ctx);
    lk_close(other);
}

TEST_F(ScannerApi, ShippedSettingsMissingIsASettingsFailure) {
    // The process id in the name keeps test processes that run side by side out of each other's
    // folder.
    const fs::path empty = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                           ("lk-empty-" + std::to_string(getpid()));
    fs::create_directories(empty);
    ASSERT_EQ(lk_context_set(m_ctx, "data_dir", empty.c_str()), LK_OK);
    lk_device* dev = nullptr;
    EXPECT_EQ(lk_open(m_ctx, nullptr, &dev), LK_E_SETTINGS);
    EXPECT_NE(std::string(lk_context_last_error(m_ctx)).find("settings"), std::string::npos)
        << lk_context_last_error(m_ctx);
    fs::remove_all(empty);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC tells of its sanitizers by these macros; Clang answers through __has_feature instead.
#define LK_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The inner test has a line of its own because a compiler without __has_feature could not parse
// the call, even behind a defined() check in the same condition.
#define LK_TEST_UNDER_SANITIZER 1
#endif
#endif

// A read of more lines than the process may hold fails cleanly, the scan and the
// caller's buffer left alone. In a child whose address space is capped just above what
// it uses (a sanitizer's shadow memory cannot live under such a cap).
TEST_F(ScannerApi, AReadBeyondTheMemoryLeftIsOutOfMemory) {
#ifdef LK_TEST_UNDER_SANITIZER
    GTEST_SKIP() << "an address-space cap and a sanitizer's shadow memory do not mix";
#else
    // The limit set below lowers the hard cap too, which an ordinary process cannot raise again,
    // so it is confined to a child.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        lk_context* ctx = nullptr;
        lk_device* dev = nullptr;
        // The child leaves by _exit, so it does not run the test program's exit handlers or flush
        // output buffers copied from the parent. Each step has its own code: 2 for opening, 3 for
        // starting, 4 for the limit.
        if (lk_context_new(&ctx) != LK_OK || lk_open(ctx, nullptr, &dev) != LK_OK) _exit(2);
        // Colour at 1200 dpi over the whole glass: lines of a width that the service pads.
        lk_set_option(dev, "resolution", "1200");
        lk_set_option(dev, "x", "215");
        // Started before the cap is set, so that only the read has to do with the little memory
        // left.
        if (lk_start(dev, nullptr, nullptr) != LK_OK) _exit(3);
        long pages = 0, resident = 0;
        std::ifstream("/proc/self/statm") >> pages >> resident;
        // The first field of statm is the address space in pages, so the cap is what the process
        // has now plus 64 MiB.
        const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (64u << 20);
        const rlimit limit{cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
        // One byte is enough only because the read must fail before it writes a line.
        unsigned char line[1];
        size_t lines = 7;
        // 215 mm at 1200 dpi is about 10157 pixels, or 30 kB a line in colour; 32767 such lines
        // come to nearly 1 GB, far above the 64 MiB allowed.
        const lk_status s = lk_read(dev, line, 32767, &lines);
        const bool told = std::string(lk_last_error(dev)).find("memory") != std::string::npos;
        // 0 only if status, count and message are all right. Otherwise 10 is added to the status,
        // so the parent's report shows what the read returned, apart from the codes of the earlier
        // steps.
        _exit(s == LK_E_NO_MEMORY && lines == 0 && told ? 0 : 10 + int(s));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code, so a crash is told apart here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// A backend that lists a scanner it may not open, or one whose transfers all fail.
class RefusingService final : public lumikit::transport::DeviceService {
public:
    explicit RefusingService(bool permission) : m_permission(permission) {}
    bool ListDevices(std::vector<lumikit::transport::DeviceInfo>& devices) override {
        devices.push_back({"Korvane", "Korvane Pictaro M470C", "usb:9-9"});
        return true;
    }
    // Defined after DeadDevice, since make_unique needs the complete type.
    std::unique_ptr<lumikit::transport::Device> CreateDevice(const std::string&) override;
    // Answers the same in both cases. When a device is created and its transfers fail, the test
    // expects the I/O status, so this answer must not decide that case.
    lumikit::transport::DeviceError LastError() const override {
        return {lumikit::transport::DeviceErrorKind::Permission, "no permission on /dev/bus/usb/009/009"};
    }

private:
    // True makes CreateDevice return null; false makes it hand out a device that fails on use.
    bool m_permission;
};

// Lets itself be locked but fails every transfer and reset, so an open gets past the lock and
// fails at the first exchange with the scanner.
class DeadDevice final : public lumikit::transport::Device {
public:
    bool Lock(uint32_t) override { return true; }
    void Unlock() override {}
    bool RawWrite(const uint8_t*, uint32_t) override { return false; }
    bool RawRead(uint8_t*, uint32_t, uint32_t& received) override {
        received = 0;
        return false;
    }
    bool Reset() override { return false; }
};

std::unique_ptr<lumikit::transport::Device> RefusingService::CreateDevice(const std::string&) {
    if (m_permission) return nullptr;
    return std::make_unique<DeadDevice>();
}

TEST_F(ScannerApi, APermissionRefusalAndADeadScannerAreTold) {
    for (bool permission : {true, false}) {
        // The factory is set for the whole process. All checks until it is taken out again are
        // EXPECTs, so no failed check can leave this service in place for later tests.
        lumikit::transport::SetDeviceServiceFactory(
            [permission] { return std::make_unique<RefusingService>(permission); });
        lk_device* dev = nullptr;
        const lk_status s = lk_open(m_ctx, nullptr, &dev);
        EXPECT_EQ(s, permission ? LK_E_ACCESS : LK_E_IO) << lk_context_last_error(m_ctx);
        EXPECT_STRNE(lk_context_last_error(m_ctx), "");
        if (permission) {
            EXPECT_NE(std::string(lk_context_last_error(m_ctx)).find("permission"), std::string::npos);
        }
        lumikit::transport::SetDeviceServiceFactory({});
    }
}

TEST_F(ScannerApi, AScannerFailingInTheScanIsTold) {
    lk_device* dev = Open("virtual:pictaro0");
    ASSERT_NE(dev, nullptr);
    SmallArea(dev);
    lumikit::virt::VirtualScanner* machine = lumikit::virt::ActiveScanner();

    ASSERT_EQ(lk_start(dev, nullptr, nullptr), LK_OK) << lk_last_error(dev);
    lumikit::virt::VirtualFaults fail;
    // The counter already includes the transfers of the set-up, so the fault is placed relative to
    // it: at 300 transfers it is set to 305.
    fail.failTransfer = uint32_t(machine->Counters().transfers + 5);
    // So many failures in a row that repeating a transfer cannot get past them.
    fail.failTransferCount = 1000000;
    machine->SetFaults(fail);
    EXPECT_EQ(ReadRest(dev), LK_E_IO);
    EXPECT_NE(std::string(lk_last_error(dev)).find("failed"), std::string::npos) << lk_last_error(dev);
    // Cleared so that the closing in TearDown meets a working scanner.
    machine->SetFaults({});
}

TEST_F(ScannerApi, AnUnpluggedScannerIsTold) {
    lk_device* dev = Open("virtual:pictaro0");
    ASSERT_NE(dev, nullptr);
    SmallArea(dev);
    lumikit::virt::VirtualScanner* machine = lumikit::virt::ActiveScanner();
    ASSERT_EQ(lk_start(dev, nullptr, nullptr), LK_OK) << lk_last_error(dev);
    lumikit::virt::VirtualFaults unplug;
    // Counted on from the lines already made, so that the scanner goes away during the reads and
    // not before them.
    unplug.unplugAtLine = uint32_t(machine->Counters().linesMade + 20);
    machine->SetFaults(unplug);
    EXPECT_EQ(ReadRest(dev), LK_E_UNPLUGGED) << lk_last_error(dev);
    EXPECT_NE(std::string(lk_last_error(dev)).find("went away"), std::string::npos);
}

// Filled by Record during lk_start and the reads, so it has to outlive the scan. The test sets the
// thread before it starts.
struct ProgressLog {
    std::vector<std::pair<std::string, double>> calls;
    std::thread::id thread;
    bool otherThread = false;
};

void Record(void* user, const char* phase, double fraction) {
    auto* log = static_cast<ProgressLog*>(user);
    // The phase is copied into a string, so the log does not depend on how long the pointer stays
    // valid.
    log->calls.emplace_back(phase, fraction);
    if (std::this_thread::get_id() != log->thread) log->otherThread = true;
}

TEST_F(ScannerApi, ProgressTellsTheCalibrationAndTheScanOnTheCallersThread) {
    lk_device* dev = Open(nullptr);
    ASSERT_NE(dev, nullptr);
    SmallArea(dev);
    ProgressLog log;
    log.thread = std::this_thread::get_id();
    ASSERT_EQ(lk_start(dev, Record, &log), LK_OK);
    lk_parameters p{};
    ASSERT_EQ(lk_get_parameters(dev, &p), LK_OK);
    std::vector<unsigned char> buf(16 * p.bytes_per_line);
    size_t lines = 0;
    // The reads drive the scan phase: without them its progress would not reach 1.
    while (lk_read(dev, buf.data(), 16, &lines) == LK_OK) {
    }
    EXPECT_FALSE(log.otherThread);
    // Below the smallest fraction, so that a first report of 0 passes.
    double lastCalibrate = -1, lastScan = -1;
    for (const auto& [phase, fraction] : log.calls) {
        ASSERT_TRUE(phase == "warm-up" || phase == "calibrate" || phase == "scan") << phase;
        double& last = phase == "calibrate" ? lastCalibrate : phase == "scan" ? lastScan : lastCalibrate;
        // Warm-up reports are left out of the ordering check; the reference chosen for them above
        // is not used.
        if (phase == "warm-up") continue;
        // Equal fractions in a row are allowed, a step back is not.
        EXPECT_GE(fraction, last) << phase;
        last = fraction;
    }
    EXPECT_EQ(lastCalibrate, 1.0);
    EXPECT_EQ(lastScan, 1.0);
    EXPECT_EQ(log.calls.front().first, "calibrate");
}

// A signal handler receives no user pointer, so the device reaches it through this global, which
// must be set before the handler is installed.
lk_device* g_signalled = nullptr;
// Running in a handler binds lk_cancel to what is allowed there: it may not take a lock or
// allocate memory.
void CancelOnSignal(int) { lk_cancel(g_signalled); }

// A 600 dpi scan cancelled from another thread ends at the next read with nothing more
// read from the chip; the carriage goes home and the next scan works.
TEST_F(ScannerApi, CancelFromAnotherThreadEndsTheScanAndTheNextOneWorks) {
    lk_device* dev = Open("virtual:pictaro0");
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(lk_set_option(dev, "mode", "Color"), LK_OK);
    ASSERT_EQ(lk_set_option(dev, "resolution", "600"), LK_OK);
    // 60 mm at 600 dpi is about 1417 lines, so a cancel after 200 delivered lines falls well
    // inside the scan.
    ASSERT_EQ(lk_set_option(dev, "y", "60"), LK_OK);
    lk_parameters p{};
    ASSERT_EQ(lk_get_parameters(dev, &p), LK_OK);
    ASSERT_EQ(lk_start(dev, nullptr, nullptr), LK_OK) << lk_last_error(dev);
    lumikit::virt::VirtualScanner* machine = lumikit::virt::ActiveScanner();
    std::vector<unsigned char> buf(32 * size_t(p.bytes_per_line));
    std::atomic<long> delivered{0};
    std::atomic<bool> cancelled{false};
    // A plain variable is enough: the canceller writes it and this thread reads it only after the
    // join.
    std::chrono::steady_clock::time_point cancelAt{};
    std::thread canceller([&] {
        while (delivered.load() < 200) std::this_thread::yield();
        cancelAt = std::chrono::steady_clock::now();
        lk_cancel(dev);
        // Set after lk_cancel has returned, so whoever sees it true knows the cancel is complete.
        cancelled = true;
    });
    lk_status s = LK_OK;
    uint64_t imageBytesBefore = 0;
    std::chrono::steady_clock::time_point cancelSeen{};
    for (;;) {
        const bool after = cancelled.load();
        // Noted before each read, so after the loop it holds the count from just before the read
        // that ended the scan. An equal count afterwards means that read fetched no image data.
        imageBytesBefore = machine->Counters().imageBytes;
        if (after && cancelSeen == std::chrono::steady_clock::time_point{})
            cancelSeen = std::chrono::steady_clock::now();
        size_t lines = 0;
        s = lk_read(dev, buf.data(), 32, &lines);
        if (s != LK_OK) break;
        delivered += long(lines);
    }
    const auto ended = std::chrono::steady_clock::now();
    // Joined before the first ASSERT: returning from the test with the thread still joinable would
    // terminate the program.
    canceller.join();
    ASSERT_TRUE(cancelled.load());
    EXPECT_EQ(s, LK_E_CANCELLED) << lk_last_error(dev);
    EXPECT_LT(delivered.load(), p.height);
    EXPECT_EQ(machine->Counters().imageBytes, imageBytesBefore);
    // The carriage is on its way home when the read returns; in the scanner's time it
    // gets there.
    machine->MachineClock().Advance(20'000'000);
    EXPECT_NEAR(machine->CarriagePosition(), 0, 50);
    // Measured, not judged: the wall time from lk_cancel to the read that ends the scan.
    std::printf("lk_cancel to LK_E_CANCELLED: %.1f ms\n",
                std::chrono::duration<double, std::milli>(ended - cancelAt).count());

    // The next scan works, and a cancel from a signal handler ends it too.
    SmallArea(dev);
    ASSERT_EQ(lk_start(dev, nullptr, nullptr), LK_OK) << lk_last_error(dev);
    size_t lines = 0;
    // Fetched again for the new area, as the size check at the end uses it. The buffer, made for
    // 32 colour lines at 600 dpi, is ample for 4 small grey ones.
    ASSERT_EQ(lk_get_parameters(dev, &p), LK_OK);
    EXPECT_EQ(lk_read(dev, buf.data(), 4, &lines), LK_OK);
    EXPECT_EQ(lines, 4u);
    g_signalled = dev;
    std::signal(SIGUSR1, CancelOnSignal);
    // raise returns only after the handler has run on this thread, so the cancel is in place
    // before the next read.
    std::raise(SIGUSR1);
    std::signal(SIGUSR1, SIG_DFL);
    EXPECT_EQ(lk_read(dev, buf.data(), 4, &lines), LK_E_CANCELLED);
    EXPECT_EQ(lines, 0u);
    // The same handle is started again without being reopened, so lk_start must clear the earlier
    // cancel.
    const Scan again = ReadAll(dev);
    EXPECT_EQ(again.end, LK_EOF);
    EXPECT_EQ(again.bytes.size(), size_t(p.height) * p.bytes_per_line);
}

// A cancel while the scanner calibrates ends the set-up between two calibration steps:
// the steps after it are not measured, the carriage goes home, the next set-up works.
TEST_F(ScannerApi, CancelDuringTheCalibrationEndsTheSetUpThere) {
    lk_device* dev = Open("virtual:pictaro0");
    ASSERT_NE(dev, nullptr);
    SmallArea(dev);
    struct Seen {
        lk_device* dev;
        std::vector<double> calibrate;
    } seen{dev, {}};
    // The lambda captures nothing, as only then does it convert to the plain function pointer
    // lk_start takes; its state comes through the user pointer.
    auto progress = [](void* user, const char* phase, double fraction) {
        auto* s = static_cast<Seen*>(user);
        if (std::strcmp(phase, "calibrate") != 0) return;
        s->calibrate.push_back(fraction);
        // The cancel comes from inside the callback while lk_start is still running on this
        // thread, so lk_cancel must not wait for that call to finish.
        if (fraction == 0.0) lk_cancel(s->dev);  // as the calibration begins
    };
    EXPECT_EQ(lk_start(dev, progress, &seen), LK_E_CANCELLED);
    EXPECT_NE(std::string(lk_last_error(dev)).find("cancelled"), std::string::npos) << lk_last_error(dev);
    // Exactly one report: a further calibration step after the cancel would add a second fraction.
    EXPECT_EQ(seen.calibrate, std::vector<double>{0.0});
    lumikit::virt::VirtualScanner* machine = lumikit::virt::ActiveScanner();
    machine->MachineClock().Advance(20'000'000);
    EXPECT_NEAR(machine->CarriagePosition(), 0, 50);

    const Scan scan = ReadAll(dev);
    EXPECT_EQ(scan.end, LK_EOF);
    EXPECT_EQ(scan.bytes.size(), size_t(scan.params.height) * scan.params.bytes_per_line);
}

// A scanner's image in a fresh process, scanned alone (in a child, with state folders of
// its own), written to `out`.
void ScanAloneInChild(const char* name, const fs::path& state, const fs::path& out) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        fs::create_directories(state);
        // Set in the child only; the parent's environment stays as it was.
        setenv("LUMIKIT_STATE_DIR", state.c_str(), 1);
        lk_context* ctx = nullptr;
        lk_device* dev = nullptr;
        if (lk_context_new(&ctx) != LK_OK || lk_open(ctx, name, &dev) != LK_OK) _exit(2);
        // These four settings must stay the same as those in the two-thread test below, which
        // compares the images byte for byte.
        lk_set_option(dev, "mode", "Gray");
        lk_set_option(dev, "resolution", "150");
        lk_set_option(dev, "x", "60");
        lk_set_option(dev, "y", "60");
        lk_parameters p{};
        if (lk_get_parameters(dev, &p) != LK_OK || lk_start(dev, nullptr, nullptr) != LK_OK) _exit(3);
        std::vector<unsigned char> buf(8 * size_t(p.bytes_per_line));
        std::ofstream file(out, std::ios::binary);
        size_t lines = 0;
        lk_status s;
        while ((s = lk_read(dev, buf.data(), 8, &lines)) == LK_OK)
            file.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(lines * p.bytes_per_line));
        lk_close(dev);
        lk_context_free(ctx);
        _exit(s == LK_EOF ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " status " << status;
}

// A file that cannot be opened gives an empty vector, which the caller has to check for.
std::vector<unsigned char> ReadBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(ScannerApi, TwoScannersScanAtOnceFromTwoThreadsEachAsIfAlone) {
    setenv("LUMIKIT_VIRTUAL_SCANNERS", "2", 1);
    const char* tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const fs::path dir = fs::path(tmp) / ("lk-two-" + std::to_string(getpid()));
    const char* names[2] = {"virtual:pictaro0", "virtual:pictaro1"};
    for (int i = 0; i < 2; ++i)
        ScanAloneInChild(names[i], dir / ("state" + std::to_string(i)), dir / ("alone" + std::to_string(i)));
    const std::vector<unsigned char> alone[2] = {ReadBytes(dir / "alone0"), ReadBytes(dir / "alone1")};
    ASSERT_FALSE(alone[0].empty());
    // Were the two images alike, lines delivered to the wrong handle would go unnoticed.
    EXPECT_NE(alone[0], alone[1]) << "two machines of different seeds scanned alike";

    // A new folder, so that the two threads start without stored state, as the children did.
    fs::create_directories(dir / "together");
    setenv("LUMIKIT_STATE_DIR", (dir / "together").c_str(), 1);
    lk_device* devs[2] = {Open(names[0]), Open(names[1])};
    ASSERT_TRUE(devs[0] && devs[1]);
    Scan scans[2];
    std::barrier start(2);
    auto work = [&](int i) {
        lk_set_option(devs[i], "mode", "Gray");
        lk_set_option(devs[i], "resolution", "150");
        lk_set_option(devs[i], "x", "60");
        lk_set_option(devs[i], "y", "60");
        // The first meeting lines up the two lk_start calls; ReadAll then uses the same barrier
        // after the start and after each read.
        start.arrive_and_wait();
        // 60 mm at 150 dpi is about 354 lines, so blocks of two give some 177 meetings. Each
        // thread writes only its own element, so no lock is needed.
        scans[i] = ReadAll(devs[i], 2, &start);
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(scans[i].end, LK_EOF) << lk_last_error(devs[i]);
        // Compared inside EXPECT_TRUE, so a failure does not print two whole images.
        EXPECT_TRUE(scans[i].bytes == alone[i]) << names[i] << " differs from its scan alone";
    }
    // The reads interleave: each scan has reads before and after some read of the other.
    const auto& r0 = scans[0].readTicks;
    const auto& r1 = scans[1].readTicks;
    ASSERT_FALSE(r0.empty() || r1.empty());
    // Ticks 0, 2, 4 and 1, 3, 5 overlap, as 0 < 5 and 1 < 4. One scan after the other, as 0, 1, 2
    // and 3, 4, 5, fails on 3 < 2.
    EXPECT_TRUE(r0.front() < r1.back() && r1.front() < r0.back()) << "the two scans did not overlap";
    fs::remove_all(dir);
}

}  // namespace
