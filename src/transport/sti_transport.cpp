#include "transport/sti_transport.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lumikit/transport.h"
#include "platform/instance.h"
#include "platform/named_lock.h"
#include "transport/device_service.h"

namespace lumikit::transport {

namespace {

struct AcceptedPair {
    std::string_view vendor;
    std::string_view description;
};

// In the order they are tried.
constexpr AcceptedPair kAcceptedPairs[] = {
    {"National Semiconductor", "LM9831 USB Scanner"},
    {"Ostrel Corporation", "Slim USB scanner"},
    {"Korvane", "KV Pictaro M470C"},
    {"Korvane", "Korvane Pictaro M470C"},
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

void PutHeader(uint8_t* out, uint8_t op, int reg, uint32_t done, bool increment, uint32_t count) {
    out[0] = op;
    out[1] = static_cast<uint8_t>(increment ? static_cast<uint32_t>(reg) + done : static_cast<uint32_t>(reg));
    out[2] = static_cast<uint8_t>(count >> 8);
    out[3] = static_cast<uint8_t>(count);
}

bool TryLock(Device* device) {
    try {
        return device->Lock(kLockTimeoutMs);
    } catch (...) {
        return false;
    }
}

void SafeUnlock(Device* device) {
    try {
        device->Unlock();
    } catch (...) {
    }
}

CStiTransport g_transport;

}  // namespace

bool IsAcceptedScanner(std::string_view vendor, std::string_view description) {
    for (const auto& pair : kAcceptedPairs)
        if (EqualsIgnoreCase(vendor, pair.vendor) && EqualsIgnoreCase(description, pair.description))
            return true;
    return false;
}

std::string ScannerLockName(const std::string& internalName) { return "lumikit-scanner-" + internalName; }

CStiTransport& TheTransport() { return platform::InstanceLocal(g_transport); }

CStiTransport::~CStiTransport() { Close(); }

void CStiTransport::ReleaseDevice() {
    if (m_bOwnDevice) delete m_pDevice;
    m_pDevice = nullptr;
    m_bOwnDevice = 0;
    m_pScannerLock.reset();
}

int CStiTransport::Open() {
    if (!m_pSti) {
        m_pSti = CreateDeviceService();
        if (!m_pSti) return 0;
        m_bOwnService = 1;
    }
    if (m_pDevice) return 1;

    std::vector<DeviceInfo> devices;
    if (!m_pSti->ListDevices(devices)) return 0;
    for (const auto& info : devices) {
        if (!IsAcceptedScanner(info.vendor, info.description)) continue;
        // A matching device that cannot be opened (busy, vanished, no permission) does
        // not end the search: a second scanner further down may well open. One that
        // another program or handle drives is busy too.
        auto lock = std::make_unique<platform::NamedLock>(ScannerLockName(info.internalName));
        if (!lock->Lock(0)) continue;
        std::unique_ptr<Device> device = m_pSti->CreateDevice(info.internalName);
        if (device) {
            m_pDevice = device.release();
            m_bOwnDevice = 1;
            m_pScannerLock = std::move(lock);
            break;
        }
    }
    if (!m_pDevice) {
        Close();
        return 0;
    }
    return 1;
}

int CStiTransport::Close() {
    if (m_bOwnDevice) ReleaseDevice();
    if (m_bOwnService) {
        m_pSti.reset();
        m_bOwnService = 0;
    }
    return 1;
}

int CStiTransport::SetSTIHandle(Device* device) {
    if (device == m_pDevice) return 1;
    // An owned device being replaced would otherwise be lost with its interface still
    // claimed; and the owns-device flag must never cover the caller's device.
    ReleaseDevice();
    m_pDevice = device;
    m_bOwnDevice = 0;
    return 1;
}

int CStiTransport::ClearSTIHandle() {
    // Nobody but the transport holds a device it opened itself, so forgetting it
    // without releasing it would leak it with its interface claimed, and no later
    // open could have the scanner.
    ReleaseDevice();
    return 1;
}

int CStiTransport::Reset() {
    Device* device = m_pDevice;
    if (!device) return 0;
    if (!TryLock(device)) return 0;
    bool ok = false;
    try {
        ok = device->Reset();
    } catch (...) {
        ok = false;
    }
    SafeUnlock(device);
    return ok ? 1 : 0;
}

int CStiTransport::BulkIn(int reg, uint8_t* buffer, uint32_t length, int increment) {
    Device* device = m_pDevice;
    if (!device) return 0;
    if (buffer == nullptr && length != 0) return 0;
    if (!TryLock(device)) return RefusedLock();

    const bool inc = (increment & 0xFF) != 0;
    uint32_t done = 0;
    uint32_t lastReceived = 0;
    bool failed = false;
    try {
        while (done < length) {
            const uint32_t chunk = std::min(length - done, kReadChunk);
            uint8_t header[4];
            PutHeader(header, inc ? kOpReadIncrement : kOpReadSame, reg, done, inc, chunk);
            if (!device->RawWrite(header, sizeof header)) {
                failed = true;
                break;
            }
            uint32_t received = 0;
            if (!device->RawRead(buffer + done, chunk, received)) {
                failed = true;
                break;
            }
            // A device never gets to claim more than it was asked for: the count moves
            // the write position in the caller's buffer.
            received = std::min(received, chunk);
            lastReceived = received;
            if (received == 0) break;
            done += received;
        }
    } catch (...) {
        failed = true;
    }
    SafeUnlock(device);
    if (failed) Reset();
    if (failed || lastReceived == 0) ++m_tally.failed;
    return (!failed && lastReceived > 0) ? 1 : 0;
}

int CStiTransport::BulkOut(int reg, const uint8_t* data, uint32_t length, int increment) {
    Device* device = m_pDevice;
    if (!device) return 0;
    if (data == nullptr && length != 0) return 0;
    if (!TryLock(device)) return RefusedLock();

    const bool inc = (increment & 0xFF) != 0;
    // One fixed block on the stack: no allocation per call, and no state in the
    // object that two threads writing at once could share.
    uint8_t batch[kBatchBufferSize];
    uint32_t done = 0;
    bool failed = false;
    try {
        while (done < length && !failed) {
            size_t fill = 0;
            while (done < length && fill < kBatchAppendLimit) {
                const uint32_t chunk = std::min(length - done, kWritePacketData);
                PutHeader(batch + fill, inc ? kOpWriteIncrement : kOpWriteSame, reg, done, inc, chunk);
                std::memcpy(batch + fill + 4, data + done, chunk);
                fill += 4 + chunk;
                done += chunk;
            }
            if (!device->RawWrite(batch, static_cast<uint32_t>(fill))) failed = true;
        }
    } catch (...) {
        failed = true;
    }
    SafeUnlock(device);
    if (failed) {
        Reset();
        ++m_tally.failed;
    }
    return failed ? 0 : 1;
}

}  // namespace lumikit::transport

using lumikit::transport::TheTransport;

namespace {

// No exception may cross the exported interface.
template <typename F>
auto Guarded(F&& body, decltype(body()) onFailure) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return onFailure;
    }
}

}  // namespace

extern "C" {

LUMIKIT_API int SC_Open(void) {
    return Guarded([] { return TheTransport().Open(); }, 0);
}

LUMIKIT_API int SC_Close(void) {
    return Guarded([] { return TheTransport().Close(); }, 1);
}

LUMIKIT_API int SC_RegIn(int nReg, unsigned char* pValue) {
    return Guarded([&] { return TheTransport().BulkIn(nReg, pValue, 1, 0); }, 0);
}

LUMIKIT_API int SC_BulkIn(int nReg, unsigned char* pBuf, unsigned int nLen, int bInc) {
    return Guarded([&] { return TheTransport().BulkIn(nReg, pBuf, nLen, bInc); }, 0);
}

LUMIKIT_API int SC_BulkOut(int nReg, const unsigned char* pBuf, unsigned int nLen, int bInc) {
    return Guarded([&] { return TheTransport().BulkOut(nReg, pBuf, nLen, bInc); }, 0);
}

LUMIKIT_API int SC_Reset(void) {
    return Guarded([] { return TheTransport().Reset(); }, 0);
}

LUMIKIT_API int SC_SetSTIHandle(IStiDevice* pDevice) {
    return Guarded([&] { return TheTransport().SetSTIHandle(pDevice); }, 1);
}

LUMIKIT_API int SC_ClearSTIHandle(void) {
    return Guarded([] { return TheTransport().ClearSTIHandle(); }, 1);
}

LUMIKIT_API unsigned int SC_CmdRead(int nReg, unsigned char* pBuf, unsigned int nLen) {
    return SC_BulkIn(nReg, pBuf, nLen, 0) ? nLen : 0;
}

LUMIKIT_API unsigned int SC_CmdWrite(int nReg, const unsigned char* pBuf, unsigned int nLen) {
    return SC_BulkOut(nReg, pBuf, nLen, 0) ? nLen : 0;
}

LUMIKIT_API unsigned char SC_CmdRead1(int nReg) {
    // Callers cannot tell a failure from a value here; the register number is what a
    // failed read leaves in the byte.
    unsigned char value = static_cast<unsigned char>(nReg);
    if (!SC_BulkIn(nReg, &value, 1, 0)) return static_cast<unsigned char>(nReg);
    return value;
}

LUMIKIT_API int SC_RegOut(int nReg, unsigned char nValue) { return SC_BulkOut(nReg, &nValue, 1, 0); }
LUMIKIT_API int SC_CmdWrite1(int nReg, unsigned char nValue) __attribute__((alias("SC_RegOut")));

LUMIKIT_API void SC_Beep(int, int) {}
LUMIKIT_API void SC_SetBase(int nArg1, int nArg2) __attribute__((alias("SC_Beep")));
LUMIKIT_API void SC_SetMode(int nArg1, int nArg2) __attribute__((alias("SC_Beep")));

LUMIKIT_API unsigned short SC_CmdRead2(void) { return 0; }
LUMIKIT_API unsigned char SC_Cmd2Read(void) { return 0; }
LUMIKIT_API int SC_Cmd2Write(void) { return 0; }

}  // extern "C"
