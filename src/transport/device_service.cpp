#include "transport/device_service.h"

#include "transport/capture/capture.h"

#include <mutex>
#include <utility>

namespace lumikit::transport {

namespace {

// Constructed on first use: the default factory is installed while the library's
// static objects are being constructed, in an order nobody controls.
struct Factories {
    std::mutex mutex;
    DeviceServiceFactory installed;  // by the composition above the transport
    DeviceServiceFactory test;
};

Factories& TheFactories() {
    static Factories factories;
    return factories;
}

DeviceServiceFactory Swap(DeviceServiceFactory Factories::*which, DeviceServiceFactory factory) {
    Factories& f = TheFactories();
    std::lock_guard<std::mutex> lock(f.mutex);
    std::swap(f.*which, factory);
    return factory;
}

}  // namespace

DeviceServiceFactory SetDefaultDeviceServiceFactory(DeviceServiceFactory factory) {
    return Swap(&Factories::installed, std::move(factory));
}

DeviceServiceFactory SetDeviceServiceFactory(DeviceServiceFactory factory) {
    return Swap(&Factories::test, std::move(factory));
}

std::unique_ptr<DeviceService> CreateDeviceService() {
    DeviceServiceFactory factory;
    {
        Factories& f = TheFactories();
        std::lock_guard<std::mutex> lock(f.mutex);
        factory = f.test ? f.test : f.installed;
    }
    // Whatever the service, a recording asked for by the environment sees its traffic.
    return factory ? capture::WrapForCapture(factory()) : nullptr;
}

}  // namespace lumikit::transport
