// Watches for a USB scanner coming and going while the daemon runs: hotplug events
// where libusb has them (checked at once), and a look at the device list every period
// besides (systems without hotplug). With the virtual scanner it does nothing. Tells the server when a
// scanner appears or is gone, so that it is served without a restart and the status
// says Down while there is none.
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

// True when a scanner the driver accepts is listed by the device choice of the process.
bool ScannerListed();

class ScannerWatch {
public:
    // `changed(present)` is called on the watch's thread: first with what it finds at the
    // start, then at every change.
    ScannerWatch(std::function<void(bool present)> changed, std::chrono::milliseconds period);
    ~ScannerWatch();
    ScannerWatch(const ScannerWatch&) = delete;
    ScannerWatch& operator=(const ScannerWatch&) = delete;

private:
    void Loop();

    std::function<void(bool)> m_changed;
    std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_event = false;
    std::unique_ptr<lumikit::transport::usb::UsbHotplug> m_hotplug;
    std::thread m_thread;
};

}  // namespace lumiscand
