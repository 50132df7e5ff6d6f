// The parts of the USB backend that need no hardware: choosing the bulk pipes from
// the configuration descriptor, and what a libusb result means for a transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace lumikit::transport::usb {

// The few descriptor fields the choice looks at (USB 2.0 chapter 9 meanings).
struct EndpointDesc {
    uint8_t address = 0;     // bit 7 set: IN
    uint8_t attributes = 0;  // bits 1-0: transfer type, 2 = bulk
};

struct InterfaceDesc {
    uint8_t number = 0;
    uint8_t altSetting = 0;
    std::vector<EndpointDesc> endpoints;
};

struct BulkPipes {
    uint8_t interfaceNumber = 0;
    uint8_t altSetting = 0;
    uint8_t in = 0;   // endpoint address of the bulk-in pipe
    uint8_t out = 0;  // endpoint address of the bulk-out pipe
};

// The first interface setting, in descriptor order, that has both a bulk-in and a
// bulk-out endpoint; its first endpoint of each direction.
std::optional<BulkPipes> SelectBulkPipes(const std::vector<InterfaceDesc>& interfaces);

enum class UsbOutcome {
    Ok,
    Failed,   // this transfer failed; the device may recover (after a reset)
    Vanished  // the device is gone: nothing will work until it is opened again
};

// A bulk-out transfer succeeded only when every byte went out.
UsbOutcome MapWriteResult(int libusbResult, int transferred, uint32_t requested);

// A bulk-in transfer: what arrived before a time-out still counts, and a time-out
// with nothing received is a failure (the device did not answer its read header).
// `received` gets the byte count that the caller may use.
UsbOutcome MapReadResult(int libusbResult, int transferred, uint32_t requested, uint32_t& received);

// Outcome of a control operation (reset, claim) that has no byte count.
UsbOutcome MapResult(int libusbResult);

}  // namespace lumikit::transport::usb
