// The USB backend of the device seam, on libusb-1.0.
//
// Listing names each device by its place on the bus ("<bus>-<port>.<port>...", as
// sysfs does), which stays the same while the device stays plugged in where it is.
// Vendor and description strings come from the shipped device table, else from the
// device's own string descriptors (read only from devices that have a bulk-in and a
// bulk-out pipe, the way every scanner of this kind talks).
#pragma once

#include <memory>

#include "transport/device.h"

namespace lumikit::transport::usb {

// Bounded wait for one bulk transfer: a full 65,535-byte read takes about 55 ms at
// full speed, so this only ends transfers to a device that stopped answering.
inline constexpr unsigned int kTransferTimeoutMs = 5000;

// Null when libusb cannot start.
std::unique_ptr<DeviceService> CreateUsbDeviceService();

}  // namespace lumikit::transport::usb
