// The scanner for the life of a command: device selection, the port lock, the scan
// service's connection, and a clear error for every way that can fail.
#pragma once

#include <string>
#include <vector>

#include "lumikit/lumikit.h"

namespace lumiscan {

// Sets LUMIKIT_DEVICE for the device choice of the command line, before the library
// lists any device: --virtual or a "virtual:" name picks the virtual scanner.
void ChooseBackend(bool useVirtual, const std::string& deviceName);

class ScannerSession {
public:
    // Takes the scanner port and connects through the scan service; throws a ToolError
    // that names the cause when that fails.
    explicit ScannerSession(const std::string& deviceName);
    ~ScannerSession();
    ScannerSession(const ScannerSession&) = delete;
    ScannerSession& operator=(const ScannerSession&) = delete;

    const ScannerCaps& Caps() const { return *m_caps; }

private:
    int m_token = 0;
    const ScannerCaps* m_caps = nullptr;
};

// The process that holds the scanner port, as "name (pid N)"; empty when unknown.
std::string PortHolder();

}  // namespace lumiscan
