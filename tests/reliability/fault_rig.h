// A scanner with a bus recorder, for the fault tests: every raw transfer the driver
// makes is noted (direction, register, command value) beside the virtual scanner's own
// transfer count, so a fault can be aimed at "the n-th transfer of the scan set-up" or
// "the write that starts the approach move" without counting by hand. Each run starts
// from the same state (shipped settings, a freshly plugged machine with the same seed,
// the same clock phase), so a run without a fault gives the same bytes every time and
// is the reference a faulty run is judged against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/device_fixture.h"
#include "hwapi/device_manager.h"
#include "lumikit/hwapi.h"
#include "lumikit/service.h"
#include "service/service_state.h"
#include "transport/device_service.h"
#include "virtual/virtual_service.h"

namespace lumikit::testing {

// One raw transfer as the driver made it.
struct BusEvent {
    bool out = false;  // raw write (else raw read)
    uint8_t op = 0;    // command code of the first packet (reads: of the request)
    uint8_t reg = 0;   // its register
    int value = -1;    // writes of one byte to the command register: the command
    bool operator==(const BusEvent&) const = default;
};

inline std::vector<BusEvent>& BusLog() {
    static std::vector<BusEvent> log;
    return log;
}

// A pause of the host before the n-th transfer (1-based; 0 none): the same run with only
// its timing changed, to tell what a fault changed from what its time changed.
struct HostPause {
    size_t transfer = 0;
    uint64_t micros = 0;
};
inline HostPause& PauseBefore() {
    static HostPause pause;
    return pause;
}

class RecordingDevice final : public transport::Device {
    void Note(const BusEvent& e) {
        BusLog().push_back(e);
        if (BusLog().size() == PauseBefore().transfer) virt::Clock().Advance(PauseBefore().micros);
    }

public:
    explicit RecordingDevice(std::unique_ptr<transport::Device> inner) : m_inner(std::move(inner)) {}
    bool Lock(uint32_t timeoutMs) override { return m_inner->Lock(timeoutMs); }
    void Unlock() override { m_inner->Unlock(); }
    bool RawWrite(const uint8_t* data, uint32_t length) override {
        BusEvent e;
        e.out = true;
        if (length >= 4) {
            e.op = data[0];
            e.reg = data[1];
            if (e.reg == 0x07 && length == 5) e.value = data[4];
            if (e.op == 0x01 || e.op == 0x03) m_lastRequest = e;
        }
        Note(e);
        return m_inner->RawWrite(data, length);
    }
    bool RawRead(uint8_t* buffer, uint32_t length, uint32_t& received) override {
        BusEvent e = m_lastRequest;
        e.out = false;
        e.value = -1;
        Note(e);
        return m_inner->RawRead(buffer, length, received);
    }
    bool Reset() override { return m_inner->Reset(); }

private:
    std::unique_ptr<transport::Device> m_inner;
    BusEvent m_lastRequest;
};

class RecordingService final : public transport::DeviceService {
public:
    RecordingService() : m_inner(virt::CreateVirtualDeviceService()) {}
    bool ListDevices(std::vector<transport::DeviceInfo>& devices) override {
        return m_inner->ListDevices(devices);
    }
    std::unique_ptr<transport::Device> CreateDevice(const std::string& name) override {
        auto device = m_inner->CreateDevice(name);
        if (!device) return nullptr;
        return std::make_unique<RecordingDevice>(std::move(device));
    }

private:
    std::unique_ptr<transport::DeviceService> m_inner;
};

// An image as the caller received it, top line first.
struct Image {
    BITMAPINFOHEADER info{};
    int lineBytes = 0;
    std::vector<uint8_t> data;
};

class FaultRig : public ScannerTest {
public:
    void SetUp() override {
        hwapi::DeviceManager().Disconnect();
        ScannerTest::SetUp();
        MoveToMemory();
        hwapi::ReopenPortLockForTesting();
        for (const char* name : {"PictaroM470C.ini", "PictaroM470CR.ini"}) m_shipped[name] = ReadFile(name);
        transport::SetDeviceServiceFactory([] { return std::make_unique<RecordingService>(); });
    }
    void TearDown() override {
        hwapi::DeviceManager().Disconnect();
        transport::SetDeviceServiceFactory({});
        hwapi::ReopenPortLockForTesting();
        ScannerTest::TearDown();
    }

    // Every calibration writes its results back with an fsync; on a disk shared with
    // other work that is most of a run's time. The settings live in memory instead.
    void MoveToMemory() {
        namespace fs = std::filesystem;
        char pattern[] = "/dev/shm/lk-reliability-XXXXXX";
        if (access("/dev/shm", W_OK) != 0 || mkdtemp(pattern) == nullptr) return;
        for (const auto& entry : fs::directory_iterator(m_dir))
            fs::copy(entry.path(), fs::path(pattern) / entry.path().filename());
        fs::current_path(pattern);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        m_dir = pattern;
        setenv("LUMIKIT_DATA_DIR", m_dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }

    // The machine as at power-on, not connected, with the shipped settings.
    void Fresh(const virt::VirtualScannerConfig& machine = virt::VirtualScannerConfig::Defaults()) {
        hwapi::DeviceManager().Disconnect();
        (void)SH_GetErrCode();  // a reason left by the previous run
        g_nErrCode = 0;
        for (auto& [name, text] : m_shipped) WriteFile(name, text);
        // The engine times its waits in whole milliseconds: every run starts at the same
        // phase of that tick, as the machine starts at time zero.
        virt::Clock().Advance(1000 - virt::Clock().NowMicros() % 1000);
        Plug(machine);
        engine::SetFirstHomePending(true);
        BusLog().clear();
    }

    // The shipped models leave the black calibration to the chip; this makes them a model
    // whose software calibrates black (lamps off) and keeps the reference in a file.
    void ShipSoftwareBlackCalibration() {
        for (auto& [name, text] : m_shipped) {
            SetIni(name, "Scanner Can", "CanSwCalibBlack", "1");
            text = ReadFile(name);
        }
    }

    static SHScanParam Request(int mode, int dpi, const virt::RectIn& r) {
        return ScannerTest::Request(mode, dpi, float(r.left), float(r.top), float(r.right), float(r.bottom));
    }

    // Lets the machine finish whatever it was told to do.
    void Settle() { virt::Clock().Advance(30'000'000); }
    bool Parked() { return Scanner().CarriagePosition() <= 0.5 && !Scanner().Busy(); }

    // ---- one scan through the hardware interface, with a fault switched on ----

    enum Phase { kConnect, kSetUp, kScanning, kEnd, kPhases };
    static const char* PhaseName(int p) {
        static const char* const names[] = {"connect", "set-up", "scanning", "end"};
        return names[p];
    }

    struct Plan {
        SHScanParam request{};
        int block = 64;
        // Switched on when `phase` begins; transfer numbers in `faults` count from the
        // machine's power-on.
        int phase = kConnect;
        virt::VirtualFaults faults;
        // What the application does between connecting and setting up the scan.
        std::function<void()> beforeSetUp;
    };

    struct Outcome {
        int failedAt = -1;  // phase whose call returned the failure result; -1 none
        int errCode = 0;    // SH_GetErrCode after the failure (or at the end)
        Image image;
        bool parked = true;                   // the carriage at home and the chip idle once settled
        size_t phaseStart[kPhases + 1] = {};  // bus log index where each phase began
    };

    Outcome Run(const Plan& plan) {
        Fresh();
        Outcome o;
        auto begin = [&](int phase) {
            o.phaseStart[phase] = BusLog().size();
            if (phase == plan.phase) Scanner().SetFaults(plan.faults);
        };
        auto fail = [&](int phase) {
            o.failedAt = phase;
            o.errCode = SH_GetErrCode();
            Settle();
            o.parked = Parked();
            o.phaseStart[kPhases] = BusLog().size();
            return o;
        };
        begin(kConnect);
        if (!SH_ConnectScannerAuto()) return fail(kConnect);

        if (plan.beforeSetUp) plan.beforeSetUp();
        begin(kSetUp);
        SHScanParam p = plan.request;
        Image& img = o.image;
        int started = 0;
        if (!SH_ScanInit(&p, &img.info, &img.lineBytes, &started)) return fail(kSetUp);

        begin(kScanning);
        const int height = std::max<int>(img.info.biHeight, 0);
        img.data.assign(size_t(img.lineBytes) * height, 0);
        std::vector<uint8_t> block(size_t(img.lineBytes) * plan.block);
        int lines = 0;
        for (;;) {
            const int n = SH_Scan(block.data(), plan.block);
            if (n <= 0 || lines + n > height) break;
            std::memcpy(&img.data[size_t(lines) * img.lineBytes], block.data(), size_t(n) * img.lineBytes);
            lines += n;
        }
        if (lines != height) {
            img.data.resize(size_t(lines) * img.lineBytes);
            SH_ScanEnd();  // what a caller does after a failed read
            return fail(kScanning);
        }

        begin(kEnd);
        if (!SH_ScanEnd()) return fail(kEnd);
        o.errCode = SH_GetErrCode();
        Settle();
        o.parked = Parked();
        o.phaseStart[kPhases] = BusLog().size();
        return o;
    }

    // Why `o` is not an acceptable end of a run against the fault-free `reference`;
    // empty when it is. Acceptable: the failure result with a reason to read and the
    // carriage parked (where the fault leaves the machine reachable), or the whole
    // image, byte for byte the reference.
    static std::string Judge(const Outcome& o, const Outcome& reference, bool reachable) {
        if (o.failedAt >= 0) {
            if (o.errCode == 0)
                return std::string("failed in ") + PhaseName(o.failedAt) + " with error code 0";
            if (reachable && o.failedAt > kConnect && !o.parked)
                return std::string("failed in ") + PhaseName(o.failedAt) + ", carriage left out";
            return {};
        }
        if (o.image.data != reference.image.data || o.image.info.biHeight != reference.image.info.biHeight ||
            o.image.info.biWidth != reference.image.info.biWidth)
            return "success with a different image";
        if (o.errCode != 0) return "success with error code " + std::to_string(o.errCode);
        if (reachable && !o.parked) return "success, carriage left out";
        return {};
    }

    std::map<std::string, std::string> m_shipped;
};

}  // namespace lumikit::testing
