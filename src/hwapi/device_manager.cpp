// The device manager and the port lock.
#include "hwapi/device_manager.h"

#include "transport/sti_transport.h"

#include <cstring>
#include <string>

#include "engine/settings.h"
#include "platform/instance.h"
#include "platform/named_lock.h"

namespace lumikit::hwapi {

namespace {

// A non-zero token that identifies this library instance to its port holder.
int32_t InstanceToken(const void* anchor) {
    const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(anchor));
    const auto token = static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)) | 1u);
    return token;
}

}  // namespace

CDeviceManager::CDeviceManager() : m_hInstance(InstanceToken(this)) {}

// At unload the scanner is closed and freed with its manager. The manager is made on
// first use, after the transport, so it goes before the transport does.
CDeviceManager::~CDeviceManager() { Disconnect(); }

void CDeviceManager::Disconnect() {
    m_pDevice.reset();
    m_bConnected = 0;
}

int CDeviceManager::CreateDevice(int mode, int base) {
    const std::string iniPath = engine::DriverIniPath();
    if (iniPath.empty()) return 0;
    Disconnect();
    m_pDevice = std::make_unique<engine::CLM9831>(iniPath.c_str());
    const uint32_t refused = transport::TheTransport().Transfers().lockRefused;
    if (m_pDevice->IsScannerOn(mode, base)) return 1;
    Disconnect();
    // A probe that could not even have the device is another program's doing.
    if (transport::TheTransport().Transfers().lockRefused != refused)
        m_nConnectErr = engine::kErrDeviceLocked;
    return 0;
}

int CDeviceManager::ConnectDevice(int mode, int base, int homeFlag) {
    if (m_pDevice == nullptr) CreateDevice(mode, base);
    if (m_pDevice != nullptr && m_pDevice->ConnectScanner(homeFlag)) {
        m_bConnected = 1;
        m_nConnectErr = 0;
        return 1;
    }
    m_bConnected = 0;
    // The device object is destroyed after a failed connection, and its error code with
    // it: keep the reason so the application can still tell the user what went wrong.
    if (m_pDevice != nullptr) {
        if (m_pDevice->ErrCode() != 0)
            m_nConnectErr = m_pDevice->ErrCode();
        else if (m_pDevice->ModelID() != -2 && m_pDevice->Caps().szModelKey[0] == '\0')
            m_nConnectErr = kErrUnknownModel;
    }
    return 0;
}

CDeviceManager& DeviceManager() {
    static CDeviceManager manager;
    return platform::InstanceLocal(manager);
}

namespace {
// The default scanner's port lock is the one of the process ("SH_QzDrvr32"); another
// scanner instance's port is its scanner, locked by its handle, so this lock of its
// own (under the instance's name) only keeps SH_GetScanPort's pairing.
struct PortLockHolder {
    std::unique_ptr<platform::NamedLock> lock;
};
std::unique_ptr<platform::NamedLock>& PortLockSlot() {
    static PortLockHolder process;
    return platform::InstanceLocal(process).lock;
}
}  // namespace

platform::NamedLock& PortLock() {
    auto& lock = PortLockSlot();
    if (!lock) {
        std::string name = "SH_QzDrvr32";
        if (const void* instance = platform::CurrentInstance())
            name += "-" + std::to_string(reinterpret_cast<uintptr_t>(instance));
        lock = std::make_unique<platform::NamedLock>(name);
    }
    return *lock;
}

void ReopenPortLockForTesting() { PortLockSlot().reset(); }

}  // namespace lumikit::hwapi
