// The register protocol as the chip sees it: the exact bytes of every raw transfer,
// the lock and reset discipline around them, and who owns the device.
#include <gtest/gtest.h>

#include <numeric>

#include "lumikit/transport.h"
#include "scripted_device.h"
#include "transport/device_service.h"
#include "transport/sti_transport.h"

namespace lumikit::transport {
namespace {

using testing::ScriptedDevice;
using testing::ScriptedService;
using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::string>;

// One decoded packet of a raw write. On the wire it is a four-byte header (operation, register,
// 16-bit count with the high byte first) followed by count data bytes.
struct Packet {
    uint8_t op;
    uint8_t reg;
    uint32_t count;
    Bytes data;
};

// Splits one raw write batch into its header + data packets; fails the test if the
// batch does not split cleanly.
std::vector<Packet> SplitBatch(const Bytes& batch) {
    // Walks the batch header by header, each count giving the start of the next one. A malformed
    // batch is reported and the packets decoded before the fault are still returned.
    std::vector<Packet> packets;
    size_t pos = 0;
    while (pos < batch.size()) {
        EXPECT_LE(pos + 4, batch.size()) << "truncated header";
        // EXPECT only records the failure and runs on, so this break is what keeps the header
        // bytes from being read past the end of the batch.
        if (pos + 4 > batch.size()) break;
        Packet p{batch[pos], batch[pos + 1], uint32_t(batch[pos + 2]) << 8 | batch[pos + 3], {}};
        EXPECT_LE(pos + 4 + p.count, batch.size()) << "truncated data";
        if (pos + 4 + p.count > batch.size()) break;
        p.data.assign(batch.begin() + pos + 4, batch.begin() + pos + 4 + p.count);
        pos += 4 + p.count;
        packets.push_back(std::move(p));
    }
    return packets;
}

// Values wrap after 255, like the running counter that ScriptedDevice serves, so Counting(300)
// matches 300 bytes read from a fresh device.
Bytes Counting(size_t n, uint8_t start = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}

class TransportTest : public ::testing::Test {
protected:
    // The transport is shared by all tests in the process, so a device or service left by an
    // earlier one has to go before this test begins.
    void SetUp() override { Forget(); }
    void TearDown() override {
        Forget();
        // The factory made by InstallService holds a pointer to this fixture, so it must be
        // removed before the fixture is destroyed.
        SetDeviceServiceFactory({});
    }
    // Both calls are needed: SC_Close leaves a handed-in device set, and only SC_ClearSTIHandle
    // makes the transport forget it. SC_Close then drops what the transport opened itself.
    static void Forget() {
        SC_ClearSTIHandle();
        SC_Close();
    }

    // Hands the transport a fresh device that the fixture keeps owning. Each call destroys the
    // device of the call before, so references from earlier calls must not be used afterwards;
    // loops rely on this to start with empty records and a byte counter at 0.
    ScriptedDevice& Attach() {
        m_device = std::make_unique<ScriptedDevice>();
        SC_SetSTIHandle(m_device.get());
        return *m_device;
    }

    // Installs a service factory; the transport owns what it creates, the test peeks.
    ScriptedService& InstallService(std::vector<DeviceInfo> devices) {
        auto service = std::make_unique<ScriptedService>();
        service->devices = std::move(devices);
        m_service = service.get();
        m_pending = std::move(service);
        // The service is moved out on the first call, so a second call of the same factory yields
        // null. A test that opens twice after one install therefore proves that the transport kept
        // its service.
        SetDeviceServiceFactory([this]() -> std::unique_ptr<DeviceService> { return std::move(m_pending); });
        return *m_service;
    }

    std::unique_ptr<ScriptedDevice> m_device;
    std::unique_ptr<ScriptedService> m_pending;
    // Not owned: it dangles once the transport releases the service. Tests that look past that
    // point copy the shared destroyed flag first.
    ScriptedService* m_service = nullptr;
};

TEST_F(TransportTest, RegisterBlockOf87GoesOutAsOne95ByteTransfer) {
    ScriptedDevice& dev = Attach();
    const Bytes regs = Counting(87, 0x40);
    ASSERT_EQ(SC_BulkOut(0x08, regs.data(), 87, 1), 1);

    ASSERT_EQ(dev.writes.size(), 1u);
    // A packet carries at most 60 data bytes, so 87 splits into 60 (0x3C) and 27 (0x1B). With two
    // headers that is 4 + 60 + 4 + 27 = 95 bytes, and the second packet starts at register 0x08 +
    // 60 = 0x44.
    Bytes expected = {0x02, 0x08, 0x00, 0x3C};
    expected.insert(expected.end(), regs.begin(), regs.begin() + 60);
    expected.insert(expected.end(), {0x02, 0x44, 0x00, 0x1B});
    expected.insert(expected.end(), regs.begin() + 60, regs.end());
    EXPECT_EQ(dev.writes[0], expected);
    EXPECT_EQ(dev.calls, (Calls{"lock", "write", "unlock"}));
    EXPECT_EQ(dev.lastTimeoutMs, 2000u);
}

TEST_F(TransportTest, SixtyOneBytesMakeTwoPacketsInOneTransfer) {
    // The second register is the first plus 60, modulo 256, when incrementing: 0xF0 + 60 = 0x12C
    // gives 0x2C. Flag 0x100 has a zero low byte and so means no increment, while 0x180 leaves
    // 0x80, and any non-zero low byte turns it on.
    struct Case {
        int reg;
        int increment;
        uint8_t op;
        uint8_t secondReg;
    };
    // Only the low 8 bits of register and increment flag count; registers wrap.
    const Case cases[] = {
        {0x06, 0, 0x00, 0x06},      {0x06, 1, 0x02, 0x42},      {0xF0, 1, 0x02, 0x2C},
        {0x106, 0x100, 0x00, 0x06}, {0x106, 0x180, 0x02, 0x42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "reg " << c.reg << " inc " << c.increment);
        ScriptedDevice& dev = Attach();
        const Bytes data = Counting(61);
        ASSERT_EQ(SC_BulkOut(c.reg, data.data(), 61, c.increment), 1);
        ASSERT_EQ(dev.writes.size(), 1u);
        EXPECT_EQ(dev.writes[0].size(), 4u + 60 + 4 + 1);
        const auto packets = SplitBatch(dev.writes[0]);
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].op, c.op);
        EXPECT_EQ(packets[0].reg, uint8_t(c.reg));
        EXPECT_EQ(packets[0].data, Bytes(data.begin(), data.begin() + 60));
        EXPECT_EQ(packets[1].op, c.op);
        EXPECT_EQ(packets[1].reg, c.secondReg);
        // The braces build a vector holding the single value 60, which is the 61st byte of the
        // counting data, not a vector of 60 bytes.
        EXPECT_EQ(packets[1].data, Bytes{60});
    }
}

TEST_F(TransportTest, LargeWriteIsBatchedWithinTheBufferAndArrivesWhole) {
    ScriptedDevice& dev = Attach();
    const uint32_t length = 200000;
    Bytes data(length);
    // The i / 251 term breaks the 256-byte period of i * 7, so a packet swapped with one 256 bytes
    // away would still show up as a difference.
    for (uint32_t i = 0; i < length; ++i) data[i] = uint8_t(i * 7 + i / 251);
    ASSERT_EQ(SC_BulkOut(0x10, data.data(), length, 1), 1);

    // 200,000 bytes need 3,334 packets: three batches of 1,023 and a last one of 265. One more
    // full packet in a batch would make 65,536 bytes.
    ASSERT_EQ(dev.writes.size(), 4u);
    // 1,023 full packets fill a batch; the next would pass the 65,534-byte limit.
    EXPECT_EQ(dev.writes[0].size(), 1023u * 64);
    Bytes received;
    for (const Bytes& batch : dev.writes) {
        EXPECT_LE(batch.size(), 65534u);
        for (const Packet& p : SplitBatch(batch)) {
            ASSERT_EQ(p.op, 0x02);
            ASSERT_LE(p.count, 60u);
            // The register goes on counting across batch borders. The second batch starts after
            // 1,023 x 60 = 61,380 bytes, so its first register is (0x10 + 61,380) mod 256 = 0xD4.
            ASSERT_EQ(p.reg, uint8_t(0x10 + received.size()));
            received.insert(received.end(), p.data.begin(), p.data.end());
        }
    }
    EXPECT_EQ(received, data);
    EXPECT_EQ(dev.calls, (Calls{"lock", "write", "write", "write", "write", "unlock"}));
}

TEST_F(TransportTest, ReadOf70000BytesSendsTwoHeaders) {
    for (int increment : {0, 1}) {
        SCOPED_TRACE(increment);
        ScriptedDevice& dev = Attach();
        Bytes buffer(70000, 0xEE);
        ASSERT_EQ(SC_BulkIn(0x00, buffer.data(), 70000, increment), 1);

        // Bit 0 of the operation marks a read and bit 1 an incrementing register, which gives 0x01
        // and 0x03 here and 0x00 and 0x02 for writes.
        const uint8_t op = increment ? 0x03 : 0x01;
        const uint8_t secondReg = increment ? 0xFF : 0x00;  // 65,535 mod 256
        // The 16-bit count allows at most 65,535 bytes per header, so the remaining 4,465 (0x1171)
        // need a second one.
        EXPECT_EQ(dev.writes, (std::vector<Bytes>{{op, 0x00, 0xFF, 0xFF}, {op, secondReg, 0x11, 0x71}}));
        EXPECT_EQ(dev.readSizes, (std::vector<uint32_t>{65535, 4465}));
        for (uint32_t i = 0; i < 70000; ++i) ASSERT_EQ(buffer[i], uint8_t(i)) << i;
        EXPECT_EQ(dev.calls, (Calls{"lock", "write", "read", "write", "read", "unlock"}));
    }
}

TEST_F(TransportTest, ShortReadAsksForTheRemainderWithANewHeader) {
    ScriptedDevice& dev = Attach();
    // The first read delivers 100 of the 300 bytes. The next header must go by what arrived, not
    // by what was asked: register 0x20 + 100 = 0x84 and count 200 = 0xC8.
    dev.reads = {{true, 100}, {true, -1}};
    Bytes buffer(300);
    ASSERT_EQ(SC_BulkIn(0x20, buffer.data(), 300, 1), 1);
    EXPECT_EQ(dev.writes, (std::vector<Bytes>{{0x03, 0x20, 0x01, 0x2C}, {0x03, 0x84, 0x00, 0xC8}}));
    EXPECT_EQ(buffer, Counting(300));
}

TEST_F(TransportTest, ReadThatDeliversNothingEndsWithoutReset) {
    ScriptedDevice& dev = Attach();
    // The second read succeeds with zero bytes. That has to end the loop, or it would ask forever,
    // but it is not a device failure and so brings no reset.
    dev.reads = {{true, 10}, {true, 0}};
    Bytes buffer(50, 0xEE);
    EXPECT_EQ(SC_BulkIn(0x00, buffer.data(), 50, 0), 0);
    EXPECT_EQ(dev.calls, (Calls{"lock", "write", "read", "write", "read", "unlock"}));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), Counting(10));
    EXPECT_EQ(buffer[10], 0xEE);
}

TEST_F(TransportTest, FailedTransferStopsThenResetsUnderItsOwnLock) {
    // The lock of the failed transfer is released first, and the reset then takes a lock of its
    // own.
    const Calls resetAfter = {"unlock", "lock", "reset", "unlock"};
    {
        SCOPED_TRACE("read fails after a short chunk");
        ScriptedDevice& dev = Attach();
        dev.reads = {{true, 20}, {false, 0}};
        Bytes buffer(100, 0xEE);
        EXPECT_EQ(SC_BulkIn(0x00, buffer.data(), 100, 0), 0);
        Calls expected = {"lock", "write", "read", "write", "read"};
        expected.insert(expected.end(), resetAfter.begin(), resetAfter.end());
        EXPECT_EQ(dev.calls, expected);
        // Bytes that arrived before the failure stay in the caller's buffer even though the call
        // returns 0.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 20), Counting(20));
    }
    {
        SCOPED_TRACE("read header fails");
        ScriptedDevice& dev = Attach();
        // Write 0 is the read's own header. When it fails, no raw read may follow, so the expected
        // calls hold no "read".
        dev.failWriteNumber = 0;
        uint8_t value = 0;
        EXPECT_EQ(SC_RegIn(0x07, &value), 0);
        Calls expected = {"lock", "write"};
        expected.insert(expected.end(), resetAfter.begin(), resetAfter.end());
        EXPECT_EQ(dev.calls, expected);
    }
    {
        SCOPED_TRACE("second write batch fails, later batches dropped");
        ScriptedDevice& dev = Attach();
        // This length makes four batches; the second one fails, so only two writes may be seen.
        dev.failWriteNumber = 1;
        const Bytes data(200000, 0x55);
        EXPECT_EQ(SC_BulkOut(0x00, data.data(), 200000, 0), 0);
        Calls expected = {"lock", "write", "write"};
        expected.insert(expected.end(), resetAfter.begin(), resetAfter.end());
        EXPECT_EQ(dev.calls, expected);
    }
    {
        SCOPED_TRACE("a device that throws is a failed device");
        ScriptedDevice& dev = Attach();
        // The exception must not reach the caller, and the lock must still be released on the way
        // out.
        dev.throwOnWrite = true;
        EXPECT_EQ(SC_RegOut(0x07, 1), 0);
        Calls expected = {"lock", "write"};
        expected.insert(expected.end(), resetAfter.begin(), resetAfter.end());
        EXPECT_EQ(dev.calls, expected);
    }
}

TEST_F(TransportTest, LockTimeOutSendsNothing) {
    ScriptedDevice& dev = Attach();
    dev.lockFails = true;
    Bytes buffer(8);
    EXPECT_EQ(SC_BulkIn(0x00, buffer.data(), 8, 0), 0);
    EXPECT_EQ(SC_BulkOut(0x00, buffer.data(), 8, 0), 0);
    EXPECT_EQ(SC_Reset(), 0);
    // A lock that was not obtained must not be unlocked, and a timeout does not trigger the reset
    // that a failed transfer does.
    EXPECT_EQ(dev.calls, (Calls{"lock-timeout", "lock-timeout", "lock-timeout"}));
}

TEST_F(TransportTest, ZeroLengthAndNullBuffers) {
    ScriptedDevice& dev = Attach();
    uint8_t byte = 0;
    // An empty read counts as failure but an empty write as success, even with a null buffer.
    EXPECT_EQ(SC_BulkIn(0x00, &byte, 0, 0), 0);
    EXPECT_EQ(SC_BulkOut(0x00, &byte, 0, 0), 1);
    EXPECT_EQ(SC_BulkOut(0x00, nullptr, 0, 1), 1);
    // A missing buffer with a length is refused, not dereferenced.
    EXPECT_EQ(SC_BulkIn(0x00, nullptr, 4, 0), 0);
    EXPECT_EQ(SC_BulkOut(0x00, nullptr, 4, 0), 0);
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_TRUE(dev.readSizes.empty());
}

TEST_F(TransportTest, SingleByteAndCountingForms) {
    ScriptedDevice& dev = Attach();
    // The one-byte read consumes 0x5A, so the five-byte read gets 0x5B to 0x5F, which SC_CmdWrite
    // then sends back out.
    dev.nextByte = 0x5A;
    EXPECT_EQ(SC_CmdRead1(0x107), 0x5A);
    EXPECT_EQ(SC_RegOut(0x107, 0x81), 1);
    EXPECT_EQ(SC_CmdWrite1(0x07, 0x82), 1);
    Bytes buffer(5);
    EXPECT_EQ(SC_CmdRead(0x00, buffer.data(), 5), 5u);
    EXPECT_EQ(SC_CmdWrite(0x06, buffer.data(), 5), 5u);
    EXPECT_EQ(SC_Reset(), 1);
    EXPECT_EQ(dev.writes, (std::vector<Bytes>{{0x01, 0x07, 0x00, 0x01},
                                              {0x00, 0x07, 0x00, 0x01, 0x81},
                                              {0x00, 0x07, 0x00, 0x01, 0x82},
                                              {0x01, 0x00, 0x00, 0x05},
                                              {0x00, 0x06, 0x00, 0x05, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F}}));

    // Failures: the counting forms answer 0, the one-byte read its register's low byte.
    dev.reads = {{false, 0}, {false, 0}};
    // A caller cannot tell this failure from a device that really answered 0xA7.
    EXPECT_EQ(SC_CmdRead1(0x1A7), 0xA7);
    EXPECT_EQ(SC_CmdRead(0x00, buffer.data(), 5), 0u);
    dev.resetFails = true;
    EXPECT_EQ(SC_Reset(), 0);
    // Write numbers start at 0 and include the headers of reads, even failed ones, so the current
    // size is the number of the next write.
    dev.failWriteNumber = int(dev.writes.size());
    EXPECT_EQ(SC_CmdWrite(0x06, buffer.data(), 5), 0u);
}

TEST_F(TransportTest, NoDeviceMeansEveryTransferFails) {
    uint8_t byte = 0;
    EXPECT_EQ(SC_BulkIn(0x07, &byte, 1, 0), 0);
    EXPECT_EQ(SC_BulkOut(0x07, &byte, 1, 0), 0);
    // The same empty write succeeds when a device is set, so the missing device must decide before
    // the length does.
    EXPECT_EQ(SC_BulkOut(0x07, &byte, 0, 0), 0);
    EXPECT_EQ(SC_RegIn(0x07, &byte), 0);
    EXPECT_EQ(SC_Reset(), 0);
    EXPECT_EQ(SC_CmdRead1(0x29), 0x29);
}

TEST_F(TransportTest, StubsAnswerZeroAndShareTheirBodies) {
    SC_Beep(1, 2);
    SC_SetBase(3, 4);
    SC_SetMode(5, 6);
    EXPECT_EQ(SC_CmdRead2(), 0);
    EXPECT_EQ(SC_Cmd2Read(), 0);
    EXPECT_EQ(SC_Cmd2Write(), 0);
    // Equal addresses mean the two names stand for one function; a separate wrapper with the same
    // body would be a different function.
    EXPECT_EQ(&SC_CmdWrite1, &SC_RegOut);
    EXPECT_EQ(&SC_SetBase, &SC_Beep);
    EXPECT_EQ(&SC_SetMode, &SC_Beep);
}

TEST_F(TransportTest, AcceptsExactlyTheFourPairsIgnoringCase) {
    struct Case {
        const char* vendor;
        const char* description;
        bool accepted;
    };
    const Case cases[] = {
        {"National Semiconductor", "LM9831 USB Scanner", true},
        {"Ostrel Corporation", "Slim USB scanner", true},
        {"Korvane", "KV Pictaro M470C", true},
        {"Korvane", "Korvane Pictaro M470C", true},
        {"NATIONAL SEMICONDUCTOR", "lm9831 usb scanner", true},
        {"korvane", "KORVANE PICTARO m470c", true},
        {"Korvane", "LM9831 USB Scanner", false},  // pairs do not mix
        {"Korvane ", "KV Pictaro M470C", false},   // no trimming
        {"Korvane", "KV Pictaro M470", false},
        {"Ostrel Corporation", "Slim USB scanner 2", false},
        {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAcceptedScanner(c.vendor, c.description), c.accepted)
            << c.vendor << " / " << c.description;
}

TEST_F(TransportTest, OpenWalksTheListAndSkipsDevicesThatFailToOpen) {
    ScriptedService& svc = InstallService({
        {"Hewlett", "Some printer", "usb:1"},
        {"KORVANE", "kv pictaro m470c", "usb:2"},
        {"Korvane", "Korvane Pictaro M470C", "usb:3"},
        {"Ostrel Corporation", "Slim USB scanner", "usb:4"},
    });
    // usb:1 is not an accepted pair and is never created, usb:2 matches but cannot be created, and
    // usb:3 opens, so the walk ends before usb:4.
    svc.creationFails = {"usb:2"};
    ASSERT_EQ(SC_Open(), 1);
    EXPECT_EQ(svc.created, (std::vector<std::string>{"usb:2", "usb:3"}));
    ScriptedDevice* dev = svc.opened.at("usb:3");
    EXPECT_EQ(TheTransport().CurrentDevice(), dev);
    EXPECT_TRUE(TheTransport().OwnsDevice());

    // Open again: already open, no new walk.
    EXPECT_EQ(SC_Open(), 1);
    EXPECT_EQ(svc.listCalls, 1);

    // The flags are shared, so these copies stay readable after SC_Close has destroyed the device
    // and the service that set them.
    auto deviceGone = dev->destroyed;
    auto serviceGone = svc.destroyed;
    EXPECT_EQ(SC_Close(), 1);
    EXPECT_TRUE(*deviceGone);
    EXPECT_TRUE(*serviceGone);
    EXPECT_EQ(TheTransport().CurrentDevice(), nullptr);
    uint8_t byte;
    EXPECT_EQ(SC_RegIn(0x07, &byte), 0);
}

TEST_F(TransportTest, OpenFailures) {
    {
        SCOPED_TRACE("service cannot be created");
        SetDeviceServiceFactory([] { return std::unique_ptr<DeviceService>(); });
        EXPECT_EQ(SC_Open(), 0);
        EXPECT_FALSE(TheTransport().HasService());
    }
    {
        SCOPED_TRACE("listing fails: the service stays for the next try");
        ScriptedService& svc = InstallService({{"Korvane", "KV Pictaro M470C", "a"}});
        svc.listFails = true;
        EXPECT_EQ(SC_Open(), 0);
        EXPECT_TRUE(TheTransport().HasService());
        // The factory can hand out its service only once, so this second open succeeds only
        // through the service kept from the failed try.
        svc.listFails = false;
        EXPECT_EQ(SC_Open(), 1);
        EXPECT_EQ(svc.listCalls, 2);
        Forget();
    }
    // Three ways to find nothing: an empty list, a list without an accepted pair, and accepted
    // pairs whose devices cannot be created.
    const std::vector<std::vector<DeviceInfo>> unusable = {
        {},
        {{"Korvane", "Pictaro", "a"}, {"Other", "KV Pictaro M470C", "b"}},
        {{"Korvane", "KV Pictaro M470C", "a"}, {"Korvane", "Korvane Pictaro M470C", "b"}},
    };
    for (const auto& list : unusable) {
        SCOPED_TRACE(list.size());
        ScriptedService& svc = InstallService(list);
        svc.creationFails = {"a", "b"};
        // Copied before SC_Open, because the service is gone when that call returns and svc must
        // not be touched after it.
        auto serviceGone = svc.destroyed;
        EXPECT_EQ(SC_Open(), 0);
        EXPECT_TRUE(*serviceGone) << "the service is released after a fruitless walk";
        EXPECT_FALSE(TheTransport().HasService());
    }
}

TEST_F(TransportTest, HandedInDeviceIsUsedButNeverReleased) {
    ScriptedService& svc = InstallService({{"Korvane", "KV Pictaro M470C", "a"}});
    ScriptedDevice& dev = Attach();
    auto gone = dev.destroyed;

    EXPECT_EQ(SC_Open(), 1);
    EXPECT_EQ(svc.listCalls, 0) << "a handed-in device needs no enumeration";
    EXPECT_EQ(SC_Close(), 1);
    EXPECT_FALSE(*gone);
    EXPECT_EQ(SC_RegOut(0x07, 1), 1) << "the handed-in device stays set after close";

    EXPECT_EQ(SC_ClearSTIHandle(), 1);
    EXPECT_FALSE(*gone);
    uint8_t byte;
    EXPECT_EQ(SC_RegIn(0x07, &byte), 0);
    // The one write is the SC_RegOut after closing; the read after SC_ClearSTIHandle never reached
    // this device.
    EXPECT_EQ(dev.writes.size(), 1u);
}

TEST_F(TransportTest, ReplacingOrForgettingAnOwnedDeviceReleasesIt) {
    ScriptedService& svc = InstallService({{"Korvane", "KV Pictaro M470C", "a"}});
    ASSERT_EQ(SC_Open(), 1);
    auto ownedGone = svc.opened.at("a")->destroyed;

    // Handing in another device must not leave the owned one open, nor let the
    // transport release the caller's device later.
    ScriptedDevice& mine = Attach();
    EXPECT_TRUE(*ownedGone);
    EXPECT_FALSE(TheTransport().OwnsDevice());
    SC_Close();
    EXPECT_FALSE(*mine.destroyed);
    // Without this the next SC_Open would settle for the handed-in device and never ask the new
    // service.
    SC_ClearSTIHandle();

    ScriptedService& svc2 = InstallService({{"Korvane", "KV Pictaro M470C", "b"}});
    ASSERT_EQ(SC_Open(), 1);
    auto secondGone = svc2.opened.at("b")->destroyed;
    // Forgetting the handle of a device the transport opened itself also destroys it, unlike a
    // handed-in one.
    SC_ClearSTIHandle();
    EXPECT_TRUE(*secondGone);
    EXPECT_EQ(TheTransport().CurrentDevice(), nullptr);
}

}  // namespace
}  // namespace lumikit::transport
