/*
 * Runs a libusb context of its own with one thread that handles its events and calls the given
 * function on each arrival or departure. Start registers the callback before it starts the thread.
 * The destructor sets the stop flag, deregisters, joins the thread and only then closes the
 * context the thread was using. The function must not destroy the object, as the destructor would
 * then join the thread it runs on.
 */
#include "transport/usb/usb_hotplug.h"

#include <libusb.h>

#include <atomic>
#include <thread>

namespace lumikit::transport::usb {

namespace {

constexpr int kEventWaitMs = 200;  // how soon the event thread sees that it must stop

class LibusbHotplug final : public UsbHotplug {
public:
    explicit LibusbHotplug(std::function<void()> changed) : m_changed(std::move(changed)) {}

    bool Start() {
        if (libusb_init(&m_ctx) != 0) return false;
        if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) ||
            libusb_hotplug_register_callback(
                m_ctx,
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, &LibusbHotplug::Event, this, &m_handle) != LIBUSB_SUCCESS) {
            libusb_exit(m_ctx);
            // Null tells the destructor that nothing is left to undo.
            m_ctx = nullptr;
            return false;
        }
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                // The second field is in microseconds, 200000 here, so kEventWaitMs must stay
                // below 1000.
                timeval wait{0, kEventWaitMs * 1000};
                libusb_handle_events_timeout_completed(m_ctx, &wait, nullptr);
            }
        });
        return true;
    }

    ~LibusbHotplug() override {
        if (!m_ctx) return;
        // Set before the deregistration wakes the loop, so the thread sees it on that pass.
        m_stop.store(true);
        libusb_hotplug_deregister_callback(m_ctx, m_handle);  // also wakes the event loop
        if (m_thread.joinable()) m_thread.join();
        libusb_exit(m_ctx);
    }

private:
    static int LIBUSB_CALL Event(libusb_context*, libusb_device*, libusb_hotplug_event, void* self) {
        static_cast<LibusbHotplug*>(self)->m_changed();
        return 0;  // stay registered
    }

    std::function<void()> m_changed;
    libusb_context* m_ctx = nullptr;
    libusb_hotplug_callback_handle m_handle = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<UsbHotplug> StartUsbHotplug(std::function<void()> changed) {
    auto hotplug = std::make_unique<LibusbHotplug>(std::move(changed));
    if (!hotplug->Start()) return nullptr;
    return hotplug;
}

}  // namespace lumikit::transport::usb
