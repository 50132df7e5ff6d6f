// Backend selection and the merged device list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "backends/backend_selection.h"
#include "lumikit/transport.h"
#include "transport/device_service.h"
#include "transport/scripted_device.h"

namespace lumikit::backends {
namespace {

using transport::testing::ScriptedService;

// Unset and empty both select USB. Letter case is ignored, but the whole value has to match, so a
// trailing blank or a comma-separated pair gives Unknown instead of falling back to USB.
TEST(BackendSelection, BackendChoiceFromTheEnvironmentValue) {
    struct Case {
        const char* value;
        BackendChoice choice;
    };
    const Case cases[] = {
        {nullptr, BackendChoice::Usb},
        {"", BackendChoice::Usb},
        {"usb", BackendChoice::Usb},
        {"USB", BackendChoice::Usb},
        {"virtual", BackendChoice::Virtual},
        {"Virtual", BackendChoice::Virtual},
        {"any", BackendChoice::Any},
        {"ANY", BackendChoice::Any},
        {"virtul", BackendChoice::Unknown},
        {"usb ", BackendChoice::Unknown},
        {"usb,virtual", BackendChoice::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseBackendChoice(c.value), c.choice) << (c.value ? c.value : "(unset)");
}

// Sets LUMIKIT_DEVICE for one scope (null: unset).
class ScopedDeviceChoice {
public:
    explicit ScopedDeviceChoice(const char* value) {
        // The old value is copied into a string before the variable changes, because setenv and
        // unsetenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("LUMIKIT_DEVICE")) m_saved = old;
        if (value)
            setenv("LUMIKIT_DEVICE", value, 1);
        else
            unsetenv("LUMIKIT_DEVICE");
    }
    ~ScopedDeviceChoice() {
        if (m_saved)
            setenv("LUMIKIT_DEVICE", m_saved->c_str(), 1);
        else
            unsetenv("LUMIKIT_DEVICE");
    }

private:
    // Empty when the variable was unset, which keeps that apart from a variable set to an empty
    // string, so the destructor restores either state exactly.
    std::optional<std::string> m_saved;
};

// Gives an empty list both when there is no service and when the service finds nothing; a caller
// that must tell these apart checks the service itself.
std::vector<DeviceInfo> DefaultList() {
    auto service = CreateDefaultDeviceService();
    std::vector<DeviceInfo> list;
    if (service) {
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
        // compile in a function that returns a list.
        EXPECT_TRUE(service->ListDevices(list));
    }
    return list;
}

TEST(BackendSelection, EnvironmentPicksTheBackends) {
    {
        ScopedDeviceChoice choice("virtul");
        EXPECT_EQ(CreateDefaultDeviceService(), nullptr);
    }
    {
        ScopedDeviceChoice choice("virtual");
        const auto list = DefaultList();
        ASSERT_EQ(list.size(), 1u);
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // the name starts with the prefix.
        EXPECT_EQ(list[0].internalName.rfind("virtual:", 0), 0u);
        EXPECT_EQ(list[0].vendor, "Korvane");
    }
    // Real hardware only, unless asked: whatever USB devices this machine has, the
    // virtual scanner is never among them.
    for (const char* value : {static_cast<const char*>(nullptr), "usb"}) {
        ScopedDeviceChoice choice(value);
        // On a machine without USB scanners the list is empty and the loop checks nothing, so the
        // test passes there too.
        for (const auto& info : DefaultList()) EXPECT_EQ(info.internalName.rfind("usb:", 0), 0u);
    }
    {
        ScopedDeviceChoice choice("any");
        const auto list = DefaultList();
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back().internalName.rfind("virtual:", 0), 0u) << "USB devices come first";
        // Stops before the last entry, the virtual one checked above; with no USB device attached
        // the loop does not run.
        for (size_t i = 0; i + 1 < list.size(); ++i) EXPECT_EQ(list[i].internalName.rfind("usb:", 0), 0u);
    }
}

// Linking the backends is all it takes: the transport opens the selected scanner
// without being told about it.
TEST(BackendSelection, TransportOpensTheVirtualScannerByDefaultFactory) {
    ScopedDeviceChoice choice("virtual");
    // An empty factory clears one an earlier test may have installed, so SC_Open uses the default.
    transport::SetDeviceServiceFactory({});
    ASSERT_EQ(SC_Open(), 1);
    uint8_t value = 0;
    EXPECT_EQ(SC_RegIn(0x07, &value), 1);
    EXPECT_EQ(SC_Close(), 1);
    EXPECT_EQ(SC_RegIn(0x07, &value), 0);
}

TEST(BackendSelection, MergedListKeepsBackendOrderAndRoutesNamesBack) {
    auto usb = std::make_unique<ScriptedService>();
    usb->devices = {{"Korvane", "KV Pictaro M470C", "1-4"}, {"Other", "Thing", "2-1"}};
    auto virt = std::make_unique<ScriptedService>();
    virt->devices = {{"Korvane", "Korvane Pictaro M470C", "0"}};
    // Taken before the moves below empty the unique_ptrs; they stay usable while merged owns the
    // services.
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
    // The part before the colon must equal a backend's name in full: "usb" has no colon, "usbx" is
    // no backend, and "1-4" lacks a prefix.
    EXPECT_EQ(merged.CreateDevice("usb"), nullptr);
    EXPECT_EQ(merged.CreateDevice("usbx:1-4"), nullptr);
    EXPECT_EQ(merged.CreateDevice("1-4"), nullptr);
    // Each backend saw its own name with the prefix removed, and the three refused names reached
    // neither.
    EXPECT_EQ(usbRaw->created, (std::vector<std::string>{"1-4"}));
    EXPECT_EQ(virtRaw->created, (std::vector<std::string>{"0"}));

    // One backend failing to list does not hide the other's devices.
    usbRaw->listFails = true;
    list.clear();
    ASSERT_TRUE(merged.ListDevices(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].internalName, "virtual:0");
    virtRaw->listFails = true;
    // With both backends failing the listing itself fails; the null backend added earlier does not
    // count as a success.
    EXPECT_FALSE(merged.ListDevices(list));
}

}  // namespace
}  // namespace lumikit::backends
