// Where the transport gets its device service from. The transport does not choose
// among backends (USB hardware, the virtual scanner): a composition above it installs
// the factory for the process when it loads, and a test can put its own over that.
#pragma once

#include <functional>
#include <memory>

#include "transport/device.h"

namespace lumikit::transport {

using DeviceServiceFactory = std::function<std::unique_ptr<DeviceService>()>;

// Installs the factory the transport uses when no test factory is set, and returns
// the previous one.
DeviceServiceFactory SetDefaultDeviceServiceFactory(DeviceServiceFactory factory);

// What the transport calls to create its service: a test's factory, else the default
// one. Null when no factory is installed (a program built without backends) or the
// factory could make no service; the transport then finds no scanner.
std::unique_ptr<DeviceService> CreateDeviceService();

// Test hook: replaces the factory (an empty function restores the default) and
// returns the previous one.
DeviceServiceFactory SetDeviceServiceFactory(DeviceServiceFactory factory);

}  // namespace lumikit::transport
