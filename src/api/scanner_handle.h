// One scanner driven through the scanner interface: its own instance of every layer's
// state, the machine-wide lock on the scanner, its options, the scan in progress and
// the message of its last failure.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/options.h"
#include "lumikit/scanner.h"
#include "platform/instance.h"
#include "platform/named_lock.h"
#include "transport/device.h"

namespace lumikit::api {

class ScannerHandle {
public:
    // Opens and connects the scanner `name` (empty: the first accepted one found).
    static lk_status Open(const std::string& name, std::unique_ptr<ScannerHandle>& out, std::string& error);
    ~ScannerHandle();
    ScannerHandle(const ScannerHandle&) = delete;
    ScannerHandle& operator=(const ScannerHandle&) = delete;

    ScanOptions& Options() { return *m_options; }
    lk_status Parameters(lk_parameters& out);
    lk_status Start(lk_progress_fn progress, void* user);
    lk_status Read(unsigned char* buf, size_t maxLines, size_t& lines);
    // Only sets the flag: safe from any thread and from a signal handler.
    void Cancel() { m_cancel.store(true, std::memory_order_relaxed); }

    lk_status Fail(lk_status status, std::string message);
    void Succeed() { m_error.clear(); }
    const std::string& LastError() const { return m_error; }
    const std::string& Name() const { return m_name; }
    // Text kept for the caller until the next call on the handle, in one of four slots.
    const char* Keep(size_t slot, std::string text);

private:
    ScannerHandle() = default;
    lk_status Connect(const std::string& name);
    lk_status ConnectFailure();
    lk_status ScanFailure(const char* what);
    lk_status Record(ScanStruct& record);
    void EndScan();

    std::string m_name;
    std::unique_ptr<transport::DeviceService> m_service;
    std::unique_ptr<platform::NamedLock> m_lock;
    std::unique_ptr<transport::Device> m_device;
    std::unique_ptr<platform::Instance> m_instance;
    std::unique_ptr<ScanOptions> m_options;

    static_assert(std::atomic<bool>::is_always_lock_free, "lk_cancel must be safe in a signal handler");
    std::atomic<bool> m_cancel{false};
    bool m_scanning = false;
    long m_height = 0, m_delivered = 0;
    long m_lineBytes = 0;                // the service's line, padded to 32-bit words
    std::vector<unsigned char> m_stage;  // a block of padded lines, kept from read to read
    lk_parameters m_params{};
    lk_progress_fn m_progress = nullptr;
    void* m_user = nullptr;
    std::string m_error;
    std::string m_kept[4];
};

}  // namespace lumikit::api
