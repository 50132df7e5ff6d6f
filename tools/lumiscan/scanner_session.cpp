#include "scanner_session.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "backends/backend_selection.h"
#include "platform/lock_holder.h"
#include "platform/message_sink.h"
#include "platform/module_path.h"
#include "platform/named_lock.h"
#include "interrupt.h"
#include "platform/staged_file.h"
#include "platform/state_dir.h"
#include "platform/syscalls.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

// Both the probe in the constructor and PortHolder use this name, so they look at the same lock
// file.
constexpr const char* kPortLockName = "SH_QzDrvr32";
constexpr int kPortWaitMs = 2000;

// Reasons the hardware interface keeps for a failed connection.
constexpr int kErrNotHome = 7;
constexpr int kErrUnknownModel = 8;
constexpr int kErrTransfer = 10;
constexpr int kErrDeviceLocked = 11;
constexpr int kErrModelSettings = 12;
constexpr int kNoDeviceObject = 2;  // no scanner was found to make one for
constexpr int kErrScanSpeedSetting = 13;
constexpr int kErrMoveSpeedSetting = 14;

bool IsVirtualName(const std::string& name) { return name.rfind("virtual", 0) == 0; }
bool IsReplayName(const char* name) { return name != nullptr && std::string(name).rfind("replay:", 0) == 0; }

std::string UdevRulePath() {
    // The rule is installed under the same prefix as the library.
    std::string dir = lumikit::platform::DataDirectory();
    // Two levels up from the data folder is the prefix: /usr/share/lumikit leads to
    // /usr/lib/udev/rules.d. The path is used only in a message and is not checked to exist.
    return dir.empty() ? "60-lumikit.rules" : dir + "/../../lib/udev/rules.d/60-lumikit.rules";
}

[[noreturn]] void FailNoScanner() {
    const char* choice = std::getenv("LUMIKIT_DEVICE");
    std::string hint =
        (choice && IsVirtualName(choice))
            ? "the virtual scanner is switched off by LUMIKIT_VIRTUAL settings"
            : "connect the scanner and switch it on, or scan with the virtual scanner (--virtual)";
    Fail(kExitNoScanner, "no scanner connected. Next: " + hint + "; lumiscan -L lists what is found");
}

// Opening each listed device shows what the library will meet; the USB backend says
// why one will not open (permission, busy and by whom, gone).
int ExitCodeFor(lumikit::transport::DeviceErrorKind kind) {
    using K = lumikit::transport::DeviceErrorKind;
    switch (kind) {
        case K::Permission: return kExitPermission;
        case K::Busy: return kExitBusy;
        case K::NoDevice: return kExitNoScanner;
        default: return kExitTransfer;
    }
}

// Only the virtual scanner is chosen: there is no USB permission to find out about, and
// a probe of the tool's own would build a second virtual scanner, which would repeat
// every warning about its settings.
bool VirtualOnly() {
    const char* choice = std::getenv("LUMIKIT_DEVICE");
    return choice != nullptr && std::string(choice) == "virtual";
}

void CheckDeviceOpens(const std::string& deviceName) {
    if (VirtualOnly() && (deviceName.empty() || IsVirtualName(deviceName))) return;
    // This probe's own reasons are the tool's to say, once, with the exit code.
    const auto sink = lumikit::platform::SetMessageSink([](std::string_view) {});
    auto service = lumikit::backends::CreateDefaultDeviceService();
    lumikit::platform::SetMessageSink(sink);
    // A recording needs no permission; the library has said why one cannot be read.
    if (IsReplayName(std::getenv("LUMIKIT_DEVICE"))) {
        if (!service)
            Fail(kExitNoScanner, "the recording cannot be replayed. Next: check the file named by -d");
        return;
    }
    std::vector<lumikit::transport::DeviceInfo> devices;
    if (!service || !service->ListDevices(devices) || devices.empty()) FailNoScanner();
    bool found = false;
    for (const auto& d : devices) {
        if (!deviceName.empty() && d.internalName != deviceName) continue;
        found = true;
        if (IsVirtualName(d.internalName)) return;
        lumikit::platform::SetMessageSink([](std::string_view) {});
        const bool opens = service->CreateDevice(d.internalName) != nullptr;
        lumikit::platform::SetMessageSink(sink);
        if (opens) return;
        const auto error = service->LastError();
        if (error.kind != lumikit::transport::DeviceErrorKind::None)
            Fail(ExitCodeFor(error.kind), error.message);
        Fail(kExitPermission, "the scanner " + d.internalName + " (" + d.description +
                                  ") is attached but cannot be opened: no permission on its USB device. "
                                  "Next: install the udev rule (" +
                                  UdevRulePath() +
                                  " into /etc/udev/rules.d or /lib/udev/rules.d), run "
                                  "'udevadm control --reload', then unplug and replug the scanner");
    }
    if (!found)
        Fail(kExitNoScanner, "no scanner named " + deviceName + ". Next: lumiscan -L lists the names");
}

// A lock that cannot be taken because its file cannot be made is no other program's.
void CheckLockFileOpens() {
    namespace sys = lumikit::platform::sys;
    const std::string path = lumikit::platform::NamedLock::LockFilePath(kPortLockName);
    const int fd = sys::Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        sys::Close(fd);
        return;
    }
    Fail(kExitFailure, "the scanner's lock file " + path + " cannot be made: " + std::strerror(errno) +
                           ". Next: set XDG_RUNTIME_DIR to a folder you can write (or leave it unset)");
}

// Every scan calibrates and writes what it found back into the state folder: a folder
// that cannot take it loses that for the next scans, which the user should hear of.
void WarnUnwritableStateFolder() {
    std::string folder = lumikit::platform::StateDirectory();
    std::error_code ec;
    // The nearest folder that exists takes the new ones; something else in the way does not.
    while (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        const size_t slash = folder.rfind('/');
        folder = slash == std::string::npos || slash == 0 ? std::string("/") : folder.substr(0, slash);
        if (folder == "/") break;
    }
    lumikit::platform::StagedFile probe;
    errno = 0;
    if (probe.Create(folder + "/.lumiscan-write-test")) return;
    std::fprintf(stderr,
                 "lumiscan: warning: the state folder %s cannot be written (%s): calibration results are not "
                 "kept for the next scans. Next: set LUMIKIT_STATE_DIR to a folder you can write\n",
                 lumikit::platform::StateDirectory().c_str(),
                 errno != 0 ? std::strerror(errno) : "not a folder");
}

// Why SH_GetScanPort gave no port, by the reason the hardware interface keeps.
[[noreturn]] void FailConnection(int reason) {
    switch (reason) {
        case kErrNotHome:
            Fail(kExitNotHome,
                 "the scanner's carriage did not reach its home position. Next: check that the transport "
                 "lock is open and nothing blocks the carriage, then switch the scanner off and on");
        case kErrUnknownModel:
            Fail(kExitUnknownModel, "the scanner's model is not in the settings (" +
                                        lumikit::platform::DataFilePath("qzdrv.ini") +
                                        "). Next: use settings that list this model, or set "
                                        "LUMIKIT_DATA_DIR to their folder");
        case kErrModelSettings:
            Fail(kExitUnknownModel,
                 "the scanner model's settings in " + lumikit::platform::DataDirectory() +
                     " are unusable: cut short, damaged, or not an LM9831 scanner's ([File "
                     "settings] LM9831=9831). Next: reinstall the settings, or set LUMIKIT_DATA_DIR "
                     "to a folder with sound ones");
        case kErrScanSpeedSetting:
        case kErrMoveSpeedSetting:
            Fail(kExitUnknownModel,
                 std::string("the scanner model's settings ask for a carriage speed it cannot give: "
                             "[Scanner Info] ") +
                     (reason == kErrScanSpeedSetting ? "Max_Scan_Speed" : "Max_Move_Speed") +
                     " must lie above 0 and at most 2 inches per second. Next: correct it in the model's "
                     "settings file in " +
                     lumikit::platform::DataDirectory());
        case kErrDeviceLocked:
            Fail(kExitBusy,
                 "the scanner's USB device is held by another program. Next: end the other scanning "
                 "program and try again");
        case kErrTransfer:
            Fail(kExitTransfer,
                 "a transfer to the scanner failed while connecting. Next: check the USB cable and power, "
                 "then switch the scanner off and on");
        default:
            if (VirtualOnly() && reason == kNoDeviceObject) FailNoScanner();
            if (!PortHolder().empty())
                Fail(kExitBusy, "the scanner is in use by another program: " + PortHolder() +
                                    ". Next: wait for it to finish and try again");
            Fail(kExitTransfer,
                 "the scanner did not answer. Next: check the USB cable and power, then switch the "
                 "scanner off and on");
    }
}

}  // namespace

void ChooseBackend(bool useVirtual, const std::string& deviceName) {
    if (IsReplayName(deviceName.c_str()))
        setenv("LUMIKIT_DEVICE", deviceName.c_str(), 1);
    else if (useVirtual || IsVirtualName(deviceName))
        setenv("LUMIKIT_DEVICE", "virtual", 1);
    else if (!deviceName.empty() && std::getenv("LUMIKIT_DEVICE") == nullptr)
        setenv("LUMIKIT_DEVICE", "usb", 1);
}

std::string PortHolder() { return lumikit::platform::NamedLockHolder(kPortLockName); }

ScannerSession::ScannerSession(const std::string& deviceName) {
    // What a process killed while writing its settings left behind.
    RemoveStaleTemporaries(lumikit::platform::StateDirectory());
    WarnUnwritableStateFolder();
    CheckDeviceOpens(deviceName);
    {
        // The port lock says whether another program holds the scanner before the wait
        // would time out on it.
        lumikit::platform::NamedLock probe(kPortLockName);
        if (!probe.Lock(0)) {
            CheckLockFileOpens();
            std::string holder = PortHolder();
            Fail(kExitBusy, "the scanner is in use by another program" +
                                (holder.empty() ? std::string() : ": " + holder) +
                                ". Next: wait for it to finish, or end it, and try again");
        }
    }
    m_token = SH_GetScanPort(kPortWaitMs);
    if (m_token == 0) FailConnection(SH_GetErrCode());
    if (!SS_ConnectScannerAuto()) {
        SH_ReleaseScanPort(m_token);
        m_token = 0;
        Fail(kExitTransfer,
             "the scanner did not answer while connecting. Next: switch it off and on and try again");
    }
    m_caps = SH_GetCaps();
}

ScannerSession::~ScannerSession() {
    // Token 0 means no port is held. Copying is deleted, so no second session can release the same
    // token.
    if (m_token != 0) SH_ReleaseScanPort(m_token);
}

}  // namespace lumiscan
