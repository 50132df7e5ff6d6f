// The device manager: the one record behind the SH_ functions. It alone creates and
// destroys the scanner device object, knows whether it is connected, and keeps the
// default capability record for callers that ask before a scanner is connected.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/lm9831.h"
#include "lumikit/records.h"

namespace lumikit::platform {
class NamedLock;
}

namespace lumikit::hwapi {

// The connection's reason code for a model number the settings do not list.
constexpr int16_t kErrUnknownModel = 8;

class CDeviceManager {
public:
    CDeviceManager();
    ~CDeviceManager();
    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;

    // Builds a new device object (after destroying any old one) and probes it with
    // IsScannerOn(mode, base). 0 leaves no device object.
    int CreateDevice(int mode, int base);
    // Creates the object if needed and connects it; the connected flag follows.
    int ConnectDevice(int mode, int base, int homeFlag);
    // Destroys the device object if there is one; not connected afterwards.
    void Disconnect();

    bool Connected() const { return m_bConnected != 0 && m_pDevice != nullptr; }
    engine::CLM9831* Device() const { return m_pDevice.get(); }

    int32_t m_hInstance = 0;                      // port token handed out by SH_GetScanPort
    std::unique_ptr<engine::CLM9831> m_pDevice;   // the scanner, null when none exists
    std::unique_ptr<ScannerCaps> m_pDefaultCaps;  // answers SH_GetCaps while not connected
    int32_t m_bConnected = 0;
    // Why the last connection failed (7: carriage not home; 8: the model number is not
    // in the settings), kept after its device object is gone; 0 when it did not fail
    // or the reason was read.
    int16_t m_nConnectErr = 0;
};

// The manager of the process, created on first use.
CDeviceManager& DeviceManager();

// The cross-process port lock "SH_QzDrvr32".
platform::NamedLock& PortLock();
// Drops the port lock object (and any hold it has) and makes a new one, opened afresh
// in the lock directory of the environment. For tests: a forked child would otherwise
// share its parent's lock file description, and with it the parent's hold.
void ReopenPortLockForTesting();

}  // namespace lumikit::hwapi
