// The virtual machine unplugged with replug-after=N: absent for N attempts to find
// it, then back as a fresh machine with no fault armed.
#include <gtest/gtest.h>

#include "virtual/virtual_scanner.h"
#include "virtual/virtual_service.h"

namespace lumikit::virt {
namespace {

TEST(VirtualReplug, AnUnpluggedScannerComesBackFreshAfterTheGivenAttempts) {
    VirtualScannerConfig config = VirtualScannerConfig::Defaults();
    std::string error;
    ASSERT_TRUE(VirtualScannerConfig::ParseFaults("unplug-after=3,replug-after=2", config.faults, error))
        << error;
    Configure(config);
    auto service = CreateVirtualDeviceService();
    std::vector<transport::DeviceInfo> list;
    ASSERT_TRUE(service->ListDevices(list));
    ASSERT_EQ(list.size(), 1u);
    auto device = service->CreateDevice(list[0].internalName);
    ASSERT_NE(device, nullptr);
    const uint8_t readStatus[4] = {0x01, 0x07, 0x00, 0x01};
    int written = 0;
    while (device->RawWrite(readStatus, 4) && written < 10) {
        uint8_t b;
        uint32_t got = 0;
        device->RawRead(&b, 1, got);
        ++written;
    }
    ASSERT_LT(written, 10) << "the unplug fault did not strike";
    device.reset();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        list.clear();
        ASSERT_TRUE(service->ListDevices(list));
        EXPECT_TRUE(list.empty()) << "attempt " << attempt;
        EXPECT_EQ(service->CreateDevice("pictaro0"), nullptr);
    }
    list.clear();
    ASSERT_TRUE(service->ListDevices(list));
    ASSERT_EQ(list.size(), 1u) << "not back after two attempts";
    device = service->CreateDevice(list[0].internalName);
    ASSERT_NE(device, nullptr);
    // A fresh machine: the unplug fault is not armed again.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(device->RawWrite(readStatus, 4)) << i;
    EXPECT_EQ(ActiveScanner()->Config().faults.unplugAfterTransfers, 0u);
    Configure(VirtualScannerConfig::Defaults());
}

}  // namespace
}  // namespace lumikit::virt
