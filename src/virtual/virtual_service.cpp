#include "virtual/virtual_service.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/machine_time.h"
#include "virtual/machine_state.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

namespace {

constexpr const char* kInternalName = "pictaro0";
constexpr const char* kNamePrefix = "pictaro";
constexpr int kMaxScanners = 16;

std::mutex g_mutex;
std::shared_ptr<VirtualScanner> g_active;
// The attached machine when it was built from the environment: a machine that lives on
// between programs (machine_state.h). One a test configured is its own and keeps nothing.
const VirtualScanner* g_keptActive = nullptr;
uint32_t g_absentAttempts = 0;  // attempts to find an unplugged machine that will come back

// How the machines that live on are used in this program: devices open on each, and the
// real time the last one was closed. The lamp timer counts from then.
struct Use {
    int open = 0;
    bool closed = false;
    uint64_t lastClose = 0;
};
std::map<const VirtualScanner*, Use> g_uses;

uint64_t RealMicros() { return platform::RealClock().NowMicros(); }

// A device of a machine that lives on is opened: when the machine stood unused past its
// lamp timer, its lamp went off meanwhile.
void Opened(VirtualScanner& scanner) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Use& use = g_uses[&scanner];
    if (use.open++ > 0 || !use.closed) return;
    const double idle = double(RealMicros() - use.lastClose);
    if (idle >= scanner.Config().lampTimerSeconds * 1e6) scanner.LampTimerRanOut(idle);
}

void Closed(const VirtualScanner& scanner) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Use& use = g_uses[&scanner];
    if (use.open > 0) --use.open;
    use.closed = true;
    use.lastClose = RealMicros();
}

// An open handle on the attached virtual machine. `keptIndex`: the machine number under
// which a machine that lives on between programs leaves its state when the handle is
// closed; -1 for one that keeps nothing.
class VirtualDevice final : public transport::Device {
public:
    VirtualDevice(std::shared_ptr<VirtualScanner> scanner, int keptIndex)
        : m_scanner(std::move(scanner)), m_keptIndex(keptIndex) {}
    ~VirtualDevice() override {
        while (m_locks > 0) Unlock();
        if (m_keptIndex < 0) return;
        Closed(*m_scanner);
        if (!m_scanner->Unplugged()) SaveMachineState(*m_scanner, m_keptIndex);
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
    int m_keptIndex;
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

const VirtualScanner* KeptActive() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_keptActive;
}

// How many machines are attached: LUMIKIT_VIRTUAL_SCANNERS (1 ... 16, default 1).
int ScannerCount() {
    const char* value = std::getenv("LUMIKIT_VIRTUAL_SCANNERS");
    if (value == nullptr || *value == '\0') return 1;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    return (*end == '\0' && n >= 1 && n <= kMaxScanners) ? int(n) : 1;
}

// The machines beside the first, each in its own time and with its own seed, so that
// no two of them are alike; made when first asked for, kept for the process.
std::shared_ptr<VirtualScanner> OtherScanner(int index) {
    static std::shared_ptr<VirtualScanner> others[kMaxScanners];
    // The machines' clocks outlive every user, devices still open at exit included.
    static auto* const clocks = new platform::VirtualClock[kMaxScanners];
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<VirtualScanner>& slot = others[index];
    if (!slot) {
        VirtualScannerConfig config = VirtualScannerConfig::FromEnvironment();
        config.seed += uint64_t(index);
        slot = std::make_shared<VirtualScanner>(config, clocks[index]);
        RestoreMachineState(*slot, index);
    }
    return slot;
}

// The machine's number from its internal name ("pictaro1" -> 1); -1 for another name.
int ScannerIndex(const std::string& name, int count) {
    const std::string prefix = kNamePrefix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    const int index = std::stoi(digits);
    return (index < count && std::to_string(index) == digits) ? index : -1;
}

class VirtualDeviceService final : public transport::DeviceService {
public:
    bool ListDevices(std::vector<transport::DeviceInfo>& devices) override {
        if (!AttachedScanner()->Unplugged())
            devices.push_back({"Korvane", "Korvane Pictaro M470C", kInternalName});
        const int count = ScannerCount();
        for (int i = 1; i < count; ++i)
            if (!OtherScanner(i)->Unplugged())
                devices.push_back({"Korvane", "Korvane Pictaro M470C", kNamePrefix + std::to_string(i)});
        return true;
    }
    std::unique_ptr<transport::Device> CreateDevice(const std::string& internalName) override {
        const int index = ScannerIndex(internalName, ScannerCount());
        if (index < 0) return nullptr;
        std::shared_ptr<VirtualScanner> scanner = index == 0 ? ActiveScannerShared() : OtherScanner(index);
        if (scanner->Unplugged()) return nullptr;
        // From now on the process (or the scanner instance that opens it) lives in the
        // machine's time.
        platform::InstallClock(&scanner->MachineClock());
        // The model counts the times its memory filled and the carriage paused.
        platform::SetPauseCounter([weak = std::weak_ptr<VirtualScanner>(scanner)]() -> int64_t {
            const std::shared_ptr<VirtualScanner> s = weak.lock();
            return s ? static_cast<int64_t>(s->Counters().pauses) : -1;
        });
        const bool kept = index > 0 || scanner.get() == KeptActive();
        if (kept) Opened(*scanner);
        return std::make_unique<VirtualDevice>(std::move(scanner), kept ? index : -1);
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
    g_keptActive = nullptr;
    g_absentAttempts = 0;
}

std::shared_ptr<VirtualScanner> ActiveScannerShared() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_active) {
        g_active = std::make_shared<VirtualScanner>(VirtualScannerConfig::FromEnvironment());
        g_keptActive = g_active.get();
        RestoreMachineState(*g_active, 0);
    }
    return g_active;
}

// The pointer owns nothing: after Configure() it dangles unless a handle still holds that model.
VirtualScanner* ActiveScanner() { return ActiveScannerShared().get(); }

std::unique_ptr<transport::DeviceService> CreateVirtualDeviceService() {
    return std::make_unique<VirtualDeviceService>();
}

}  // namespace lumikit::virt
