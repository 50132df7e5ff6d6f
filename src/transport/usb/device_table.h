// The shipped table of USB scanners: which vendor and description strings a USB
// vendor:product id stands for, the way a driver install file names its devices.
//
// Text format, one device a line:  vvvv:pppp <TAB> vendor <TAB> description
// Ids are hexadecimal (an optional 0x is allowed); blank lines and lines starting
// with '#' are ignored, as are lines that do not parse; fields are trimmed of spaces
// and a trailing CR. The first line for an id wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumikit::transport::usb {

struct DeviceTableEntry {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string vendor;
    std::string description;
};

std::vector<DeviceTableEntry> ParseDeviceTable(std::string_view text);

// The entry for an id, or null.
const DeviceTableEntry* FindDeviceEntry(const std::vector<DeviceTableEntry>& table, uint16_t vendorId,
                                        uint16_t productId);

// The file name of the table in the data directory.
inline constexpr const char* kDeviceTableFile = "usb-devices.txt";

// Reads the table from the first data directory that has it: LUMIKIT_DATA_DIR, the
// library's own directory, then the shared data directory beside the library's
// installation. Empty when none has it (the string descriptors still name devices).
std::vector<DeviceTableEntry> LoadDeviceTable();

}  // namespace lumikit::transport::usb
