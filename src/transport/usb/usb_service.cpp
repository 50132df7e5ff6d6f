/*
 * Lists USB scanners through libusb, opens one by its bus name and moves bytes over its bulk
 * pipes. The service walks a fresh device list for each listing or opening and hands the claimed
 * handle to a UsbDevice, which owns it from then on. Errors of the open, the claim and the
 * transfers go through ExplainUsbError into LastError and through Tell to the message sink. A
 * transfer that finds the device gone sets a flag that makes later ones fail at once. Callers lock
 * the device themselves, since the transfers do not take the lock.
 */
#include "transport/usb/usb_service.h"

#include <libusb.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/message_sink.h"
#include "transport/usb/device_lock.h"
#include "transport/usb/usb_errors.h"
#include "transport/usb/device_table.h"
#include "transport/usb/usb_logic.h"

namespace lumikit::transport::usb {

namespace {

// The libusb context, shared by the service and every device it opened, so that a
// device outlives the service that listed it.
class Context {
public:
    Context() = default;
    // Runs when the last holder of the shared pointer goes. UsbDevice closes its handle in its
    // destructor body, before its m_ctx member is released, so that handle is closed by the time
    // libusb_exit is called.
    ~Context() {
        if (m_ctx) libusb_exit(m_ctx);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    bool Init() { return libusb_init(&m_ctx) == 0; }
    libusb_context* Get() const { return m_ctx; }

private:
    libusb_context* m_ctx = nullptr;
};

// Device list guard.
class DeviceList {
public:
    explicit DeviceList(libusb_context* ctx) {
        const ssize_t n = libusb_get_device_list(ctx, &m_list);
        m_count = n < 0 ? 0 : static_cast<size_t>(n);
        m_ok = n >= 0;
    }
    ~DeviceList() {
        // The 1 also drops the list's reference on each device; a device opened meanwhile lives
        // on, as libusb_open took a reference of its own.
        if (m_list) libusb_free_device_list(m_list, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    bool Ok() const { return m_ok; }
    size_t Size() const { return m_count; }
    libusb_device* operator[](size_t i) const { return m_list[i]; }

private:
    libusb_device** m_list = nullptr;
    size_t m_count = 0;
    bool m_ok = false;
};

// Bus 1 with ports 4 and 2 gives "1-4.2", the form Linux uses in /sys/bus/usb/devices, which
// BusyHolder relies on. The name follows the socket and not the device, so it stays the same after
// a replug into the same port, when the address changes.
std::string BusName(libusb_device* dev) {
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    std::string name = std::to_string(libusb_get_bus_number(dev));
    if (n <= 0) {
        // A root hub, or a platform without port numbers: the address is all we have.
        return name + "-a" + std::to_string(libusb_get_device_address(dev));
    }
    for (int i = 0; i < n; ++i) name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return name;
}

// Each kind of failure of a device is said once per process: a scan that fails on
// every transfer must not bury the one line that says why.
void Tell(const UsbPlace& place, const DeviceError& error) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, DeviceErrorKind>> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The key is place name and kind, so a second kind of failure at the same place is still
        // told. The mutex is let go before the message is shown, so a slow sink holds up no other
        // thread here.
        if (!told.insert({place.name, error.kind}).second) return;
    }
    platform::ShowMessage("lumikit: " + error.message);
}

// Who keeps a busy device: other programs with its node open, or a kernel driver
// bound to its interface.
std::string BusyHolder(const UsbPlace& place, const std::string& sysName, uint8_t interfaceNumber) {
    std::string holders;
    const std::string own = " (pid " + std::to_string(::getpid()) + ")";
    for (std::string rest = DeviceNodeHolders(DeviceNodePath(place.bus, place.address)); !rest.empty();) {
        const size_t comma = rest.find(", ");
        const std::string one = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 2);
        // This process has the node open itself while it tries to claim, so its own entry is left
        // out by the pid at its end: with own pid 345, "scan (pid 120), view (pid 345)" leaves
        // "scan (pid 120)".
        if (one.size() < own.size() || one.compare(one.size() - own.size(), own.size(), own) != 0)
            holders += (holders.empty() ? "" : ", ") + one;
    }
    std::error_code ec;
    // For name 1-4.2 and interface 0 this reads the link /sys/bus/usb/devices/1-4.2:1.0/driver,
    // whose last part is the driver's name; on an error no driver is mentioned.
    const auto driver = std::filesystem::read_symlink(
        "/sys/bus/usb/devices/" + sysName + ":1." + std::to_string(interfaceNumber) + "/driver", ec);
    if (!ec && !driver.empty())
        holders += (holders.empty() ? "the kernel driver " : ", and the kernel driver ") +
                   driver.filename().string();
    return holders;
}

// Copies the endpoint fields of the active configuration into plain structs, in descriptor order
// since SelectBulkPipes takes the first match. Nothing in the copy points into config, which can
// therefore be freed before the choice.
std::optional<BulkPipes> PipesOf(libusb_device* dev) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0 || !config) return std::nullopt;
    std::vector<InterfaceDesc> interfaces;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            InterfaceDesc desc;
            desc.number = alt.bInterfaceNumber;
            desc.altSetting = alt.bAlternateSetting;
            for (int e = 0; e < alt.bNumEndpoints; ++e)
                desc.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
            interfaces.push_back(std::move(desc));
        }
    }
    libusb_free_config_descriptor(config);
    return SelectBulkPipes(interfaces);
}

// Needs both strings and opens the device for a moment to read them, so a device the user may not
// open is not named this way. The results are byte counts without the terminator and become the
// string lengths; info is left untouched on failure.
bool ReadStrings(libusb_device* dev, const libusb_device_descriptor& dd, DeviceInfo& info) {
    if (dd.iManufacturer == 0 || dd.iProduct == 0) return false;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(dev, &handle) != 0) return false;
    unsigned char vendor[256] = {};
    unsigned char product[256] = {};
    const int nv = libusb_get_string_descriptor_ascii(handle, dd.iManufacturer, vendor, sizeof vendor);
    const int np = libusb_get_string_descriptor_ascii(handle, dd.iProduct, product, sizeof product);
    libusb_close(handle);
    if (nv <= 0 || np <= 0) return false;
    info.vendor.assign(reinterpret_cast<const char*>(vendor), static_cast<size_t>(nv));
    info.description.assign(reinterpret_cast<const char*>(product), static_cast<size_t>(np));
    return true;
}

class UsbDevice final : public Device {
public:
    // Takes over an open handle with the interface already claimed; the destructor gives both
    // back. The lock file follows from the name, so objects for the same place in several
    // processes share one lock.
    UsbDevice(std::shared_ptr<Context> ctx, libusb_device_handle* handle, BulkPipes pipes,
              const std::string& name, UsbIdentity identity)
        : m_ctx(std::move(ctx)),
          m_handle(handle),
          m_pipes(pipes),
          m_lock(LockFilePath(name)),
          m_identity(identity),
          m_place{name, identity.bus, identity.address} {}

    ~UsbDevice() override {
        // Hands the interface back; with auto-detach the kernel driver is bound again.
        libusb_release_interface(m_handle, m_pipes.interfaceNumber);
        libusb_close(m_handle);
    }

    bool Lock(uint32_t timeoutMs) override { return m_lock.Lock(timeoutMs); }
    void Unlock() override { m_lock.Unlock(); }

    bool RawWrite(const uint8_t* data, uint32_t length) override {
        if (m_gone.load()) return false;
        int transferred = 0;
        const int rc = Bulk(m_pipes.out, const_cast<uint8_t*>(data), length, transferred);
        const UsbOutcome outcome = MapWriteResult(rc, transferred, length);
        // A short write comes with rc 0, for example 60 of 64 bytes, so LIBUSB_ERROR_IO stands for
        // it in the message.
        if (outcome != UsbOutcome::Ok) Remember(rc < 0 ? rc : LIBUSB_ERROR_IO);
        return Note(outcome);
    }

    bool RawRead(uint8_t* buffer, uint32_t length, uint32_t& received) override {
        received = 0;
        if (m_gone.load()) return false;
        int transferred = 0;
        const int rc = Bulk(m_pipes.in, buffer, length, transferred);
        const UsbOutcome outcome = MapReadResult(rc, transferred, length, received);
        if (outcome != UsbOutcome::Ok) Remember(rc < 0 ? rc : LIBUSB_ERROR_IO);
        return Note(outcome);
    }

    std::optional<UsbIdentity> Identity() const override { return m_identity; }

    bool Reset() override {
        if (m_gone.load()) return false;
        const int rc = libusb_reset_device(m_handle);
        // NOT_FOUND: the device came back as a different one and must be opened anew.
        if (rc == LIBUSB_ERROR_NOT_FOUND) m_gone.store(true);
        if (rc < 0) Remember(rc);
        return Note(MapResult(rc));
    }

    DeviceError LastError() const override {
        std::lock_guard<std::mutex> lock(m_errorMutex);
        return m_lastError;
    }

private:
    // One bulk transfer; a stalled endpoint has its halt cleared and the transfer is
    // tried once more, as a device that stalled on a hiccup expects.
    int Bulk(uint8_t endpoint, uint8_t* data, uint32_t length, int& transferred) {
        int rc = libusb_bulk_transfer(m_handle, endpoint, data, static_cast<int>(length), &transferred,
                                      kTransferTimeoutMs);
        if (rc == LIBUSB_ERROR_PIPE && libusb_clear_halt(m_handle, endpoint) == 0) {
            // The count of the stalled try must not be mistaken for bytes of the second one.
            transferred = 0;
            rc = libusb_bulk_transfer(m_handle, endpoint, data, static_cast<int>(length), &transferred,
                                      kTransferTimeoutMs);
        }
        return rc;
    }

    // Builds the message before taking the mutex, which guards only the copy into m_lastError
    // against a LastError call from another thread. Tell may drop a repeat, but LastError still
    // gets it.
    void Remember(int rc) {
        const DeviceError error = ExplainUsbError(rc, m_place);
        {
            std::lock_guard<std::mutex> lock(m_errorMutex);
            m_lastError = error;
        }
        Tell(m_place, error);
    }

    bool Note(UsbOutcome outcome) {
        if (outcome == UsbOutcome::Vanished) m_gone.store(true);
        return outcome == UsbOutcome::Ok;
    }

    std::shared_ptr<Context> m_ctx;
    libusb_device_handle* m_handle;
    BulkPipes m_pipes;
    DeviceLock m_lock;
    UsbIdentity m_identity;
    UsbPlace m_place;
    mutable std::mutex m_errorMutex;
    DeviceError m_lastError;
    // Once unplugged, always unplugged for this object: a new device with the same
    // bus place is another device and gets opened again by name.
    std::atomic<bool> m_gone{false};
};

class UsbDeviceService final : public DeviceService {
public:
    explicit UsbDeviceService(std::shared_ptr<Context> ctx) : m_ctx(std::move(ctx)) {}

    // False only when the bus cannot be listed; a device that cannot be read or named is passed
    // over. A table match is enough by itself and needs no opening, so such a scanner is listed
    // even when the user lacks the permission to open it.
    bool ListDevices(std::vector<DeviceInfo>& devices) override {
        DeviceList list(m_ctx->Get());
        if (!list.Ok()) return false;
        const auto table = LoadDeviceTable();
        for (size_t i = 0; i < list.Size(); ++i) {
            libusb_device* dev = list[i];
            libusb_device_descriptor dd{};
            if (libusb_get_device_descriptor(dev, &dd) != 0) continue;
            DeviceInfo info;
            info.internalName = BusName(dev);
            if (const auto* entry = FindDeviceEntry(table, dd.idVendor, dd.idProduct)) {
                info.vendor = entry->vendor;
                info.description = entry->description;
            } else if (!PipesOf(dev) || !ReadStrings(dev, dd, info)) {
                continue;
            }
            devices.push_back(std::move(info));
        }
        return true;
    }

    std::unique_ptr<Device> CreateDevice(const std::string& internalName) override {
        // A success must not leave the error of an earlier attempt behind.
        m_lastError = {};
        DeviceList list(m_ctx->Get());
        if (!list.Ok()) return nullptr;
        for (size_t i = 0; i < list.Size(); ++i) {
            libusb_device* dev = list[i];
            if (BusName(dev) != internalName) continue;
            return Open(dev, internalName);
        }
        Fail({internalName, 0, 0}, LIBUSB_ERROR_NO_DEVICE);
        return nullptr;
    }

    DeviceError LastError() const override { return m_lastError; }

private:
    std::nullptr_t Fail(const UsbPlace& place, int rc, const std::string& holder = {}) {
        m_lastError = ExplainUsbError(rc, place, holder);
        Tell(place, m_lastError);
        return nullptr;
    }

    // Goes from descriptor to handle to claim to alternate setting. On failure it undoes in
    // reverse what it has gained so far, as the handle gets an owner only in the last line.
    std::unique_ptr<Device> Open(libusb_device* dev, const std::string& name) {
        const auto pipes = PipesOf(dev);
        if (!pipes) return nullptr;
        const UsbPlace place{name, libusb_get_bus_number(dev), libusb_get_device_address(dev)};
        libusb_device_handle* handle = nullptr;
        if (const int rc = libusb_open(dev, &handle); rc != 0) return Fail(place, rc);
        // Let libusb detach a bound kernel driver on claim and bind it again on release;
        // where that is not supported, detach by hand.
        if (libusb_set_auto_detach_kernel_driver(handle, 1) != LIBUSB_SUCCESS &&
            libusb_kernel_driver_active(handle, pipes->interfaceNumber) == 1)
            libusb_detach_kernel_driver(handle, pipes->interfaceNumber);
        if (const int rc = libusb_claim_interface(handle, pipes->interfaceNumber); rc != 0) {
            // Looked up only for BUSY, the one code whose message names a holder, and while the
            // handle is still open, which is why BusyHolder has to leave out this process.
            const std::string holder =
                rc == LIBUSB_ERROR_BUSY ? BusyHolder(place, name, pipes->interfaceNumber) : "";
            libusb_close(handle);
            return Fail(place, rc, holder);
        }
        // Setting 0 is the default one, so only another is selected; libusb requires the interface
        // to be claimed first.
        if (pipes->altSetting != 0) {
            if (const int rc =
                    libusb_set_interface_alt_setting(handle, pipes->interfaceNumber, pipes->altSetting);
                rc != 0) {
                libusb_release_interface(handle, pipes->interfaceNumber);
                libusb_close(handle);
                return Fail(place, rc);
            }
        }
        UsbIdentity identity;
        libusb_device_descriptor dd{};
        // A failed read leaves the two ids at their defaults; the device is opened all the same.
        if (libusb_get_device_descriptor(dev, &dd) == 0) {
            identity.vendorId = dd.idVendor;
            identity.productId = dd.idProduct;
        }
        identity.bus = libusb_get_bus_number(dev);
        identity.address = libusb_get_device_address(dev);
        identity.endpointIn = pipes->in;
        identity.endpointOut = pipes->out;
        return std::make_unique<UsbDevice>(m_ctx, handle, *pipes, name, identity);
    }

    std::shared_ptr<Context> m_ctx;
    DeviceError m_lastError;
};

}  // namespace

// Null when libusb cannot start, so a caller gets no service rather than one without a context.
std::unique_ptr<DeviceService> CreateUsbDeviceService() {
    auto ctx = std::make_shared<Context>();
    if (!ctx->Init()) return nullptr;
    return std::make_unique<UsbDeviceService>(std::move(ctx));
}

}  // namespace lumikit::transport::usb
