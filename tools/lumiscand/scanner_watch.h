// Watches for scanners coming and going while the daemon runs: hotplug events where
// libusb has them (looked at at once), and a look at the list every period besides
// (systems without hotplug, the virtual scanners). Each look goes to the server, which
// adds a service for a scanner that came and ends the service of one that went, so a
// scanner is served without a restart and the status says Down while there is none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace lumikit::transport::usb {
class UsbHotplug;
}

namespace lumiscand {

class ScannerWatch {
public:
    // `look()` is called on the watch's thread: at the start, every period, and at every
    // hotplug event.
    ScannerWatch(std::function<void()> look, std::chrono::milliseconds period);
    ~ScannerWatch();
    ScannerWatch(const ScannerWatch&) = delete;
    ScannerWatch& operator=(const ScannerWatch&) = delete;

private:
    void Loop();

    std::function<void()> m_look;
    std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_event = false;
    std::unique_ptr<lumikit::transport::usb::UsbHotplug> m_hotplug;
    std::thread m_thread;
};

}  // namespace lumiscand
