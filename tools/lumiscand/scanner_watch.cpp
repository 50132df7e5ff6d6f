#include "scanner_watch.h"

#include <cstdlib>

#include "backends/backend_selection.h"
#include "transport/usb/usb_hotplug.h"

namespace lumiscand {

ScannerWatch::ScannerWatch(std::function<void()> look, std::chrono::milliseconds period)
    : m_look(std::move(look)), m_period(period) {
    // USB events only where USB scanners are looked for; the virtual scanners live inside
    // the library and are met by the periodic look.
    using lumikit::backends::BackendChoice;
    const BackendChoice choice = lumikit::backends::ParseBackendChoice(std::getenv("LUMIKIT_DEVICE"));
    if (choice == BackendChoice::Usb || choice == BackendChoice::Any)
        m_hotplug = lumikit::transport::usb::StartUsbHotplug([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_event = true;
            m_wake.notify_one();
        });
    m_thread = std::thread([this] { Loop(); });
}

ScannerWatch::~ScannerWatch() {
    m_hotplug.reset();  // no more events
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void ScannerWatch::Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        m_event = false;
        lock.unlock();
        m_look();
        lock.lock();
        m_wake.wait_for(lock, m_period, [this] { return m_stop || m_event; });
    }
}

}  // namespace lumiscand
