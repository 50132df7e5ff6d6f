// The USB device table parser: any text gives a table without crashing, and every
// entry it keeps has both strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/usb/device_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto table = lumikit::transport::usb::ParseDeviceTable(text);
    for (const auto& entry : table) {
        if (entry.vendor.empty() || entry.description.empty()) std::abort();
        if (lumikit::transport::usb::FindDeviceEntry(table, entry.vendorId, entry.productId) == nullptr)
            std::abort();
    }
    return 0;
}
