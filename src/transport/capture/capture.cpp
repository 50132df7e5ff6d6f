/*
 * Records the USB traffic of a device service to a pcap file by wrapping the service and the
 * devices it creates. WrapForCapture adds the outer layer; CreateDevice there opens the file on
 * first use and returns a CapturingDevice, which writes one record before and one after each bulk
 * transfer it passes on. These share a single Recorder, which owns the file and hands out the ids
 * that pair the two records. Ready must succeed before a device is wrapped, because Write drops
 * records while no file is open.
 */
#include "transport/capture/capture.h"

#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "transport/capture/capture_state.h"
#include "transport/capture/usbmon.h"
#include "transport/usb/device_table.h"

namespace lumikit::transport::capture {

namespace {

// A read asks for at most 65,535 bytes and a write batch is smaller still.
constexpr int kSnapLength = 65536 + static_cast<int>(kHeaderSizeMmapped);
constexpr int32_t kStatusFailed = -5;  // -EIO: the seam says only that it failed

// The one recording of the process: one file for the whole run, however often the
// scanner is opened and closed.
class Recorder {
public:
    static Recorder& Instance() {
        // Never deleted, so the dump file is never closed either; the flush after each record is
        // what gets the data out.
        static Recorder* recorder = new Recorder();  // transfers may run during exit
        return *recorder;
    }

    // Opens FILE (and writes FILE.state) on first use; false when it cannot be written.
    bool Ready(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first outcome is final: later calls ignore their path, and a failure is neither
        // retried nor reported again.
        if (m_dumper || m_failed) return m_dumper != nullptr;
        m_dead = pcap_open_dead_with_tstamp_precision(kLinkUsbLinuxMmapped, kSnapLength,
                                                      PCAP_TSTAMP_PRECISION_MICRO);
        if (m_dead) m_dumper = pcap_dump_open(m_dead, path.c_str());
        if (!m_dumper) {
            std::fprintf(stderr, "lumikit: cannot write the USB capture %s: %s; going on without it\n",
                         path.c_str(), m_dead ? pcap_geterr(m_dead) : "out of memory");
            m_failed = true;
            return false;
        }
        // Runs with m_mutex held, so nothing called from here may enter the Recorder again. It
        // comes before the first record, and a failure to write the state does not stop the
        // capture.
        WriteState(StateFileName(path));
        return true;
    }

    uint64_t NextId() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return ++m_lastId;
    }

    // The device descriptor goes in once per device, as a GET_DESCRIPTOR exchange, so
    // that a replay can tell the scanner from other devices by its ids.
    void Announce(const UsbIdentity& id) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The lock ends with this block because NextId and Write take the same non-recursive
            // mutex. The key is bus and address, so reopening a device adds nothing, while a
            // device at a new address is announced again.
            if (!m_announced.insert({id.bus, id.address}).second) return;
        }
        UsbmonHeader h = Base(id, 0x80, kXferControl);
        static constexpr uint8_t kGetDeviceDescriptor[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
        h.id = NextId();
        h.flagSetup = 0;
        std::copy(std::begin(kGetDeviceDescriptor), std::end(kGetDeviceDescriptor), h.setup);
        h.status = kStatusInProgress;
        h.length = 18;
        h.flagData = '<';
        Write(h, nullptr, 0);
        // Put together here, not read from the device; only the two ids vary. Each goes in low
        // byte first: 0x1234 is stored as 0x34, 0x12.
        const uint8_t descriptor[18] = {18,
                                        1,
                                        0x10,
                                        0x01,  // USB 1.1
                                        0xff,
                                        0,
                                        0,
                                        64,
                                        static_cast<uint8_t>(id.vendorId),
                                        static_cast<uint8_t>(id.vendorId >> 8),
                                        static_cast<uint8_t>(id.productId),
                                        static_cast<uint8_t>(id.productId >> 8),
                                        0,
                                        1,
                                        1,
                                        2,
                                        0,
                                        1};
        // The completion reuses the submission's header, so it keeps the same id and the length of
        // 18.
        h.type = 'C';
        h.flagSetup = '-';
        std::fill(std::begin(h.setup), std::end(h.setup), 0);
        h.status = 0;
        h.flagData = 0;
        Write(h, descriptor, sizeof descriptor);
    }

    static UsbmonHeader Base(const UsbIdentity& id, uint8_t endpoint, uint8_t xferType) {
        UsbmonHeader h;
        h.xferType = xferType;
        h.endpoint = endpoint;
        h.device = id.address;
        h.bus = id.bus;
        return h;
    }

    // Takes the header by value, so the time and captured size set here do not reach the caller's
    // copy, which is reused for the completion. The length field is the caller's and may differ
    // from the captured size: a read submission for 512 bytes has length 512 and captured 0.
    void Write(UsbmonHeader h, const uint8_t* data, uint32_t size) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        h.seconds = micros / 1000000;
        h.micros = static_cast<int32_t>(micros % 1000000);
        h.captured = size;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_dumper) return;
        // One buffer serves all records under the lock; resizing keeps its capacity, so it
        // allocates only when a record is larger than those before.
        m_record.resize(kHeaderSizeMmapped + size);
        EncodeHeader(h, kLinkUsbLinuxMmapped, m_record.data());
        if (size) std::copy(data, data + size, m_record.data() + kHeaderSizeMmapped);
        pcap_pkthdr ph{};
        ph.ts.tv_sec = static_cast<time_t>(h.seconds);
        ph.ts.tv_usec = h.micros;
        ph.caplen = ph.len = static_cast<bpf_u_int32>(m_record.size());
        pcap_dump(reinterpret_cast<u_char*>(m_dumper), &ph, m_record.data());
        // A program that dies keeps what it recorded up to then.
        pcap_dump_flush(m_dumper);
    }

private:
    Recorder() = default;

    static void WriteState(const std::string& path) {
        const std::string text = FormatCaptureState(CollectCaptureState());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing before the test brings out delayed write errors, and a failed open leaves the
        // stream failed too, so one check covers both.
        if (!out.flush())
            std::fprintf(stderr, "lumikit: cannot write %s: a replay will not know the starting state\n",
                         path.c_str());
    }

    std::mutex m_mutex;
    pcap_t* m_dead = nullptr;
    pcap_dumper_t* m_dumper = nullptr;
    bool m_failed = false;
    uint64_t m_lastId = 0;
    std::set<std::pair<uint16_t, uint8_t>> m_announced;
    std::vector<uint8_t> m_record;
};

class CapturingDevice final : public Device {
public:
    CapturingDevice(std::unique_ptr<Device> inner, UsbIdentity id) : m_inner(std::move(inner)), m_id(id) {
        // Announcing in the constructor puts the descriptor exchange ahead of this device's first
        // bulk record.
        Recorder::Instance().Announce(m_id);
    }

    bool Lock(uint32_t timeoutMs) override { return m_inner->Lock(timeoutMs); }
    void Unlock() override { m_inner->Unlock(); }
    bool Reset() override { return m_inner->Reset(); }
    std::optional<UsbIdentity> Identity() const override { return m_id; }
    DeviceError LastError() const override { return m_inner->LastError(); }

    bool RawWrite(const uint8_t* data, uint32_t length) override {
        Recorder& r = Recorder::Instance();
        UsbmonHeader h = Recorder::Base(m_id, m_id.endpointOut, kXferBulk);
        h.id = r.NextId();
        h.status = kStatusInProgress;
        h.length = length;
        // Written before the transfer, with the outgoing bytes, so the attempt is on file even if
        // the call never returns.
        r.Write(h, data, length);
        const bool ok = m_inner->RawWrite(data, length);
        h.type = 'C';
        h.status = ok ? 0 : kStatusFailed;
        // The inner call returns no byte count: a 512-byte write completes with length 512 or, on
        // failure, 0.
        h.length = ok ? length : 0;
        h.flagData = '>';
        r.Write(h, nullptr, 0);
        return ok;
    }

    bool RawRead(uint8_t* buffer, uint32_t length, uint32_t& received) override {
        Recorder& r = Recorder::Instance();
        UsbmonHeader h = Recorder::Base(m_id, m_id.endpointIn, kXferBulk);
        h.id = r.NextId();
        h.status = kStatusInProgress;
        h.length = length;
        h.flagData = '<';
        r.Write(h, nullptr, 0);
        const bool ok = m_inner->RawRead(buffer, length, received);
        h.type = 'C';
        h.status = ok ? 0 : kStatusFailed;
        h.length = received;
        h.flagData = 0;
        // Copies no more than the buffer holds: with length 512 and received 600, 512 bytes are
        // stored while the header still says 600.
        r.Write(h, buffer, received <= length ? received : length);
        return ok;
    }

private:
    std::unique_ptr<Device> m_inner;
    UsbIdentity m_id;
};

class CapturingService final : public DeviceService {
public:
    CapturingService(std::unique_ptr<DeviceService> inner, std::string path)
        : m_inner(std::move(inner)), m_path(std::move(path)) {}

    bool ListDevices(std::vector<DeviceInfo>& devices) override {
        // The caller's vector may already hold entries; only those appended by this call are
        // remembered, even when the listing reports failure.
        const size_t first = devices.size();
        const bool ok = m_inner->ListDevices(devices);
        for (size_t i = first; i < devices.size(); ++i) m_listed[devices[i].internalName] = devices[i];
        return ok;
    }

    DeviceError LastError() const override { return m_inner->LastError(); }

    std::unique_ptr<Device> CreateDevice(const std::string& internalName) override {
        std::unique_ptr<Device> device = m_inner->CreateDevice(internalName);
        // The order matters: a device that could not be created opens no capture file. If the file
        // cannot be opened, the caller gets the plain device.
        if (!device || !Recorder::Instance().Ready(m_path)) return device;
        const UsbIdentity id = device->Identity().value_or(IdentityFromListing(internalName));
        return std::make_unique<CapturingDevice>(std::move(device), id);
    }

private:
    // A device that is on no bus gets the ids the device table gives its strings.
    UsbIdentity IdentityFromListing(const std::string& internalName) const {
        UsbIdentity id;
        id.bus = kUnboundBus;
        id.address = kUnboundAddress;
        const auto it = m_listed.find(internalName);
        // Only names seen by an earlier ListDevices are known here; for others the vendor and
        // product ids stay as UsbIdentity initialises them.
        if (it == m_listed.end()) return id;
        for (const auto& entry : usb::LoadDeviceTable()) {
            // Both strings must match exactly, and the first matching entry wins.
            if (entry.vendor == it->second.vendor && entry.description == it->second.description) {
                id.vendorId = entry.vendorId;
                id.productId = entry.productId;
                break;
            }
        }
        return id;
    }

    std::unique_ptr<DeviceService> m_inner;
    std::string m_path;
    std::map<std::string, DeviceInfo> m_listed;
};

}  // namespace

// With the variable unset or empty the service comes back unwrapped. No file is opened here; that
// waits for the first device created.
std::unique_ptr<DeviceService> WrapForCapture(std::unique_ptr<DeviceService> service) {
    const char* path = std::getenv(kCaptureVariable);
    if (!service || path == nullptr || *path == '\0') return service;
    return std::make_unique<CapturingService>(std::move(service), path);
}

}  // namespace lumikit::transport::capture
