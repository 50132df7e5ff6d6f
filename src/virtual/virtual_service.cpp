#include "virtual/virtual_service.h"

#include <mutex>

#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

namespace {

constexpr const char* kInternalName = "pictaro0";

std::mutex g_mutex;
std::shared_ptr<VirtualScanner> g_active;
uint32_t g_absentAttempts = 0;  // attempts to find an unplugged machine that will come back

// An open handle on the attached virtual machine.
class VirtualDevice final : public transport::Device {
public:
    explicit VirtualDevice(std::shared_ptr<VirtualScanner> scanner) : m_scanner(std::move(scanner)) {}
    ~VirtualDevice() override {
        while (m_locks > 0) Unlock();
    }
    bool Lock(uint32_t timeoutMs) override {
        if (!m_scanner->Lock(timeoutMs)) return false;
        ++m_locks;
        return true;
    }
    void Unlock() override {
        if (m_locks == 0) return;
        --m_locks;
        m_scanner->Unlock();
    }
    bool RawWrite(const uint8_t* data, uint32_t length) override { return m_scanner->BulkOut(data, length); }
    bool RawRead(uint8_t* buffer, uint32_t length, uint32_t& received) override {
        return m_scanner->BulkIn(buffer, length, received);
    }
    bool Reset() override { return m_scanner->UsbReset(); }

private:
    std::shared_ptr<VirtualScanner> m_scanner;
    int m_locks = 0;
};

// The machine an attempt to find the scanner meets: a machine unplugged with
// replug-after=N is away for N attempts, then a fresh one takes its place (the same
// settings, no fault armed), as a user would replug it.
std::shared_ptr<VirtualScanner> AttachedScanner() {
    std::shared_ptr<VirtualScanner> scanner = ActiveScannerShared();
    const VirtualScannerConfig& config = scanner->Config();
    if (!scanner->Unplugged() || config.faults.replugAfterAttempts == 0) return scanner;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (++g_absentAttempts <= config.faults.replugAfterAttempts) return scanner;
    }
    VirtualScannerConfig fresh = config;
    fresh.faults = VirtualFaults{};
    Configure(fresh);
    return ActiveScannerShared();
}

class VirtualDeviceService final : public transport::DeviceService {
public:
    bool ListDevices(std::vector<transport::DeviceInfo>& devices) override {
        if (AttachedScanner()->Unplugged()) return true;
        devices.push_back({"Korvane", "Korvane Pictaro M470C", kInternalName});
        return true;
    }
    std::unique_ptr<transport::Device> CreateDevice(const std::string& internalName) override {
        if (internalName != kInternalName) return nullptr;
        std::shared_ptr<VirtualScanner> scanner = ActiveScannerShared();
        if (scanner->Unplugged()) return nullptr;
        // From now on the process lives in the machine's time.
        platform::InstallClock(&Clock());
        return std::make_unique<VirtualDevice>(std::move(scanner));
    }
};

}  // namespace

platform::VirtualClock& Clock() {
    static platform::VirtualClock* clock = new platform::VirtualClock();  // outlives every user
    return *clock;
}

void Configure(const VirtualScannerConfig& config) {
    auto scanner = std::make_shared<VirtualScanner>(config);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_active = std::move(scanner);
    g_absentAttempts = 0;
}

std::shared_ptr<VirtualScanner> ActiveScannerShared() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_active) g_active = std::make_shared<VirtualScanner>(VirtualScannerConfig::FromEnvironment());
    return g_active;
}

VirtualScanner* ActiveScanner() { return ActiveScannerShared().get(); }

std::unique_ptr<transport::DeviceService> CreateVirtualDeviceService() {
    return std::make_unique<VirtualDeviceService>();
}

}  // namespace lumikit::virt
