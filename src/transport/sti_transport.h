// The one transport object of the process: the device service, the open scanner and
// who owns them, and the LM9831 register protocol spoken over the scanner's raw pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transport/device.h"

namespace lumikit::platform {
class NamedLock;
}

namespace lumikit::transport {

// Operation codes of the 4-byte command header.
inline constexpr uint8_t kOpWriteSame = 0x00;  // every byte to the same register
inline constexpr uint8_t kOpReadSame = 0x01;
inline constexpr uint8_t kOpWriteIncrement = 0x02;  // register advances per byte
inline constexpr uint8_t kOpReadIncrement = 0x03;

inline constexpr uint32_t kLockTimeoutMs = 2000;
inline constexpr uint32_t kWritePacketData = 60;  // data bytes behind one write header
inline constexpr uint32_t kReadChunk = 65535;     // bytes asked for by one read header
inline constexpr size_t kBatchBufferSize = 65536;
// A packet is appended only while the batch holds fewer bytes than this, so a batch
// never exceeds 65,534 bytes (65,470 + 4 + 60).
inline constexpr size_t kBatchAppendLimit = 65471;

// True for the vendor/description pairs the driver accepts, compared without regard
// to letter case.
bool IsAcceptedScanner(std::string_view vendor, std::string_view description);

// The machine-wide lock that one scanner, named by its internal name (its bus path,
// "usb:1-4.2"), is held under while a program drives it: the default transport and
// every handle of the scanner interface take it, so two never drive one scanner.
std::string ScannerLockName(const std::string& internalName);

class CStiTransport {
public:
    CStiTransport() = default;
    CStiTransport(const CStiTransport&) = delete;
    CStiTransport& operator=(const CStiTransport&) = delete;
    // Releases what the transport owns, as Close does.
    ~CStiTransport();

    int Open();
    int Close();
    int BulkIn(int reg, uint8_t* buffer, uint32_t length, int increment);
    int BulkOut(int reg, const uint8_t* data, uint32_t length, int increment);
    int Reset();
    int SetSTIHandle(Device* device);
    int ClearSTIHandle();

    // Transfers that failed since the process started, and those of them that failed
    // because the device lock could not be had: the engine tells its callers by these
    // whether a step failed at the scanner or at the transport.
    struct Tally {
        uint32_t failed = 0, lockRefused = 0;
    };
    const Tally& Transfers() const { return m_tally; }

    Device* CurrentDevice() const { return m_pDevice; }
    bool OwnsDevice() const { return m_bOwnDevice != 0; }
    bool HasService() const { return m_pSti != nullptr; }

private:
    void ReleaseDevice();
    int RefusedLock() {
        ++m_tally.failed;
        ++m_tally.lockRefused;
        return 0;
    }

    std::unique_ptr<DeviceService> m_pSti;  // set while m_bOwnService is 1
    int32_t m_bOwnDevice = 0;
    int32_t m_bOwnService = 0;
    Device* m_pDevice = nullptr;  // owned (deleted on release) only while m_bOwnDevice is 1
    std::unique_ptr<platform::NamedLock> m_pScannerLock;  // held while the owned device is open
    Tally m_tally;
};

// The process-wide transport behind the SC_ functions.
CStiTransport& TheTransport();

}  // namespace lumikit::transport
