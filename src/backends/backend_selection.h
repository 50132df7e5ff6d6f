// Which device services the transport looks at, chosen by LUMIKIT_DEVICE:
//   unset, empty or "usb"  real USB hardware only (a driver must never scan a
//                          make-believe device by surprise);
//   "virtual"              the virtual scanner only;
//   "any"                  real USB hardware first, then the virtual scanner;
//   "replay:FILE"          a recording played back (replay_device.h).
// The chosen backends are merged into one service whose internal names carry the
// backend as a prefix ("usb:1-4.2", "virtual:0"), so a name always finds its way back.
//
// This sits above the transport and the virtual scanner so that neither the
// transport nor the engine carries the simulator; linking this library installs the
// selection as the transport's default factory.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/device.h"

namespace lumikit::backends {

using transport::Device;
using transport::DeviceInfo;
using transport::DeviceService;

enum class BackendChoice { Usb, Virtual, Any, Replay, Unknown };

// Reads a LUMIKIT_DEVICE value (null = unset); letter case does not matter.
BackendChoice ParseBackendChoice(const char* value);

// Lists several services as one, each name prefixed with its backend's tag and ':'.
class MergedDeviceService final : public DeviceService {
public:
    void Add(std::string tag, std::unique_ptr<DeviceService> service);
    bool Empty() const { return m_backends.empty(); }

    // Succeeds when at least one backend could list; a backend that fails to list
    // contributes nothing rather than hiding the devices of the others.
    bool ListDevices(std::vector<DeviceInfo>& devices) override;
    std::unique_ptr<Device> CreateDevice(const std::string& internalName) override;
    // The reason the backend of the last CreateDevice gave.
    transport::DeviceError LastError() const override { return m_lastError; }

private:
    std::vector<std::pair<std::string, std::unique_ptr<DeviceService>>> m_backends;
    transport::DeviceError m_lastError;
};

// The service for this process's LUMIKIT_DEVICE; null when it cannot be made (an
// unknown value, or no backend could start).
std::unique_ptr<DeviceService> CreateDefaultDeviceService();

}  // namespace lumikit::backends
