// A recording of a scanner's USB traffic read back for a replay: the bulk transfers
// of one device, in the order they were submitted, from a pcap file of link type 220
// or 189 (lumikit's own captures, or tcpdump's and Wireshark's on Linux).
//
// A file may hold several devices (a capture of a whole bus). The scanner is the one
// whose USB ids, seen in a GET_DESCRIPTOR answer of the recording, the device table
// knows; else the only device with bulk traffic; a "BUS.ADDRESS" choice overrides.
// Reads in a row (one transfer the host split into several URBs) are joined again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/device.h"

namespace lumikit::backends {

struct RecordedTransfer {
    uint32_t frame = 0;  // 1-based number of its submission among the file's records
    bool in = false;
    uint32_t length = 0;        // OUT: bytes sent; IN: bytes asked for
    std::vector<uint8_t> data;  // OUT: the bytes sent (as captured); IN: the bytes received
    bool completed = false;
    int32_t status = 0;  // of the completion; 0 for success
};

struct Recording {
    std::vector<RecordedTransfer> transfers;
    transport::UsbIdentity device;  // bus, address and (where seen) ids of the scanner
    bool idsKnown = false;
};

struct DeviceChoice {
    uint16_t bus = 0;
    uint8_t address = 0;
};

// "1.5" -> bus 1, address 5.
std::optional<DeviceChoice> ParseDeviceChoice(const std::string& text);

// False with a reason when the file cannot be read, is of another link type, holds no
// scanner, or holds several and `choice` names none of them.
bool ReadRecording(const std::string& path, const std::optional<DeviceChoice>& choice, Recording& recording,
                   std::string& error);

}  // namespace lumikit::backends
