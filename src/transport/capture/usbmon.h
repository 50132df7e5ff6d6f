// The record format of Linux's usbmon as pcap files carry it: link type 220 (the
// memory-mapped interface, a 64-byte header) and link type 189 (the older 48-byte
// header). Wireshark and tcpdump write these when they capture a USB bus on Linux;
// lumikit writes the same so that its recordings open in those tools, and reads both
// so that a recording made on any machine with the scanner can be played back.
//
// Every URB shows as two records: 'S' when it is submitted (with the data of an OUT
// transfer) and 'C' when it completes (with the data of an IN transfer and the
// status). Header fields are in the byte order of the machine; libpcap swaps them
// when it reads a file written on a machine of the other order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumikit::transport::capture {

inline constexpr int kLinkUsbLinux = 189;          // DLT_USB_LINUX
inline constexpr int kLinkUsbLinuxMmapped = 220;   // DLT_USB_LINUX_MMAPPED
inline constexpr size_t kHeaderSizeUsbLinux = 48;  // link type 189
inline constexpr size_t kHeaderSizeMmapped = 64;   // link type 220
inline constexpr size_t kIsoDescriptorSize = 16;   // behind a 220 header, ndesc of them

inline constexpr uint8_t kXferIsochronous = 0;
inline constexpr uint8_t kXferInterrupt = 1;
inline constexpr uint8_t kXferControl = 2;
inline constexpr uint8_t kXferBulk = 3;
inline constexpr uint8_t kEndpointIn = 0x80;

// The URB status of a submission that is still running (-EINPROGRESS).
inline constexpr int32_t kStatusInProgress = -115;

struct UsbmonHeader {
    uint64_t id = 0;  // the URB; its submission and completion share it
    char type = 'S';  // 'S' submit, 'C' complete, 'E' submission error
    uint8_t xferType = kXferBulk;
    uint8_t endpoint = 0;  // number, with bit 7 set for IN
    uint8_t device = 0;    // device address on its bus
    uint16_t bus = 0;
    char flagSetup = '-';  // 0 when setup[] holds a control request
    char flagData = 0;     // 0 when data follows the header
    int64_t seconds = 0;
    int32_t micros = 0;
    int32_t status = 0;
    uint32_t length = 0;    // asked for (submit) or moved (complete)
    uint32_t captured = 0;  // data bytes that follow the header
    uint8_t setup[8] = {};
    // Link type 220 only.
    int32_t interval = 0;
    int32_t startFrame = 0;
    uint32_t xferFlags = 0;
    uint32_t ndesc = 0;
};

inline size_t HeaderSize(int linkType) {
    return linkType == kLinkUsbLinux ? kHeaderSizeUsbLinux : kHeaderSizeMmapped;
}

// Writes the header for the link type into `out` (HeaderSize bytes).
void EncodeHeader(const UsbmonHeader& header, int linkType, uint8_t* out);

// Reads a header from a record of `size` bytes; false when the record is too short
// for it. `dataOffset` gets where the data begins (past any ISO descriptors), never
// beyond `size`.
bool DecodeHeader(const uint8_t* record, size_t size, int linkType, UsbmonHeader& header, size_t& dataOffset);

}  // namespace lumikit::transport::capture
