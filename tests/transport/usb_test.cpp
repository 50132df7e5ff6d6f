// The USB backend's logic that needs no hardware: the shipped device table, the
// choice of bulk pipes, what libusb results mean, and the per-device lock.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "transport/sti_transport.h"
#include "transport/usb/device_lock.h"
#include "transport/usb/device_table.h"
#include "transport/usb/usb_logic.h"

namespace lumikit::transport::usb {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so a missing data file shows up as a failed
// check in the caller.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Owns a fresh directory and deletes it with its contents at scope end. Declare it before objects
// that use the path, since locals are destroyed in reverse order.
struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "lumikit-usb-XXXXXX").string();
        // mkdtemp fills in the X characters inside the string's own buffer, hence data() on a
        // non-const string.
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// Sets an environment variable for one scope.
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : name(name) {
        // Copied into a string before setenv runs, because setenv may invalidate the pointer
        // getenv returned. A variable that was unset leaves this empty, which the destructor tells
        // apart from one set to an empty value.
        if (const char* old = std::getenv(name)) previous = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (previous)
            setenv(name, previous->c_str(), 1);
        else
            unsetenv(name);
    }
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char* name;
    std::optional<std::string> previous;
};

// Three of the lines survive, in file order: the first 2c5b:0471, the one with 0x prefixes,
// padding, repeated tabs and a carriage return, and the upper-case 2C5A:0831. A wrong field count,
// a malformed id or a repeated id drops just that line.
TEST(UsbDeviceTable, ParsesTolerantly) {
    const std::string text =
        "# comment line\n"
        "\n"
        "2c5b:0471\tKorvane\tKorvane Pictaro M470C\n"
        "  0x0400:0X1000 \t National Semiconductor \t\t LM9831 USB Scanner  \r\n"
        "2C5A:0831\tOstrel Corporation\tSlim USB scanner"  // last line without newline
        "\n2c5b:0471\tSomeone\tDuplicate id, first line wins\n"
        "2c5b:0472\tmissing description\n"
        "2c5b:0473\ta\tb\textra field\n"
        "2c5b-0474\tno colon\tx\n"
        "12345:0001\tid too long\tx\n"
        "2c5g:0001\tnot hex\tx\n"
        ":0001\tempty vendor id\tx\n"
        "2c5b 0475 Korvane Pictaro spaces only\n";
    const auto table = ParseDeviceTable(text);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].vendorId, 0x2c5b);
    EXPECT_EQ(table[0].productId, 0x0471);
    EXPECT_EQ(table[0].vendor, "Korvane");
    EXPECT_EQ(table[0].description, "Korvane Pictaro M470C");
    EXPECT_EQ(table[1].vendorId, 0x0400);
    EXPECT_EQ(table[1].productId, 0x1000);
    EXPECT_EQ(table[1].vendor, "National Semiconductor");
    EXPECT_EQ(table[1].description, "LM9831 USB Scanner");
    EXPECT_EQ(table[2].vendorId, 0x2c5a);
    EXPECT_EQ(table[2].description, "Slim USB scanner");

    // The result points into the table passed in, so it is usable only while that table lives
    // unchanged.
    EXPECT_EQ(FindDeviceEntry(table, 0x0400, 0x1000), &table[1]);
    EXPECT_EQ(FindDeviceEntry(table, 0x0400, 0x1001), nullptr);
    EXPECT_TRUE(ParseDeviceTable("").empty());
    // The explicit length of 7 keeps the leading NUL from ending the string, so the parser really
    // sees the binary bytes.
    EXPECT_TRUE(ParseDeviceTable(std::string("\0\t\n\xff:\t\t", 7)).empty());
}

// The shipped table names only scanners the transport accepts, and the udev rule
// gives access to exactly those ids.
TEST(UsbDeviceTable, ShippedTableAndUdevRuleAgree) {
    const fs::path data = fs::path(LUMIKIT_SOURCE_DIR) / "data";
    const auto table = ParseDeviceTable(ReadText(data / kDeviceTableFile));
    // Pins the number of shipped scanners: adding one to the table means changing this count as
    // well as the udev rules.
    ASSERT_EQ(table.size(), 4u);
    const std::string rules = ReadText(data / "60-lumikit.rules");
    size_t ruleLines = 0;
    // Stepping pos past each hit keeps find from returning the same one forever. The count catches
    // a surplus rule, which the per-entry search below would miss.
    for (size_t pos = 0; (pos = rules.find("TAG+=\"uaccess\"", pos)) != std::string::npos; ++pos) ++ruleLines;
    EXPECT_EQ(ruleLines, table.size());
    for (const auto& entry : table) {
        EXPECT_TRUE(IsAcceptedScanner(entry.vendor, entry.description)) << entry.description;
        char rule[80];
        // The search is case-sensitive, so the rules file must write ids as four lower-case hex
        // digits, such as 0471. The text is 47 characters long and fits the buffer.
        std::snprintf(rule, sizeof rule, "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\"",
                      entry.vendorId, entry.productId);
        EXPECT_NE(rules.find(rule), std::string::npos) << rule;
    }
}

TEST(UsbDeviceTable, LoadsFromTheDataDirectory) {
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // table is loaded.
    std::ofstream(dir.path / kDeviceTableFile) << "1234:5678\tKorvane\tKV Pictaro M470C\n";
    ScopedEnv env("LUMIKIT_DATA_DIR", dir.path.string());
    const auto table = LoadDeviceTable();
    // One entry, not the four shipped ones, shows that the environment variable chose the
    // directory.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].productId, 0x5678);
}

TEST(UsbPipes, SelectsTheFirstSettingWithBothBulkPipes) {
    // Transfer types as in the low two bits of an endpoint's attributes; bit 0x80 of the address
    // marks an IN pipe.
    constexpr uint8_t kBulk = 0x02, kInterrupt = 0x03, kIso = 0x01;
    struct Case {
        const char* what;
        std::vector<InterfaceDesc> interfaces;
        std::optional<BulkPipes> expected;
    };
    // Both pipes must come from one setting: in the last case interface 0 has a lone bulk IN, so
    // the choice falls to interface 1, setting 2. In the case before it, 0x02 | 0x0C is 0x0E,
    // whose low two bits are still 2, so 0x03 counts as bulk OUT.
    const Case cases[] = {
        {"no interfaces", {}, std::nullopt},
        {"interrupt and isochronous only",
         {{0, 0, {{0x81, kInterrupt}, {0x02, kIso}, {0x83, kIso}}}},
         std::nullopt},
        {"bulk in only", {{0, 0, {{0x81, kBulk}}}}, std::nullopt},
        {"typical scanner",
         {{0, 0, {{0x81, kBulk}, {0x02, kBulk}, {0x83, kInterrupt}}}},
         BulkPipes{0, 0, 0x81, 0x02}},
        {"first of each direction, attribute high bits ignored",
         {{0, 0, {{0x03, kBulk | 0x0C}, {0x82, kBulk}, {0x01, kBulk}, {0x84, kBulk}}}},
         BulkPipes{0, 0, 0x82, 0x03}},
        {"later interface and alternate setting",
         {{0, 0, {{0x81, kBulk}}}, {1, 0, {{0x82, kInterrupt}}}, {1, 2, {{0x02, kBulk}, {0x85, kBulk}}}},
         BulkPipes{1, 2, 0x85, 0x02}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pipes = SelectBulkPipes(c.interfaces);
        // Fatal on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(pipes.has_value(), c.expected.has_value());
        if (!pipes) continue;
        EXPECT_EQ(pipes->interfaceNumber, c.expected->interfaceNumber);
        EXPECT_EQ(pipes->altSetting, c.expected->altSetting);
        EXPECT_EQ(pipes->in, c.expected->in);
        EXPECT_EQ(pipes->out, c.expected->out);
    }
}

// Reads and writes judge the same result differently. A time-out after 30 of 64 bytes is a good
// read of 30 but a failed write; with 0 bytes both fail. A vanished device outranks any bytes
// moved, so 12 transferred still reports 0 received.
TEST(UsbResults, MapToTransferOutcomes) {
    using O = UsbOutcome;
    struct Case {
        int rc;
        int transferred;
        uint32_t requested;
        O write;
        O read;
        uint32_t received;
    };
    const Case cases[] = {
        {LIBUSB_SUCCESS, 64, 64, O::Ok, O::Ok, 64},
        {LIBUSB_SUCCESS, 10, 64, O::Failed, O::Ok, 10},  // a short write lost bytes
        {LIBUSB_SUCCESS, 0, 64, O::Failed, O::Ok, 0},
        {LIBUSB_SUCCESS, 0, 0, O::Ok, O::Ok, 0},
        {LIBUSB_SUCCESS, 99, 64, O::Failed, O::Ok, 64},  // never more than asked for
        {LIBUSB_ERROR_TIMEOUT, 30, 64, O::Failed, O::Ok, 30},
        {LIBUSB_ERROR_TIMEOUT, 0, 64, O::Failed, O::Failed, 0},
        {LIBUSB_ERROR_PIPE, 0, 64, O::Failed, O::Failed, 0},
        {LIBUSB_ERROR_OVERFLOW, 64, 64, O::Failed, O::Failed, 0},
        {LIBUSB_ERROR_IO, 0, 64, O::Failed, O::Failed, 0},
        {LIBUSB_ERROR_NO_DEVICE, 0, 64, O::Vanished, O::Vanished, 0},
        {LIBUSB_ERROR_NO_DEVICE, 12, 64, O::Vanished, O::Vanished, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << libusb_error_name(c.rc) << " " << c.transferred << "/" << c.requested);
        EXPECT_EQ(MapWriteResult(c.rc, c.transferred, c.requested), c.write);
        // A junk start value proves that the call sets the count on failure too, where 0 is
        // expected.
        uint32_t received = 12345;
        EXPECT_EQ(MapReadResult(c.rc, c.transferred, c.requested, received), c.read);
        EXPECT_EQ(received, c.received);
    }
    EXPECT_EQ(MapResult(LIBUSB_SUCCESS), O::Ok);
    EXPECT_EQ(MapResult(LIBUSB_ERROR_NOT_FOUND), O::Failed);
    EXPECT_EQ(MapResult(LIBUSB_ERROR_NO_DEVICE), O::Vanished);
}

TEST(UsbLock, LockFileLivesInTheRuntimeDirectory) {
    {
        ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(LockFilePath("1-4.2"), "/run/user/1000/lumikit-usb-1-4.2.lock");
        // Slashes and spaces become underscores while dots and hyphens stay, so a device name
        // always yields a single file name inside the directory.
        EXPECT_EQ(LockFilePath("../../etc/x y"), "/run/user/1000/lumikit-usb-.._.._etc_x_y.lock");
    }
    {
        // A relative runtime directory is ignored and /tmp is used instead.
        ScopedEnv env("XDG_RUNTIME_DIR", "relative/dir");
        EXPECT_EQ(LockFilePath("3-1"), "/tmp/lumikit-usb-3-1.lock");
    }
}

// Two openers of one scanner (two processes, or two handles in one) exclude each
// other for exactly the time-out, measured on the process clock.
TEST(UsbLock, SecondHolderWaitsForTheTimeOutThenGetsTheLockOnRelease) {
    TempDir dir;
    // Time-outs run on this clock, so the test can bound the wait exactly.
    platform::VirtualClock clock;
    platform::InstallClock(&clock);
    const std::string path = (dir.path / "dev.lock").string();
    // Two handles on one path stand for two openers.
    DeviceLock first(path), second(path);

    ASSERT_TRUE(first.Lock(2000));
    const uint64_t start = clock.NowMicros();
    EXPECT_FALSE(second.Lock(2000));
    const uint64_t waited = clock.NowMicros() - start;
    EXPECT_GE(waited, 2000u * 1000);
    // The wait may overshoot 2,000,000 microseconds by less than 100,000, which leaves room for
    // the last retry step.
    EXPECT_LT(waited, 2100u * 1000);

    // Another thread of this process using the same handle is held off too.
    bool otherThreadGotIt = true;
    // Joined within the statement, so the flag captured by reference is final before it is
    // checked.
    std::thread([&] { otherThreadGotIt = first.Lock(50); }).join();
    EXPECT_FALSE(otherThreadGotIt);

    first.Unlock();
    // With a time-out of 0 the lock must be free already, so this shows that Unlock released it.
    EXPECT_TRUE(second.Lock(0));
    second.Unlock();
    // The clock is a local variable, so it is uninstalled before it goes out of scope.
    platform::InstallClock(nullptr);
}

// The parent directory is never created, so the lock file cannot be opened; the failure surfaces
// as false from Lock.
TEST(UsbLock, UnopenableLockFileFailsTheLock) {
    TempDir dir;
    DeviceLock lock((dir.path / "missing-dir" / "dev.lock").string());
    EXPECT_FALSE(lock.Lock(0));
}

}  // namespace
}  // namespace lumikit::transport::usb
