// The device seam: what the register protocol needs of a scanner attached to the
// machine, and nothing more. Backends: real USB hardware (usb/) and the virtual
// scanner (virtual/). Tests put scripted devices behind the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumikit::transport {

// One attached scanner as the service lists it.
struct DeviceInfo {
    std::string vendor;        // e.g. "Korvane"
    std::string description;   // e.g. "Korvane Pictaro M470C"
    std::string internalName;  // what CreateDevice takes
};

// Where an open device sits on the USB and what it is, as a recording of its traffic
// names it. Devices that are not on a bus (the virtual scanner) have none.
struct UsbIdentity {
    uint16_t bus = 0;
    uint8_t address = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t endpointIn = 0x81;
    uint8_t endpointOut = 0x02;
};

// Why the last open or transfer failed, in words a user can act on: the cause and
// what to do next. Kind None when nothing failed or the backend cannot tell.
enum class DeviceErrorKind { None, Permission, Busy, NoDevice, Stall, Timeout, Other };
struct DeviceError {
    DeviceErrorKind kind = DeviceErrorKind::None;
    std::string message;
};

// An open scanner. Releasing the device is destroying the object.
class Device {
public:
    virtual ~Device() = default;
    // Takes the device for the caller; false when it could not be had within timeoutMs.
    virtual bool Lock(uint32_t timeoutMs) = 0;
    virtual void Unlock() = 0;
    // Sends the block in one bulk-out transfer; true when all of it went out.
    virtual bool RawWrite(const uint8_t* data, uint32_t length) = 0;
    // One bulk-in transfer of up to `length` bytes; `received` gets the count.
    virtual bool RawRead(uint8_t* buffer, uint32_t length, uint32_t& received) = 0;
    virtual bool Reset() = 0;
    virtual std::optional<UsbIdentity> Identity() const { return std::nullopt; }
    virtual DeviceError LastError() const { return {}; }
};

class DeviceService {
public:
    virtual ~DeviceService() = default;
    // Appends the attached scanners; false when the list could not be made.
    virtual bool ListDevices(std::vector<DeviceInfo>& devices) = 0;
    // Opens the scanner with the given internal name; null on failure.
    virtual std::unique_ptr<Device> CreateDevice(const std::string& internalName) = 0;
    // Why the last CreateDevice gave no device.
    virtual DeviceError LastError() const { return {}; }
};

}  // namespace lumikit::transport
