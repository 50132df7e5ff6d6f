#include "backends/replay_recording.h"

#include <pcap/pcap.h>

#include <map>
#include <memory>

#include "transport/capture/usbmon.h"
#include "transport/usb/device_table.h"

namespace lumikit::backends {

namespace {

using transport::capture::DecodeHeader;
using transport::capture::UsbmonHeader;
namespace cap = transport::capture;

using DeviceKey = std::pair<uint16_t, uint8_t>;

struct SeenDevice {
    std::vector<RecordedTransfer> transfers;
    std::map<uint64_t, size_t> pending;  // URB id -> its transfer, until it completes
    bool idsKnown = false;
    uint16_t vendorId = 0, productId = 0;
    uint8_t endpointIn = 0x81, endpointOut = 0x02;
};

struct Reader {
    std::map<DeviceKey, SeenDevice> devices;
    std::map<std::pair<DeviceKey, uint64_t>, UsbmonHeader> controlSubmits;

    void Control(SeenDevice& d, DeviceKey key, const UsbmonHeader& h, const uint8_t* data) {
        if (h.type == 'S') {
            controlSubmits[{key, h.id}] = h;
            return;
        }
        auto it = controlSubmits.find({key, h.id});
        if (it == controlSubmits.end()) return;
        const uint8_t* s = it->second.setup;
        // A standard GET_DESCRIPTOR of the device descriptor: its ids name the device.
        if (h.type == 'C' && h.status == 0 && s[0] == 0x80 && s[1] == 0x06 && s[3] == 0x01 &&
            h.captured >= 12 && data[1] == 0x01) {
            d.idsKnown = true;
            d.vendorId = static_cast<uint16_t>(data[8] | data[9] << 8);
            d.productId = static_cast<uint16_t>(data[10] | data[11] << 8);
        }
        controlSubmits.erase(it);
    }

    static void Bulk(SeenDevice& d, const UsbmonHeader& h, const uint8_t* data, uint32_t frame) {
        const bool in = (h.endpoint & cap::kEndpointIn) != 0;
        if (h.type == 'S') {
            RecordedTransfer t;
            t.frame = frame;
            t.in = in;
            t.length = h.length;
            if (!in) t.data.assign(data, data + h.captured);
            d.pending[h.id] = d.transfers.size();
            d.transfers.push_back(std::move(t));
            (in ? d.endpointIn : d.endpointOut) = h.endpoint;
            return;
        }
        auto it = d.pending.find(h.id);
        if (it == d.pending.end()) return;  // submitted before the capture began
        RecordedTransfer& t = d.transfers[it->second];
        d.pending.erase(it);
        t.completed = true;
        t.status = h.status;
        if (h.type == 'E' && t.status == 0) t.status = -1;
        if (in) t.data.assign(data, data + h.captured);
    }

    void Record(const uint8_t* bytes, size_t size, int linkType, uint32_t frame) {
        UsbmonHeader h;
        size_t offset = 0;
        if (!DecodeHeader(bytes, size, linkType, h, offset)) return;
        // The data actually present, whatever the header claims.
        if (h.captured > size - offset) h.captured = static_cast<uint32_t>(size - offset);
        const DeviceKey key{h.bus, h.device};
        SeenDevice& d = devices[key];
        if (h.xferType == cap::kXferControl)
            Control(d, key, h, bytes + offset);
        else if (h.xferType == cap::kXferBulk)
            Bulk(d, h, bytes + offset, frame);
    }
};

std::string Describe(DeviceKey key, const SeenDevice& d) {
    char ids[16] = "?";
    if (d.idsKnown) std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendorId, d.productId);
    return std::to_string(key.first) + "." + std::to_string(key.second) + " (" + ids + ", " +
           std::to_string(d.transfers.size()) + " bulk transfers)";
}

// Why no device of the recording could be chosen.
std::string ChoiceError(const Reader& r, const std::optional<DeviceChoice>& choice) {
    std::string list;
    for (const auto& [key, d] : r.devices)
        if (!d.transfers.empty()) list += (list.empty() ? "" : ", ") + Describe(key, d);
    if (list.empty()) return "it holds no bulk transfers of any device";
    if (choice)
        return "it holds no device " + std::to_string(choice->bus) + "." + std::to_string(choice->address) +
               "; it holds " + list;
    return "it holds several devices (" + list + "); choose one with replay:FILE@BUS.ADDRESS";
}

// Without a choice: the one device of the recording the device table knows, or else its
// one device with bulk transfers.
bool ChooseAlone(const Reader& r, DeviceKey& chosen) {
    std::vector<DeviceKey> bulk, known;
    const auto table = transport::usb::LoadDeviceTable();
    for (const auto& [key, d] : r.devices) {
        if (d.transfers.empty()) continue;
        bulk.push_back(key);
        if (d.idsKnown && transport::usb::FindDeviceEntry(table, d.vendorId, d.productId))
            known.push_back(key);
    }
    if (known.size() == 1) chosen = known[0];
    if (known.empty() && bulk.size() == 1) chosen = bulk[0];
    return known.size() == 1 || (known.empty() && bulk.size() == 1);
}

bool Choose(const Reader& r, const std::optional<DeviceChoice>& choice, DeviceKey& chosen,
            std::string& error) {
    if (choice) {
        const auto it = r.devices.find(DeviceKey{choice->bus, choice->address});
        if (it != r.devices.end() && !it->second.transfers.empty()) {
            chosen = it->first;
            return true;
        }
    } else if (ChooseAlone(r, chosen)) {
        return true;
    }
    error = ChoiceError(r, choice);
    return false;
}

// The protocol sends a read header before every read, so two reads in a row are one
// transfer that the host split into several URBs (libusb does on older kernels): they
// are put together again, as the engine asked for them.
std::vector<RecordedTransfer> JoinSplitReads(std::vector<RecordedTransfer> in) {
    std::vector<RecordedTransfer> out;
    for (auto& t : in) {
        if (t.in && !out.empty() && out.back().in && out.back().completed && out.back().status == 0) {
            RecordedTransfer& first = out.back();
            first.length += t.length;
            first.data.insert(first.data.end(), t.data.begin(), t.data.end());
            first.completed = t.completed;
            first.status = t.status;
            continue;
        }
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

std::optional<DeviceChoice> ParseDeviceChoice(const std::string& text) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= text.size()) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != dot && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    const unsigned long bus = std::stoul(text.substr(0, dot));
    const unsigned long address = std::stoul(text.substr(dot + 1));
    if (bus > 0xffff || address > 0xff) return std::nullopt;
    return DeviceChoice{static_cast<uint16_t>(bus), static_cast<uint8_t>(address)};
}

bool ReadRecording(const std::string& path, const std::optional<DeviceChoice>& choice, Recording& recording,
                   std::string& error) {
    char pcapError[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> p(pcap_open_offline(path.c_str(), pcapError), pcap_close);
    if (!p) {
        error = pcapError;
        return false;
    }
    const int linkType = pcap_datalink(p.get());
    if (linkType != cap::kLinkUsbLinux && linkType != cap::kLinkUsbLinuxMmapped) {
        error = "it is a capture of link type " + std::to_string(linkType) +
                ", not of a USB bus on Linux (usbmon, link type 220 or 189)";
        return false;
    }
    Reader reader;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    uint32_t frame = 0;
    int rc = 0;
    while ((rc = pcap_next_ex(p.get(), &header, &bytes)) == 1)
        reader.Record(bytes, header->caplen, linkType, ++frame);
    if (rc == PCAP_ERROR) {
        error =
            std::string("it is damaged after record ") + std::to_string(frame) + ": " + pcap_geterr(p.get());
        return false;
    }
    DeviceKey key;
    if (!Choose(reader, choice, key, error)) return false;
    SeenDevice& d = reader.devices[key];
    recording.transfers = JoinSplitReads(std::move(d.transfers));
    recording.idsKnown = d.idsKnown;
    recording.device.bus = key.first;
    recording.device.address = key.second;
    recording.device.vendorId = d.vendorId;
    recording.device.productId = d.productId;
    recording.device.endpointIn = d.endpointIn;
    recording.device.endpointOut = d.endpointOut;
    return true;
}

}  // namespace lumikit::backends
