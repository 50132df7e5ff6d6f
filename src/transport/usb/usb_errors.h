// What a libusb failure means for the person at the scanner: the cause in words and
// the next step (the udev rule and group for a refused open, the program that holds
// a busy device, plugging in a vanished one, ...). The USB backend keeps the last one
// for the layers above and says each new kind once on stderr.
#pragma once

#include <cstdint>
#include <string>

#include "transport/device.h"

namespace lumikit::transport::usb {

struct UsbPlace {
    std::string name;  // the backend's internal name, e.g. "1-4.2"
    uint16_t bus = 0;
    uint8_t address = 0;
};

// /dev/bus/usb/BBB/DDD
std::string DeviceNodePath(uint16_t bus, uint8_t address);

// The programs that have `node` open, as "name (pid N)", comma separated; empty when
// none can be found (another user's processes are not visible).
std::string DeviceNodeHolders(const std::string& node);

// The error for a libusb result (negative LIBUSB_ERROR_*). `holder` names who holds a
// busy device, when known.
DeviceError ExplainUsbError(int libusbResult, const UsbPlace& place, const std::string& holder = {});

}  // namespace lumikit::transport::usb
