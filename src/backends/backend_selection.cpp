/*
 * Turns LUMIKIT_DEVICE into one device service. CreateDefaultDeviceService parses the value, adds
 * the backends it asks for to a MergedDeviceService and returns that, or null. The merged service
 * puts each backend's tag before the names it lists and uses the tag to send CreateDevice back to
 * the right one. A static initializer makes this function the transport's default factory.
 */
#include "backends/backend_selection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "backends/replay_device.h"
#include "transport/device_service.h"
#include "transport/usb/usb_service.h"
#include "virtual/virtual_service.h"

namespace lumikit::backends {

BackendChoice ParseBackendChoice(const char* value) {
    if (value == nullptr || *value == '\0' || strcasecmp(value, "usb") == 0) return BackendChoice::Usb;
    if (strcasecmp(value, "virtual") == 0) return BackendChoice::Virtual;
    if (strcasecmp(value, "any") == 0) return BackendChoice::Any;
    // The prefix needs something after it: with no file name the value is Unknown.
    if (strncmp(value, kReplayPrefix, strlen(kReplayPrefix)) == 0 && value[strlen(kReplayPrefix)] != '\0')
        return BackendChoice::Replay;
    return BackendChoice::Unknown;
}

void MergedDeviceService::Add(std::string tag, std::unique_ptr<DeviceService> service) {
    // A backend that could not be made arrives as null and is left out, which is what Empty()
    // later tells.
    if (service) m_backends.emplace_back(std::move(tag), std::move(service));
}

bool MergedDeviceService::ListDevices(std::vector<DeviceInfo>& devices) {
    bool any = false;
    // Backends are listed in the order they were added, so with "any" the USB scanners come first
    // and an open without a name prefers them.
    for (auto& [tag, service] : m_backends) {
        std::vector<DeviceInfo> own;
        if (!service->ListDevices(own)) continue;
        any = true;
        for (auto& info : own) {
            info.internalName = tag + ":" + info.internalName;
            devices.push_back(std::move(info));
        }
    }
    return any;
}

std::unique_ptr<Device> MergedDeviceService::CreateDevice(const std::string& internalName) {
    // Cleared first, so that a name no backend owns does not show the reason of an earlier call.
    m_lastError = {};
    for (auto& [tag, service] : m_backends) {
        // For "usb:1-4.2" and tag "usb", character 3 is the colon and the backend is asked for
        // "1-4.2". The colon test keeps a tag from matching a longer one that begins the same.
        if (internalName.size() > tag.size() && internalName.compare(0, tag.size(), tag) == 0 &&
            internalName[tag.size()] == ':') {
            auto device = service->CreateDevice(internalName.substr(tag.size() + 1));
            if (!device) m_lastError = service->LastError();
            return device;
        }
    }
    return nullptr;
}

std::unique_ptr<DeviceService> CreateDefaultDeviceService() {
    // Read on each call, so a changed variable takes effect with the next service made.
    const char* value = std::getenv("LUMIKIT_DEVICE");
    const BackendChoice choice = ParseBackendChoice(value);
    if (choice == BackendChoice::Unknown) {
        // A typing error must not silently pick some other scanner; say once why
        // nothing opens.
        static std::once_flag once;
        std::call_once(once, [value] {
            std::fprintf(stderr,
                         "lumikit: LUMIKIT_DEVICE=\"%s\" is not one of usb, virtual, any, replay:FILE; "
                         "no scanner will be opened\n",
                         value);
        });
        return nullptr;
    }
    auto merged = std::make_unique<MergedDeviceService>();
    // The value is not null here, as a null one parses as Usb.
    if (choice == BackendChoice::Replay)
        merged->Add("replay", CreateReplayDeviceService(value + strlen(kReplayPrefix)));
    if (choice == BackendChoice::Usb || choice == BackendChoice::Any)
        merged->Add("usb", transport::usb::CreateUsbDeviceService());
    if (choice == BackendChoice::Virtual || choice == BackendChoice::Any)
        merged->Add("virtual", virt::CreateVirtualDeviceService());
    if (merged->Empty()) return nullptr;
    return merged;
}

namespace {

// Nothing calls into this library by name: the transport asks its factory, so the
// selection is installed when the library (or a program linking it) loads.
[[maybe_unused]] const bool g_installed = [] {
    transport::SetDefaultDeviceServiceFactory(&CreateDefaultDeviceService);
    return true;
}();

}  // namespace

}  // namespace lumikit::backends
