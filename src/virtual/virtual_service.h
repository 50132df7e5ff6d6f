// The virtual scanner as a device service: the transport lists it beside (or instead
// of) real USB hardware, as LUMIKIT_DEVICE selects.
#pragma once

#include <memory>

#include "transport/device.h"

namespace lumikit::virt {

// A service that lists the virtual scanner and opens it by its internal name.
std::unique_ptr<lumikit::transport::DeviceService> CreateVirtualDeviceService();

}  // namespace lumikit::virt
