// The virtual scanner's settings file and fault list come from the user: any text must
// parse or be refused with a message, never crash or loop.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "virtual/virtual_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using lumikit::virt::VirtualScannerConfig;
    const std::string text(reinterpret_cast<const char*>(data), size);
    VirtualScannerConfig config;
    std::string error;
    if (!VirtualScannerConfig::ParseSettings(text, config, error) && error.empty()) std::abort();
    lumikit::virt::VirtualFaults faults;
    error.clear();
    if (!VirtualScannerConfig::ParseFaults(text, faults, error) && error.empty()) std::abort();
    return 0;
}
