// The virtual scanner's glass image reader and its settings parser take files a user
// names; neither may crash, hang or read outside its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "virtual/glass.h"
#include "virtual/virtual_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int width = 0, height = 0;
    double dpi = 0;
    std::vector<uint8_t> rgb;
    std::string error;
    if (lumikit::virt::ParseBmpRgb(data, size, width, height, dpi, rgb, error)) {
        if (rgb.size() != size_t(width) * size_t(height) * 3) __builtin_trap();
    }
    lumikit::virt::VirtualScannerConfig config;
    lumikit::virt::VirtualScannerConfig::ParseSettings(std::string(reinterpret_cast<const char*>(data), size),
                                                       config, error);
    return 0;
}
