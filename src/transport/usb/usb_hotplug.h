// Hears USB devices arrive and leave through libusb's hotplug events, so that a
// long-running program (the daemon) notices a scanner plugged in after it started,
// or unplugged and plugged back, at once instead of asking the bus over and over.
#pragma once

#include <functional>
#include <memory>

namespace lumikit::transport::usb {

class UsbHotplug {
public:
    virtual ~UsbHotplug() = default;  // stops listening; no call of `changed` after it
};

// Calls `changed` (on a thread of its own) whenever a USB device arrives or leaves.
// Null when this system's libusb cannot report hotplug events.
std::unique_ptr<UsbHotplug> StartUsbHotplug(std::function<void()> changed);

}  // namespace lumikit::transport::usb
