// Backend selection and the merged device list.
#include <gtest/gtest.h>

#include "scripted_device.h"
#include "transport/device_service.h"

namespace lumikit::transport {
namespace {

using testing::ScriptedService;

TEST(DeviceService, BackendChoiceFromTheEnvironmentValue) {
    struct Case {
        const char* value;
        BackendChoice choice;
    };
    const Case cases[] = {
        {nullptr, BackendChoice::Usb},         {"", BackendChoice::Usb},
        {"usb", BackendChoice::Usb},           {"USB", BackendChoice::Usb},
        {"virtual", BackendChoice::Virtual},   {"Virtual", BackendChoice::Virtual},
        {"any", BackendChoice::Any},           {"ANY", BackendChoice::Any},
        {"virtul", BackendChoice::Unknown},    {"usb ", BackendChoice::Unknown},
        {"usb,virtual", BackendChoice::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseBackendChoice(c.value), c.choice) << (c.value ? c.value : "(unset)");
}

TEST(DeviceService, UnknownChoiceOpensNothing) {
    const char* old = std::getenv("LUMIKIT_DEVICE");
    const std::string saved = old ? old : "";
    setenv("LUMIKIT_DEVICE", "virtul", 1);
    EXPECT_EQ(CreateDefaultDeviceService(), nullptr);
    if (old) setenv("LUMIKIT_DEVICE", saved.c_str(), 1);
    else unsetenv("LUMIKIT_DEVICE");
}

TEST(DeviceService, MergedListKeepsBackendOrderAndRoutesNamesBack) {
    auto usb = std::make_unique<ScriptedService>();
    usb->devices = {{"Korvane", "KV Pictaro M470C", "1-4"}, {"Other", "Thing", "2-1"}};
    auto virt = std::make_unique<ScriptedService>();
    virt->devices = {{"Korvane", "Korvane Pictaro M470C", "0"}};
    ScriptedService* usbRaw = usb.get();
    ScriptedService* virtRaw = virt.get();

    MergedDeviceService merged;
    merged.Add("usb", std::move(usb));
    merged.Add("virtual", std::move(virt));
    merged.Add("none", nullptr);  // a backend that could not start is left out

    std::vector<DeviceInfo> list;
    ASSERT_TRUE(merged.ListDevices(list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].internalName, "usb:1-4");
    EXPECT_EQ(list[1].internalName, "usb:2-1");
    EXPECT_EQ(list[2].internalName, "virtual:0");
    EXPECT_EQ(list[2].description, "Korvane Pictaro M470C");

    EXPECT_NE(merged.CreateDevice("virtual:0"), nullptr);
    EXPECT_NE(merged.CreateDevice("usb:1-4"), nullptr);
    EXPECT_EQ(merged.CreateDevice("usb"), nullptr);
    EXPECT_EQ(merged.CreateDevice("usbx:1-4"), nullptr);
    EXPECT_EQ(merged.CreateDevice("1-4"), nullptr);
    EXPECT_EQ(usbRaw->created, (std::vector<std::string>{"1-4"}));
    EXPECT_EQ(virtRaw->created, (std::vector<std::string>{"0"}));

    // One backend failing to list does not hide the other's devices.
    usbRaw->listFails = true;
    list.clear();
    ASSERT_TRUE(merged.ListDevices(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].internalName, "virtual:0");
    virtRaw->listFails = true;
    EXPECT_FALSE(merged.ListDevices(list));
}

}  // namespace
}  // namespace lumikit::transport
