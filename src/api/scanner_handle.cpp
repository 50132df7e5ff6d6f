/*
 * Drives one scanner from opening to the last line read. Open makes an instance and runs Connect
 * inside its scope; Connect picks the device, takes the lock, makes the layers' state and connects
 * the hardware. Start turns the options into a ScanStruct, begins the scan and notes its size, and
 * Read hands out packed lines until the height is reached, the cancel flag is seen or the service
 * fails. Calls into the layers run under an InstanceScope. The destructor gives up the instance
 * and the device before the lock.
 */
#include "api/scanner_handle.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "engine/progress.h"
#include "engine/settings.h"
#include "hwapi/device_manager.h"
#include "lumikit/hwapi.h"
#include "lumikit/service.h"
#include "platform/clock.h"
#include "platform/lock_holder.h"
#include "platform/state_dir.h"
#include "service/preview.h"
#include "service/service_state.h"
#include "transport/device_service.h"
#include "transport/sti_transport.h"

namespace lumikit::api {

namespace {

constexpr long kMaxLinesPerCall = 32767;  // SS_Scan counts in a short

// The connection's reasons (the hardware interface's codes).
constexpr int kErrNotHome = 7;
constexpr int kErrUnknownModel = 8;

// A file name for the scanner's own state folder: "virtual:pictaro1" -> "virtual-pictaro1".
std::string StateName(std::string name) {
    // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
    // "usb:1-4.2" becomes "usb-1-4.2".
    for (char& c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '-';
    return name;
}

lk_status StatusOf(transport::DeviceErrorKind kind) {
    using K = transport::DeviceErrorKind;
    switch (kind) {
        case K::Permission: return LK_E_ACCESS;
        case K::Busy: return LK_E_BUSY;
        case K::NoDevice: return LK_E_NO_DEVICE;
        default: return LK_E_IO;
    }
}

// Looks at the bus afresh, to tell an unplugged scanner from one that merely failed. A listing
// that fails counts as not listed.
bool Listed(transport::DeviceService& service, const std::string& name) {
    std::vector<transport::DeviceInfo> devices;
    if (!service.ListDevices(devices)) return false;
    return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.internalName == name; });
}

// The first scanner the driver accepts, or the one named.
std::string ChooseDevice(transport::DeviceService& service, const std::string& name) {
    std::vector<transport::DeviceInfo> devices;
    // An empty result stands both for a failed listing and for no match; Connect reports either as
    // no device. A scanner asked for by name must still be an accepted one.
    if (!service.ListDevices(devices)) return {};
    for (const auto& d : devices)
        if (transport::IsAcceptedScanner(d.vendor, d.description) && (name.empty() || d.internalName == name))
            return d.internalName;
    return {};
}

// Made first, in the order of the layers, so that the instance takes them apart from
// the top down (platform/instance.h).
void MakeLayerState(const std::string& name) {
    // These accessors are called for the state their first call makes and their results are
    // dropped, so the caller must already be inside the InstanceScope the state belongs to.
    platform::CurrentClock();
    platform::SetInstanceStateName(StateName(name));
    transport::TheTransport();
    engine::FirstHomePending();
    engine::SetProgressReceiver(nullptr, nullptr);
    hwapi::DeviceManager();
    service::Globals();
}

// The engine's progress receiver for the length of one call.
class ProgressScope {
public:
    // The destructor takes the receiver out again on whichever path the call returns, so the
    // caller's function is not reached between calls.
    ProgressScope(lk_progress_fn fn, void* user) { engine::SetProgressReceiver(fn, user); }
    ~ProgressScope() { engine::SetProgressReceiver(nullptr, nullptr); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;
};

}  // namespace

// Gives the status back so that a caller can store the message and return in one statement.
lk_status ScannerHandle::Fail(lk_status status, std::string message) {
    m_error = std::move(message);
    return status;
}

// The slot is not checked and must be 0 to 3. The pointer holds until the same slot is written
// again.
const char* ScannerHandle::Keep(size_t slot, std::string text) {
    m_kept[slot] = std::move(text);
    return m_kept[slot].c_str();
}

lk_status ScannerHandle::Open(const std::string& name, std::unique_ptr<ScannerHandle>& out,
                              std::string& error) {
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    std::unique_ptr<ScannerHandle> handle(new ScannerHandle());
    handle->m_instance = std::make_unique<platform::Instance>();
    lk_status status;
    {
        // The scope closes before a failed handle is destroyed. The destructor enters a scope of
        // its own and then frees the instance, which must no longer be current by then.
        platform::InstanceScope scope(handle->m_instance.get());
        status = handle->Connect(name);
    }
    if (status != LK_OK) {
        // The message is copied out because the handle dies on return.
        error = handle->m_error;
        return status;
    }
    out = std::move(handle);
    return LK_OK;
}

lk_status ScannerHandle::Connect(const std::string& wanted) {
    m_service = transport::CreateDeviceService();
    if (!m_service) return Fail(LK_E_NO_DEVICE, "no scanner backend could start (see LUMIKIT_DEVICE)");
    m_name = ChooseDevice(*m_service, wanted);
    if (m_name.empty())
        return Fail(LK_E_NO_DEVICE, wanted.empty() ? "no scanner connected" : "no scanner named " + wanted);
    const std::string lockName = transport::ScannerLockName(m_name);
    m_lock = std::make_unique<platform::NamedLock>(lockName);
    // The lock comes before CreateDevice, so a scanner held by another program is not opened here.
    if (!m_lock->Lock(0)) {
        const std::string holder = platform::NamedLockHolder(lockName);
        return Fail(LK_E_BUSY, "the scanner " + m_name + " is in use by " +
                                   (holder.empty() ? std::string("another program") : holder));
    }
    MakeLayerState(m_name);
    // The engine looks at the handle's cancel between the steps of a calibration.
    engine::SetCancelFlag(&m_cancel);
    m_device = m_service->CreateDevice(m_name);
    if (!m_device) {
        // The service may give no reason, as when no backend matches the name; the status then
        // falls back to LK_E_IO and the message to a general one.
        const transport::DeviceError e = m_service->LastError();
        return Fail(e.kind == transport::DeviceErrorKind::None ? LK_E_IO : StatusOf(e.kind),
                    e.message.empty() ? "the scanner " + m_name + " cannot be opened" : e.message);
    }
    // The transport gets a bare pointer while m_device keeps ownership, which is why the
    // destructor calls ClearSTIHandle before it frees the device.
    transport::TheTransport().SetSTIHandle(m_device.get());
    if (!SS_ConnectScannerAuto()) return ConnectFailure();
    const ScannerCaps* caps = SH_GetCaps();
    if (caps == nullptr) return Fail(LK_E_IO, "the scanner " + m_name + " gave no capabilities");
    // The last step of connecting: a handle that Open gives out has its options, and Options() and
    // Record rely on that.
    m_options = std::make_unique<ScanOptions>(*caps);
    return LK_OK;
}

// Goes from the most precise cause to the vaguest: missing settings, then the reason the
// connection gave, then a scanner gone from the bus, then plain silence.
lk_status ScannerHandle::ConnectFailure() {
    // A data folder without the settings in it is as good as none.
    const std::string ini = engine::DriverIniPath();
    if (ini.empty() || !std::ifstream(ini))
        return Fail(LK_E_SETTINGS, "the scanner settings are missing: no " +
                                       (ini.empty() ? std::string("data folder") : ini) +
                                       "; install them, or set LUMIKIT_DATA_DIR or the context's data_dir "
                                       "to their folder");
    switch (hwapi::DeviceManager().m_nConnectErr) {
        case kErrUnknownModel: return Fail(LK_E_SETTINGS, "the scanner's model is not in the settings");
        case kErrNotHome: return Fail(LK_E_IO, "the scanner's carriage did not reach its home position");
        default: break;
    }
    if (!Listed(*m_service, m_name)) return Fail(LK_E_UNPLUGGED, "the scanner " + m_name + " went away");
    return Fail(LK_E_IO, "the scanner " + m_name + " did not answer while connecting");
}

ScannerHandle::~ScannerHandle() {
    // The instance is null if making it threw in Open; there is then no layer state to take down.
    if (m_instance) {
        platform::InstanceScope scope(m_instance.get());
        if (m_scanning) SS_ScanEnd();
        // Disconnect runs while the transport still has its device, and the handle is cleared just
        // after.
        hwapi::DeviceManager().Disconnect();
        transport::TheTransport().ClearSTIHandle();
    }
    // The layers hold addresses of m_cancel and m_device, so their state goes first. The device is
    // closed before the lock is released, or another program could take the lock while it is still
    // open here.
    m_instance.reset();
    m_device.reset();
    m_lock.reset();
    m_service.reset();
}

// Used by both Parameters and Start, so the size announced and the scan made come from the same
// options.
lk_status ScannerHandle::Record(ScanStruct& record) {
    std::string error;
    if (!m_options->Build(record, error)) return Fail(LK_E_INVALID, error);
    if (m_options->Preview()) {
        service::MakePreviewRecord(record);
        record.bToFile = 0;  // top first, red-green-blue, packed: as every scan here
    }
    return LK_OK;
}

lk_status ScannerHandle::Parameters(lk_parameters& out) {
    // During a scan the answer is the one fixed at its start, as the options may have been changed
    // since.
    if (m_scanning) {
        out = m_params;
        return LK_OK;
    }
    platform::InstanceScope scope(m_instance.get());
    ScanStruct record{};
    if (lk_status s = Record(record); s != LK_OK) return s;
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    if (!SS_CalcScanInfo(&record, &info, &lineBytes))
        return Fail(LK_E_INVALID, "the scanner cannot scan these options");
    lk_parameters p{};
    p.width = info.biWidth;
    // A negative biHeight marks a bitmap stored top row first; the height reported is its size
    // without the sign.
    p.height = info.biHeight < 0 ? -info.biHeight : info.biHeight;
    p.channels = info.biBitCount == 24 ? 3 : 1;
    p.bits_per_channel = info.biBitCount == 1 ? 1 : 8;
    // Rounds up to whole bytes without padding: 2550 pixels at 1 bit give (2550 + 7) / 8 = 319, at
    // 24 bits 7650.
    p.bytes_per_line = static_cast<int>((static_cast<long>(p.width) * info.biBitCount + 7) / 8);
    // Converts dots per metre to dots per inch: 11811 gives 299.9994, so the result may be
    // slightly off a round number.
    p.x_dpi = info.biXPelsPerMeter * 0.0254;
    p.y_dpi = info.biYPelsPerMeter * 0.0254;
    out = p;
    return LK_OK;
}

lk_status ScannerHandle::Start(lk_progress_fn progress, void* user) {
    if (m_scanning) return Fail(LK_E_INVALID, "a scan is in progress: read it to the end or cancel it first");
    // Forgets a cancel left from an earlier scan. One that arrives after this point counts for the
    // scan being started.
    m_cancel.store(false);
    lk_parameters params{};
    // Checks the options before the scanner is set up. It opens and closes its own InstanceScope,
    // so it is called ahead of the one below.
    if (lk_status s = Parameters(params); s != LK_OK) return s;
    platform::InstanceScope scope(m_instance.get());
    ScanStruct record{};
    // The result is dropped because Parameters has just built the same record from the same
    // options.
    Record(record);
    // Declared after the InstanceScope and so destroyed before it: the receiver is cleared while
    // the instance is still current.
    ProgressScope reporting(progress, user);
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    int topFirst = 1;
    if (!SS_ScanInit(&record, &info, &lineBytes, &topFirst)) {
        SS_ScanEnd();
        // A set-up cancelled in its calibration stops there. The carriage may still be
        // on a calibration move, which the engine's own parking does not wait for: it is
        // sent home once the chip is free.
        if (m_cancel.load()) {
            SH_MotorMoveHome(0, 1);
            return Fail(LK_E_CANCELLED, "the scan was cancelled while the scanner calibrated");
        }
        return ScanFailure("set up the scan");
    }
    // The service's lines are padded to whole 32-bit words; they are handed out packed.
    if (lineBytes < params.bytes_per_line || topFirst != 1) {
        // Read copies bytes_per_line bytes from each service line, so a shorter line would make
        // that copy run past its end. The scan is closed since m_scanning is not set yet and
        // nothing later would end it.
        SS_ScanEnd();
        return Fail(LK_E_IO, "the scan's lines are not the ones announced");
    }
    m_lineBytes = lineBytes;
    m_params = params;
    // Set once the set-up has passed its checks, so a true flag means the sizes beside it describe
    // a live scan.
    m_scanning = true;
    m_height = params.height;
    m_delivered = 0;
    m_progress = progress;
    m_user = user;
    // Catches a cancel that came after the engine last looked at the flag during the set-up.
    if (m_cancel.load()) {
        EndScan();
        return Fail(LK_E_CANCELLED, "the scan was cancelled");
    }
    engine::ReportProgress("scan", 0.0);
    return LK_OK;
}

// The caller must be inside the InstanceScope.
void ScannerHandle::EndScan() {
    SS_ScanEnd();
    m_scanning = false;
}

// Expects SS_ScanEnd to have been called, and so just drops the flag. The text in what completes
// "failed to".
lk_status ScannerHandle::ScanFailure(const char* what) {
    const short service = SS_GetErrCode();
    m_scanning = false;
    if (!Listed(*m_service, m_name)) return Fail(LK_E_UNPLUGGED, "the scanner " + m_name + " went away");
    return Fail(LK_E_IO, "the scanner " + m_name + " failed to " + what + " (service error " +
                             std::to_string(service) + ", hardware error " + std::to_string(SH_GetErrCode()) +
                             ")");
}

lk_status ScannerHandle::Read(unsigned char* buf, size_t maxLines, size_t& lines) {
    lines = 0;
    if (!m_scanning) return Fail(LK_E_INVALID, "no scan started: call lk_start first");
    platform::InstanceScope scope(m_instance.get());
    // Checked before the scanner is asked for anything more: a cancelled scan reads
    // nothing further and sends the carriage home.
    if (m_cancel.load()) {
        EndScan();
        return Fail(LK_E_CANCELLED, "the scan was cancelled");
    }
    // The end is told by a call of its own, with no lines. Until that call the scan stays open and
    // Start refuses another; after it, Read reports that no scan was started.
    if (m_delivered >= m_height) {
        EndScan();
        return LK_EOF;
    }
    // With room for 50000 lines and 40000 left, this call asks for 32767 and the next for 7233.
    // Capping first keeps the later cast to short in range.
    const long want = std::min<long>(
        {static_cast<long>(std::min<size_t>(maxLines, kMaxLinesPerCall)), m_height - m_delivered});
    ProgressScope reporting(m_progress, m_user);
    const size_t packed = static_cast<size_t>(m_params.bytes_per_line);
    // A 7650-byte line arrives as 7652 bytes and goes through m_stage; a line of 7652 needs no
    // padding and is scanned straight into buf.
    const bool padded = static_cast<size_t>(m_lineBytes) != packed;
    if (padded) m_stage.resize(static_cast<size_t>(want) * static_cast<size_t>(m_lineBytes));
    const short got = SS_Scan(padded ? m_stage.data() : buf, static_cast<short>(want));
    // Zero lines is a failure too, because m_delivered is still below m_height here.
    if (got <= 0) {
        SS_ScanEnd();
        return ScanFailure("deliver the scan's lines");
    }
    if (padded)
        for (short y = 0; y < got; ++y)
            std::memcpy(buf + y * packed, m_stage.data() + static_cast<size_t>(y) * m_lineBytes, packed);
    m_delivered += got;
    lines = static_cast<size_t>(got);
    // m_height cannot be zero here, since the end test above would have returned. 50 lines of 200
    // report 0.25.
    engine::ReportProgress("scan", double(m_delivered) / double(m_height));
    return LK_OK;
}

}  // namespace lumikit::api
