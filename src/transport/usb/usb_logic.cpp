/*
 * Picks the bulk endpoint pair from plain descriptor data and sorts libusb results into working,
 * failed and gone. The write and read mappings judge the byte count as well and leave the
 * remaining codes to MapResult, so the rule for a vanished device stands in one place.
 */
#include "transport/usb/usb_logic.h"

#include <libusb.h>

namespace lumikit::transport::usb {

namespace {
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kTransferTypeBulk = 0x02;
}  // namespace

std::optional<BulkPipes> SelectBulkPipes(const std::vector<InterfaceDesc>& interfaces) {
    for (const auto& iface : interfaces) {
        std::optional<uint8_t> in, out;
        for (const auto& ep : iface.endpoints) {
            if ((ep.attributes & kTransferTypeMask) != kTransferTypeBulk) continue;
            if (ep.address & kDirectionIn) {
                if (!in) in = ep.address;
            } else if (!out) {
                out = ep.address;
            }
        }
        // Both directions must come from the same setting, as in and out start empty for each one:
        // addresses 0x81 and 0x02 give in = 0x81 and out = 0x02.
        if (in && out) return BulkPipes{iface.number, iface.altSetting, *in, *out};
    }
    return std::nullopt;
}

UsbOutcome MapResult(int libusbResult) {
    if (libusbResult >= 0) return UsbOutcome::Ok;
    if (libusbResult == LIBUSB_ERROR_NO_DEVICE) return UsbOutcome::Vanished;
    return UsbOutcome::Failed;
}

UsbOutcome MapWriteResult(int libusbResult, int transferred, uint32_t requested) {
    const UsbOutcome outcome = MapResult(libusbResult);
    if (outcome != UsbOutcome::Ok) return outcome;
    return (transferred >= 0 && static_cast<uint32_t>(transferred) == requested) ? UsbOutcome::Ok
                                                                                 : UsbOutcome::Failed;
}

UsbOutcome MapReadResult(int libusbResult, int transferred, uint32_t requested, uint32_t& received) {
    received = 0;
    // Kept between 0 and requested, so the caller can use it as a length within its own buffer.
    const uint32_t count = transferred <= 0 ? 0u
                                            : (static_cast<uint32_t>(transferred) > requested
                                                   ? requested
                                                   : static_cast<uint32_t>(transferred));
    // With 512 of 65535 bytes in at the time-out, the read is Ok with received = 512.
    if (libusbResult == LIBUSB_ERROR_TIMEOUT) {
        if (count == 0) return UsbOutcome::Failed;
        received = count;
        return UsbOutcome::Ok;
    }
    const UsbOutcome outcome = MapResult(libusbResult);
    if (outcome == UsbOutcome::Ok) received = count;
    return outcome;
}

}  // namespace lumikit::transport::usb
