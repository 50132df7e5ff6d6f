#include "scanner_watch.h"

#include <cstdlib>
#include <vector>

#include "backends/backend_selection.h"
#include "transport/usb/device_table.h"
#include "transport/usb/usb_hotplug.h"

namespace lumiscand {

bool ScannerListed() {
    auto service = lumikit::backends::CreateDefaultDeviceService();
    std::vector<lumikit::transport::DeviceInfo> devices;
    if (!service || !service->ListDevices(devices)) return false;
    // The device table's names, not the transport's check: linking the transport's
    // exported functions into the daemon would put them before the library's.
    const auto table = lumikit::transport::usb::LoadDeviceTable();
    for (const auto& d : devices) {
        for (const auto& e : table)
            if (e.vendor == d.vendor && e.description == d.description) return true;
    }
    return false;
}

ScannerWatch::ScannerWatch(std::function<void(bool)> changed, std::chrono::milliseconds period)
    : m_changed(std::move(changed)), m_period(period) {
    // The virtual scanner (and a replay) lives inside the library, out of this watch's
    // sight; the server meets it coming and going through the library's own answers.
    using lumikit::backends::BackendChoice;
    const BackendChoice choice = lumikit::backends::ParseBackendChoice(std::getenv("LUMIKIT_DEVICE"));
    if (choice != BackendChoice::Usb && choice != BackendChoice::Any) return;
    m_hotplug = lumikit::transport::usb::StartUsbHotplug([this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_event = true;
        m_wake.notify_one();
    });
    m_thread = std::thread([this] { Loop(); });
}

ScannerWatch::~ScannerWatch() {
    if (!m_thread.joinable()) return;
    m_hotplug.reset();  // no more events
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void ScannerWatch::Loop() {
    int last = -1;  // not looked yet
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        m_event = false;
        lock.unlock();
        const bool present = ScannerListed();
        if (static_cast<int>(present) != last) m_changed(present);
        last = present;
        lock.lock();
        m_wake.wait_for(lock, m_period, [this] { return m_stop || m_event; });
    }
}

}  // namespace lumiscand
