// Where the transport's device service comes from: the factory installed by the
// composition above it, a test's factory over that, and nothing at all in a program
// built without backends (this suite links none).
#include <gtest/gtest.h>

#include "lumikit/transport.h"
#include "scripted_device.h"
#include "transport/device_service.h"

namespace lumikit::transport {
namespace {

using testing::ScriptedService;

std::unique_ptr<DeviceService> OneScanner(const char* name) {
    auto service = std::make_unique<ScriptedService>();
    service->devices = {{"Korvane", "Korvane Pictaro M470C", name}};
    return service;
}

std::string FirstName(DeviceService* service) {
    std::vector<DeviceInfo> list;
    if (!service || !service->ListDevices(list) || list.empty()) return "";
    return list[0].internalName;
}

class DeviceServiceSeam : public ::testing::Test {
protected:
    void SetUp() override { Restore(); }
    void TearDown() override { Restore(); }
    static void Restore() {
        SC_Close();
        SetDeviceServiceFactory({});
        SetDefaultDeviceServiceFactory({});
    }
};

TEST_F(DeviceServiceSeam, WithoutBackendsNoScannerOpens) {
    EXPECT_EQ(CreateDeviceService(), nullptr);
    EXPECT_EQ(SC_Open(), 0);
    uint8_t value = 0;
    EXPECT_EQ(SC_RegIn(0x07, &value), 0);
}

TEST_F(DeviceServiceSeam, TestFactoryGoesOverTheInstalledOneUntilCleared) {
    EXPECT_FALSE(SetDefaultDeviceServiceFactory([] { return OneScanner("installed"); }));
    EXPECT_EQ(FirstName(CreateDeviceService().get()), "installed");

    SetDeviceServiceFactory([] { return OneScanner("test"); });
    EXPECT_EQ(FirstName(CreateDeviceService().get()), "test");

    SetDeviceServiceFactory({});
    EXPECT_EQ(FirstName(CreateDeviceService().get()), "installed");

    // The previous factory comes back to the caller, so a composition can chain.
    DeviceServiceFactory previous = SetDefaultDeviceServiceFactory({});
    ASSERT_TRUE(previous);
    EXPECT_EQ(FirstName(previous().get()), "installed");
    EXPECT_EQ(CreateDeviceService(), nullptr);
}

TEST_F(DeviceServiceSeam, TransportOpensThroughTheInstalledFactory) {
    SetDefaultDeviceServiceFactory([] { return OneScanner("installed"); });
    ASSERT_EQ(SC_Open(), 1);
    EXPECT_EQ(SC_Close(), 1);
}

}  // namespace
}  // namespace lumikit::transport
