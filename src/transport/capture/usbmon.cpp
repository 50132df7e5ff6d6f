/*
 * Converts usbmon record headers between UsbmonHeader and their bytes. Both directions use the
 * same fixed offsets: the first 48 bytes are common to the two link types, and only the longer
 * header carries the four fields behind them. A change to an offset or field type in one function
 * has to be made in the other too.
 */
#include "transport/capture/usbmon.h"

#include <cstring>

namespace lumikit::transport::capture {

namespace {

// The width written is that of T, so the type of the header field passed in decides the layout.
template <typename T>
void Put(uint8_t* out, size_t offset, T value) {
    std::memcpy(out + offset, &value, sizeof value);
}

template <typename T>
T Get(const uint8_t* in, size_t offset) {
    T value;
    std::memcpy(&value, in + offset, sizeof value);
    return value;
}

}  // namespace

void EncodeHeader(const UsbmonHeader& h, int linkType, uint8_t* out) {
    Put(out, 0, h.id);
    out[8] = static_cast<uint8_t>(h.type);
    out[9] = h.xferType;
    out[10] = h.endpoint;
    out[11] = h.device;
    Put(out, 12, h.bus);
    out[14] = static_cast<uint8_t>(h.flagSetup);
    out[15] = static_cast<uint8_t>(h.flagData);
    Put(out, 16, h.seconds);
    Put(out, 24, h.micros);
    Put(out, 28, h.status);
    Put(out, 32, h.length);
    Put(out, 36, h.captured);
    std::memcpy(out + 40, h.setup, sizeof h.setup);
    if (linkType == kLinkUsbLinux) return;
    Put(out, 48, h.interval);
    Put(out, 52, h.startFrame);
    Put(out, 56, h.xferFlags);
    Put(out, 60, h.ndesc);
}

// A record that is too short leaves both `h` and `dataOffset` untouched. For link type 189 the
// last four fields keep what `h` held before.
bool DecodeHeader(const uint8_t* in, size_t size, int linkType, UsbmonHeader& h, size_t& dataOffset) {
    const size_t headerSize = HeaderSize(linkType);
    if (size < headerSize) return false;
    h.id = Get<uint64_t>(in, 0);
    h.type = static_cast<char>(in[8]);
    h.xferType = in[9];
    h.endpoint = in[10];
    h.device = in[11];
    h.bus = Get<uint16_t>(in, 12);
    h.flagSetup = static_cast<char>(in[14]);
    h.flagData = static_cast<char>(in[15]);
    h.seconds = Get<int64_t>(in, 16);
    h.micros = Get<int32_t>(in, 24);
    h.status = Get<int32_t>(in, 28);
    h.length = Get<uint32_t>(in, 32);
    h.captured = Get<uint32_t>(in, 36);
    std::memcpy(h.setup, in + 40, sizeof h.setup);
    dataOffset = headerSize;
    if (linkType != kLinkUsbLinux) {
        h.interval = Get<int32_t>(in, 48);
        h.startFrame = Get<int32_t>(in, 52);
        h.xferFlags = Get<uint32_t>(in, 56);
        h.ndesc = Get<uint32_t>(in, 60);
        // Isochronous descriptors lie between the header and the data.
        if (h.xferType == kXferIsochronous) {
            // The product is taken in 64 bits because a large ndesc times 16 overflows 32. With
            // ndesc 2 the data begins at 64 + 32 = 96; in a record of 80 bytes the offset stops at
            // 80, leaving no data.
            const uint64_t skip = uint64_t{h.ndesc} * kIsoDescriptorSize;
            dataOffset = skip > size - headerSize ? size : headerSize + static_cast<size_t>(skip);
        }
    }
    return true;
}

}  // namespace lumikit::transport::capture
