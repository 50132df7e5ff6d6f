// The virtual device as the transport sees it: listing, packets, bus time, faults.
#include <gtest/gtest.h>

#include <thread>

#include "bus.h"

namespace lumikit::virt::testing {
namespace {

TEST(VirtualBus, ServiceListsTheScannerAndOpeningInstallsItsClock) {
    Bus bus;
    std::vector<transport::DeviceInfo> list;
    ASSERT_TRUE(bus.service->ListDevices(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].vendor, "Korvane");
    EXPECT_EQ(list[0].description, "Korvane Pictaro M470C");
    ASSERT_NE(bus.device, nullptr);
    EXPECT_EQ(&platform::CurrentClock(), static_cast<platform::Clock*>(&Clock()));
    EXPECT_EQ(bus.service->CreateDevice("no-such-scanner"), nullptr);

    bus.scanner->Unplug();
    list.clear();
    ASSERT_TRUE(bus.service->ListDevices(list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(bus.service->CreateDevice(list.empty() ? "pictaro0" : list[0].internalName), nullptr);
    uint8_t hdr[4] = {1, 7, 0, 1};
    EXPECT_FALSE(bus.device->RawWrite(hdr, 4));
}

TEST(VirtualBus, PacketsMayBeSplitAndBatchedAndRegisterBlocksIncrement) {
    Bus bus;
    // Two write packets in one transfer, the second split over two transfers.
    const uint8_t part1[] = {0x02, 0x10, 0x00, 0x03, 0xA1, 0xA2, 0xA3, 0x00, 0x60, 0x00};
    const uint8_t part2[] = {0x02, 0x5A, 0x5B};
    ASSERT_TRUE(bus.device->RawWrite(part1, sizeof part1));
    ASSERT_TRUE(bus.device->RawWrite(part2, sizeof part2));
    const auto block = bus.Read(0x10, 3, true);
    EXPECT_EQ(block, (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(bus.Read1(0x60), 0x5B);  // a non-incrementing packet: last byte wins
    // A read that was never asked for: the device does not answer.
    uint8_t b[4];
    uint32_t got = 99;
    EXPECT_FALSE(bus.device->RawRead(b, 4, got));
    EXPECT_EQ(got, 0u);
    const uint8_t junk[] = {0x07, 0x00, 0x00, 0x00};
    ASSERT_TRUE(bus.device->RawWrite(junk, 4));
    EXPECT_EQ(bus.scanner->Counters().protocolErrors, 2u);
}

TEST(VirtualBus, ChipMemoriesReadBackThroughTheDataRegister) {
    Bus bus;
    std::vector<uint8_t> table(4096);
    for (int i = 0; i < 4096; ++i) table[i] = uint8_t(i * 7 + 3);
    bus.WriteMemory(2, 1, table);
    EXPECT_EQ(bus.scanner->Memory(2, 1), table);
    EXPECT_EQ(bus.scanner->Memory(2, 0), std::vector<uint8_t>(4096, 0));
    ASSERT_TRUE(bus.Write1(0x03, 2 | 4));
    // The address counts words: word 8 is byte 16.
    ASSERT_TRUE(bus.Write(0x04, {0x00, 0x08}));
    const auto back = bus.Read(0x06, 32);
    EXPECT_EQ(back, std::vector<uint8_t>(table.begin() + 16, table.begin() + 48));
}

// Bulk data cannot come faster than full-speed USB carries it, and the host's own time
// for each transfer of image data comes on top.
TEST(VirtualBus, ImageDataFlowsAtMostAtTheBusRate) {
    for (const double delayMs : {0.0, 16.0}) {
        VirtualScannerConfig config;
        config.hostDelayMs = delayMs;
        Bus bus(config);
        ScanSetup s;
        s.motor = false;
        s.width = 8.0;
        s.hdivCode = 0;  // 600 dpi colour: far faster than the bus
        Program(bus, s);
        ASSERT_TRUE(bus.Write1(0x07, 3));
        bus.Sleep(400);  // let the memory fill
        ASSERT_GT(bus.scanner->FifoBytes(), 65535u);
        const uint64_t start = Clock().NowMicros();
        const auto data = bus.Read(0x00, 65535);
        const double seconds = (Clock().NowMicros() - start) / 1e6;
        ASSERT_EQ(data.size(), 65535u);
        // 54 frames of 1,216 bytes, the request's frame and the host's time.
        EXPECT_NEAR(seconds, 0.056 + delayMs / 1000, 0.0015) << delayMs;
        EXPECT_LE(65535 / seconds, 1216000.0);
        EXPECT_EQ(bus.scanner->Counters().imageBytes, 65535u);
    }
}

TEST(VirtualBus, TransferFaultsFailTheChosenTransfers) {
    Bus bus;
    const uint64_t before = bus.scanner->Counters().transfers;
    VirtualFaults f;
    f.failTransfer = uint32_t(before + 2);
    f.failTransferCount = 2;
    bus.scanner->SetFaults(f);
    EXPECT_TRUE(bus.Write1(0x10, 1));   // transfer before+1
    EXPECT_FALSE(bus.Write1(0x10, 2));  // before+2 fails and is not applied
    EXPECT_FALSE(bus.Write1(0x10, 3));
    EXPECT_TRUE(bus.Write1(0x11, 4));
    EXPECT_EQ(bus.scanner->Register(0x10), 1);

    // Short reads: every bulk-in returns at most 5 bytes; the rest stays owed.
    f = {};
    f.shortReadMax = 5;
    bus.scanner->SetFaults(f);
    const uint8_t hdr[4] = {0x03, 0x08, 0x00, 0x0C};
    ASSERT_TRUE(bus.device->RawWrite(hdr, 4));
    uint8_t buf[12];
    uint32_t got = 0;
    ASSERT_TRUE(bus.device->RawRead(buf, 12, got));
    EXPECT_EQ(got, 5u);
    ASSERT_TRUE(bus.device->RawRead(buf + 5, 7, got));
    EXPECT_EQ(got, 5u);
}

TEST(VirtualBus, ABusyChipOrAnUnpluggedOneFailsTheDriver) {
    VirtualScannerConfig config;
    config.faults.stuckBusy = true;
    Bus busy(config);
    ASSERT_TRUE(busy.Write1(0x07, 1));
    ASSERT_TRUE(busy.Write1(0x07, 0));
    EXPECT_FALSE(busy.WaitIdle(5000));

    // Unplugged in the middle of a scan: reads fail from then on.
    config = {};
    config.faults.unplugAtLine = 30;
    Bus bus(config);
    ScanSetup s;
    s.motor = false;
    Program(bus, s);
    ASSERT_TRUE(bus.Write1(0x07, 3));
    const auto first = bus.Read(0x00, 10 * LineBytes(s));
    EXPECT_EQ(first.size(), 10 * LineBytes(s));
    bus.Sleep(1000);
    uint8_t hdr[4] = {0x01, 0x00, 0x10, 0x00};
    EXPECT_FALSE(bus.device->RawWrite(hdr, 4));
    EXPECT_FALSE(bus.device->Reset());
    EXPECT_TRUE(bus.scanner->Unplugged());
}

TEST(VirtualBus, LockIsReentrantForItsHolderAndTimesOutForOthers) {
    Bus bus;
    ASSERT_TRUE(bus.device->Lock(2000));
    ASSERT_TRUE(bus.device->Lock(2000));  // same thread: no deadlock
    auto other = bus.service->CreateDevice("pictaro0");
    bool got = true;
    uint64_t waited = 0;
    std::thread t([&] {
        const uint64_t start = Clock().NowMicros();
        got = other->Lock(300);
        waited = Clock().NowMicros() - start;
    });
    t.join();
    EXPECT_FALSE(got);
    EXPECT_GE(waited, 300000u);
    bus.device->Unlock();
    bus.device->Unlock();
    std::thread t2([&] {
        got = other->Lock(300);
        other->Unlock();
    });
    t2.join();
    EXPECT_TRUE(got);

    VirtualFaults f;
    f.lockFails = true;
    bus.scanner->SetFaults(f);
    EXPECT_FALSE(bus.device->Lock(50));
}

}  // namespace
}  // namespace lumikit::virt::testing
