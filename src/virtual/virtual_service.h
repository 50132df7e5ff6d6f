// The virtual scanner as a device service: the transport lists it beside (or instead
// of) real USB hardware, as LUMIKIT_DEVICE selects.
//
// The machines it builds from the environment live on between programs as a powered
// scanner does: each leaves its state in the runtime folder when a device of it is
// closed, and the next program takes it up within the lamp timer (machine_state.h).
#pragma once

#include <memory>

#include "transport/device.h"

namespace lumikit::virt {

// A service that lists the virtual scanner and opens it by its internal name.
std::unique_ptr<lumikit::transport::DeviceService> CreateVirtualDeviceService();

}  // namespace lumikit::virt
