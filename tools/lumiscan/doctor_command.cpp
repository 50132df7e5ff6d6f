// lumiscan doctor: checks what a scan needs and explains, one line each, what is
// wrong and what to do next: the scanners on the bus and whether they open, the udev
// rule, the user's groups, the settings, the state folder, the runtime folder and the
// scanner port lock, the daemon. Exit 0 when a scan can work. With the virtual scanner
// the lines about the bus, the rule, the groups and the daemon are information only.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backends/backend_selection.h"
#include "command.h"
#include "platform/message_sink.h"
#include "platform/ini_file.h"
#include "platform/module_path.h"
#include "platform/named_lock.h"
#include "platform/state_dir.h"
#include "scanner_session.h"
#include "tool_error.h"
#include "transport/usb/device_table.h"
#include "virtual/virtual_scanner.h"

namespace lumiscan {

namespace {

namespace fs = std::filesystem;

// Names both the installed rule that is looked for and the shipped copy that the advice points to.
constexpr const char* kRuleFile = "60-lumikit.rules";
// Must stay the name under which the scanner port is locked; with another one the probe would test
// a lock that no scan takes.
constexpr const char* kPortLockName = "SH_QzDrvr32";
// What the engine reads from a model's settings; every key has a default, but a file
// without these sections is not the model's settings.
constexpr const char* kModelSections[] = {
    "Scanner Info",      "Scanner Caps",          "Sensor Settings",        "Line Rate Timing",
    "Pixel Rate Timing", "Illumination Settings", "Stepper Motor Settings", "Calibration"};

// The values index kTags in Report::Add, so both must keep the same order.
enum class Level { Ok, Info, Fail };

// Prints each finding as soon as it is made and remembers just whether one was a failure, which
// decides the closing line and the exit code.
class Report {
public:
    explicit Report(bool simulated) : m_simulated(simulated) {}
    bool Simulated() const { return m_simulated; }

    void Ok(const std::string& what) { Add(Level::Ok, what, ""); }
    void Info(const std::string& what, const std::string& next = "") { Add(Level::Info, what, next); }
    void Fail(const std::string& what, const std::string& next) { Add(Level::Fail, what, next); }
    // A failure that does not stop a scan with the virtual scanner.
    void FailOnHardware(const std::string& what, const std::string& next) {
        // With the virtual scanner the line is tagged "info" and leaves the exit code alone.
        Add(m_simulated ? Level::Info : Level::Fail, what, next);
    }
    bool Failed() const { return m_failed; }

private:
    void Add(Level level, const std::string& what, const std::string& next) {
        static const char* const kTags[] = {"ok  ", "info", "FAIL"};
        // The temporary string behind c_str() lives until the end of the whole printf statement,
        // so the pointer is valid there; storing it in a variable first would leave it dangling.
        std::printf("%s  %s%s\n", kTags[static_cast<int>(level)], what.c_str(),
                    next.empty() ? "" : (". Next: " + next).c_str());
        if (level == Level::Fail) m_failed = true;
    }

    bool m_simulated;
    bool m_failed = false;
};

// Settings and rule files are read the way the library reads its INI files (a shipped
// file's copy in the state folder first).
bool ReadWhole(const std::string& path, std::string& text) {
    return lumikit::platform::ReadIniFile(path.c_str(), text);
}

// Looks for a heading without regard to case, and allows blanks before the bracket and text after
// it. In "  [Sensor Settings] x" the brackets are at a = 2 and b = 18, so the name is the 18 - 2 -
// 1 = 15 characters from position 3.
bool HasSection(const std::string& text, const std::string& section) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find_first_not_of(" \t");
        const size_t b = line.find(']');
        // The test for a blank line comes before line[a], which would otherwise be read out of
        // range. As the first visible character is '[', a ']' that is found lies behind it, and
        // the length b - a - 1 cannot wrap.
        if (a == std::string::npos || line[a] != '[' || b == std::string::npos) continue;
        const std::string name = line.substr(a + 1, b - a - 1);
        // The sizes are compared first because std::equal takes no end for the second range and
        // would read past a shorter section name.
        if (name.size() == section.size() &&
            std::equal(name.begin(), name.end(), section.begin(),
                       [](char x, char y) { return std::tolower(x) == std::tolower(y); }))
            return true;
    }
    return false;
}

// "cause. Next: step" from the library, split back into its two halves.
void FailWithMessage(Report& r, const std::string& message) {
    // The separator is 8 characters long, hence next + 8 below. Report::Add puts it back in front
    // of the step; a message without a step passes an empty one, so no bare "Next" is printed.
    const size_t next = message.find(". Next: ");
    if (next == std::string::npos)
        r.Fail(message, "");
    else
        r.Fail(message.substr(0, next), message.substr(next + 8));
}

// Named as the device table names a scanner. (Not the transport's own check: linking
// the transport's exported functions into the tool would put them before the library's.)
bool InDeviceTable(const lumikit::transport::DeviceInfo& d) {
    // A device must agree in both vendor and description; the table is loaded anew on each call.
    for (const auto& e : lumikit::transport::usb::LoadDeviceTable())
        if (e.vendor == d.vendor && e.description == d.description) return true;
    return false;
}

// The scanners of the bus that the device table knows, and whether each opens.
void CheckScanners(Report& r, bool& permissionTrouble) {
    // `permissionTrouble` stays as the caller set it here, so CheckGroups has no refusal to
    // explain.
    if (r.Simulated()) {
        r.Info("scanners: the virtual scanner is chosen; the USB bus is not looked at");
        return;
    }
    // The library's own messages are silenced while devices are tried, since they would mix with
    // the report; the sink that was set before is put back after the loop.
    const auto sink = lumikit::platform::SetMessageSink([](std::string_view) {});
    auto service = lumikit::backends::CreateDefaultDeviceService();
    std::vector<lumikit::transport::DeviceInfo> devices;
    // Also false when there is no service at all, which is then reported as a bus that cannot be
    // listed.
    const bool listed = service && service->ListDevices(devices);
    int usable = 0;
    for (const auto& d : devices) {
        // Devices that the table does not name are passed over without a line.
        if (!InDeviceTable(d)) continue;
        auto device = service->CreateDevice(d.internalName);
        if (device) {
            ++usable;
            r.Ok("scanner " + d.internalName + " (" + d.description + ") is attached and opens");
            continue;
        }
        // Fetched right after the failed CreateDevice, before another call on the service can
        // replace it.
        const auto error = service->LastError();
        // Once true it stays true: a later scanner that fails for another reason does not hide the
        // refusal that CheckGroups explains.
        permissionTrouble =
            permissionTrouble || error.kind == lumikit::transport::DeviceErrorKind::Permission;
        FailWithMessage(r, error.message.empty()
                               ? "scanner " + d.internalName + " is attached but does not open"
                               : error.message);
    }
    lumikit::platform::SetMessageSink(sink);
    if (!listed)
        r.Fail("the USB bus cannot be listed",
               "check that libusb can reach /dev/bus/usb (a container may hide it)");
    else if (usable == 0 && devices.empty())
        r.Fail("no scanner the device table knows is on the USB",
               "plug the scanner in and switch it on; 'lsusb' shows what is attached, and a scanner with "
               "another "
               "id needs a line in " +
                   lumikit::platform::DataFilePath(lumikit::transport::usb::kDeviceTableFile));
}

// A non-empty LUMIKIT_UDEV_RULES_DIRS replaces the built-in folders and does not add to them. It
// is split at colons and empty parts are dropped: "/a::/b" gives /a and /b. The order counts,
// because CheckUdevRule judges the first folder that has the rule.
std::vector<std::string> RuleFolders() {
    std::vector<std::string> folders;
    if (const char* list = std::getenv("LUMIKIT_UDEV_RULES_DIRS"); list && *list) {
        std::istringstream in(list);
        for (std::string f; std::getline(in, f, ':');)
            if (!f.empty()) folders.push_back(f);
        return folders;
    }
    // The folder added below is two levels above the data folder: /usr/share/lumikit leads to
    // /usr/lib/udev/rules.d. weakly_canonical resolves the ".." parts even when the folder does
    // not exist.
    folders = {"/etc/udev/rules.d", "/run/udev/rules.d", "/lib/udev/rules.d", "/usr/lib/udev/rules.d"};
    // The rule installed under the same prefix as the library.
    if (const std::string data = lumikit::platform::DataDirectory(); !data.empty())
        folders.push_back(fs::weakly_canonical(data + "/../../lib/udev/rules.d").string());
    return folders;
}

void CheckUdevRule(Report& r) {
    std::string searched, text, found;
    // The loop goes on after a hit to complete the list of folders, but the test of `found` comes
    // first, so `text` keeps the contents of the first rule file.
    for (const auto& folder : RuleFolders()) {
        searched += (searched.empty() ? "" : ", ") + folder;
        if (found.empty() && ReadWhole(folder + "/" + kRuleFile, text)) found = folder + "/" + kRuleFile;
    }
    const std::string shipped = lumikit::platform::DataFilePath(kRuleFile);
    if (found.empty()) {
        r.FailOnHardware(
            std::string("udev rule: ") + kRuleFile + " is not installed in " + searched,
            "copy " + (shipped.empty() ? std::string(kRuleFile) : shipped) +
                " into /etc/udev/rules.d, run 'udevadm control --reload' and replug the scanner");
        return;
    }
    std::string missing;
    for (const auto& e : lumikit::transport::usb::LoadDeviceTable()) {
        char match[96];
        // The rule has to spell a match exactly like this: vendor before product, one blank after
        // the comma, and four lower-case hex digits, so 0xAB is looked for as "00ab". A rule
        // written in another way counts as missing.
        std::snprintf(match, sizeof match, "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\"", e.vendorId,
                      e.productId);
        if (text.find(match) == std::string::npos) {
            // The buffer is used again, now for the short vendor:product form shown to the user.
            std::snprintf(match, sizeof match, "%04x:%04x", e.vendorId, e.productId);
            missing += (missing.empty() ? "" : ", ") + std::string(match);
        }
    }
    if (missing.empty())
        r.Ok("udev rule: " + found + " matches every scanner of the device table");
    else
        r.FailOnHardware("udev rule: " + found + " does not match " + missing,
                         "install the rule of this lumikit (" + shipped + ") in its place");
}

void CheckGroups(Report& r, bool permissionTrouble) {
    // A size of 0 asks getgroups for the number of groups. An error, -1, counts as none, and the
    // one extra element keeps the second call from passing 0 and asking for the number again.
    std::vector<gid_t> ids(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))) + 1);
    const int n = ::getgroups(static_cast<int>(ids.size()), ids.data());
    // Cut to what was really filled in, or the spare element would appear as group 0.
    ids.resize(static_cast<size_t>(std::max(0, n)));
    // POSIX leaves open whether getgroups includes the effective group, so it is added here; a
    // repeated name is dropped when the list is joined.
    ids.push_back(::getegid());
    std::string names;
    for (gid_t id : ids) {
        // The result lies in storage that the next getgrgid call may overwrite, so the name is
        // copied at once. A group without an entry is shown by its number.
        const group* g = ::getgrgid(id);
        const std::string name = g ? g->gr_name : std::to_string(id);
        if (names.find(name) == std::string::npos) names += (names.empty() ? "" : ", ") + name;
    }
    // Membership proves nothing by itself: it is a failure just when a scanner refused to open for
    // lack of permission.
    if (permissionTrouble && !r.Simulated())
        r.Fail("groups: you are in " + names,
               "join the group that owns the scanner's device node ('ls -l /dev/bus/usb/BUS/DEVICE'; "
               "'sudo usermod -aG GROUP $USER'), then log in again");
    else
        r.Info("groups: you are in " + names);
}

// `key` is the name that qzdrv.ini gives a model, and its settings are in KEY.ini in the same
// folder. Only the presence of the sections is tested, not their keys.
void CheckModel(Report& r, const std::string& dataDir, const std::string& key) {
    const std::string path = lumikit::platform::StateReadPath(dataDir + "/" + key + ".ini");
    std::string text;
    if (!ReadWhole(path, text)) {
        r.Fail("model " + key + ": " + path + " cannot be read", "restore it from the lumikit package");
        return;
    }
    std::string missing;
    for (const char* section : kModelSections)
        if (!HasSection(text, section))
            missing += (missing.empty() ? "[" : ", [") + std::string(section) + "]";
    if (missing.empty())
        r.Ok("model " + key + ": " + path + " is readable and complete");
    else
        r.Fail("model " + key + ": " + path + " lacks " + missing, "restore it from the lumikit package");
}

// Each step needs the one before it: the folder, then qzdrv.ini, then the models it maps. The
// first that fails ends the check, so one cause does not produce a row of failures.
void CheckSettings(Report& r) {
    const std::string dataDir = lumikit::platform::DataDirectory();
    if (dataDir.empty()) {
        r.Fail("settings: no settings folder (LUMIKIT_DATA_DIR is unset and none lies beside the library)",
               "set LUMIKIT_DATA_DIR to the folder that holds qzdrv.ini");
        return;
    }
    const std::string library = lumikit::platform::StateReadPath(dataDir + "/qzdrv.ini");
    std::string text;
    if (!ReadWhole(library, text)) {
        r.Fail("settings: " + library + " cannot be read (settings folder " + dataDir + ")",
               "set LUMIKIT_DATA_DIR to the folder that holds qzdrv.ini, or reinstall lumikit");
        return;
    }
    const lumikit::platform::IniText ini(text);
    std::string models;
    std::vector<std::string> keys;
    // Model numbers run from 0 to 7; one without an entry, or with an empty one, is passed over as
    // not mapped.
    for (int number = 0; number <= 7; ++number) {
        const auto key = ini.Find("LM9831", std::to_string(number));
        if (!key || key->empty()) continue;
        models += (models.empty() ? "" : ", ") + std::to_string(number) + " " + *key;
        keys.push_back(*key);
    }
    if (models.empty()) {
        r.Fail("settings: " + library + " names no model in [LM9831]", "reinstall lumikit");
        return;
    }
    r.Ok("settings: " + library + " maps models " + models);
    // Covers each mapped model and not just the attached one, so a damaged file for a scanner that
    // is not there also fails the report.
    for (const auto& key : keys) CheckModel(r, dataDir, key);
    if (r.Simulated()) {
        // This is a full failure even though the scanner is simulated, because here the virtual
        // scanner itself is what lacks its settings.
        const int model = lumikit::virt::VirtualScannerConfig::FromEnvironment().modelNumber;
        if (!ini.Find("LM9831", std::to_string(model)))
            r.Fail("settings: the virtual scanner reports model " + std::to_string(model) + ", which " +
                       library + " does not map",
                   "set LUMIKIT_VIRTUAL_MODEL to a mapped model");
    }
}

// Can this user make files in `folder` (made when missing)?
bool Writable(const std::string& folder) {
    // The result of create_directories is not looked at: if the folder could not be made, the
    // probe file below does not open. A folder that was made stays.
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string probe = folder + "/.lumiscan-doctor-" + std::to_string(::getpid());
    std::ofstream out(probe);
    // The flush hands the byte to the system at once. Without it the byte would wait in the
    // stream's buffer, and a full disk would go unnoticed until after the result was taken.
    const bool ok = out && (out << "x").flush();
    out.close();
    fs::remove(probe, ec);
    return ok;
}

// The virtual scanner gets no relief here: a state folder that cannot be written is a failure for
// it too.
void CheckStateFolder(Report& r) {
    const std::string folder = lumikit::platform::StateDirectory();
    if (Writable(folder))
        r.Ok("state folder: " + folder + " is writable");
    else
        r.Fail("state folder: " + folder + " cannot be written (calibration results go there)",
               "make it writable for you, or set LUMIKIT_STATE_DIR to a folder you can write");
}

void CheckRuntime(Report& r) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as unset.
    const std::string folder = runtime && *runtime ? runtime : "/tmp";
    // Tested before the lock, whose file could not be made in a folder that refuses new files; the
    // failure would then look like a scanner in use.
    if (!Writable(folder)) {
        r.Fail("runtime folder: " + folder + " cannot be written (the scanner's lock files live there)",
               "set XDG_RUNTIME_DIR to your runtime folder (/run/user/" + std::to_string(::getuid()) + ")");
        return;
    }
    const std::string lockFile = lumikit::platform::NamedLock::LockFilePath(kPortLockName);
    lumikit::platform::NamedLock probe(kPortLockName);
    // Taking the lock is the test itself, so it is given back straight away and doctor does not
    // become the holder that keeps a scan waiting.
    if (probe.Lock(0)) {
        probe.Unlock();
        r.Ok("runtime folder: " + folder + " is writable; the scanner port lock " + lockFile + " is free");
        return;
    }
    // An empty answer means the holder could not be named, and the message then says "another
    // process".
    const std::string holder = PortHolder();
    r.Fail("scanner port lock: " + lockFile + " is held by " + (holder.empty() ? "another process" : holder),
           "wait for that program to finish, or end it");
}

// The processes whose name is `name`, as "pid N".
std::string ProcessesNamed(const std::string& name) {
    std::string found;
    std::error_code ec;
    // The error_code forms end the walk quietly where the others would throw, so an unreadable
    // /proc gives an empty result.
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        std::string comm;
        // Entries of /proc that are not processes have no such file, and a process may end during
        // the walk; `comm` then stays empty and does not match. Linux cuts this name to 15
        // characters, so a longer name passed in would never be found.
        std::ifstream(proc->path() / "comm") >> comm;
        if (comm == name) found += (found.empty() ? "pid " : ", pid ") + proc->path().filename().string();
    }
    return found;
}

// Writes information lines only: a scan at this computer does not need the daemon, so its absence
// leaves the exit code alone.
void CheckDaemon(Report& r) {
    const std::string daemon = ProcessesNamed("lumiscand");
    if (daemon.empty()) {
        r.Info("daemon: lumiscand is not running; other computers cannot scan here",
               "start it ('systemctl start lumiscand') if they should");
        return;
    }
    if (ProcessesNamed("avahi-daemon").empty())
        r.Info("daemon: lumiscand is running (" + daemon + ") but Avahi is not, so it is not announced",
               "start avahi-daemon so that other computers find the scanner");
    else
        r.Info("daemon: lumiscand is running (" + daemon +
               ") and announces itself through Avahi ('avahi-browse -rt _uscan._tcp' lists it)");
}

int Doctor() {
    const auto choice = lumikit::backends::ParseBackendChoice(std::getenv("LUMIKIT_DEVICE"));
    // Replay counts as simulated too, so both choices skip the USB bus and soften the findings
    // about the udev rule.
    Report r(choice == lumikit::backends::BackendChoice::Virtual ||
             choice == lumikit::backends::BackendChoice::Replay);
    bool permissionTrouble = false;
    // Has to come before CheckGroups, which needs to know whether a scanner refused for lack of
    // permission. The checks all run even after a failure, so one call shows everything there is
    // to put right.
    CheckScanners(r, permissionTrouble);
    CheckUdevRule(r);
    CheckGroups(r, permissionTrouble);
    CheckSettings(r);
    CheckStateFolder(r);
    CheckRuntime(r);
    CheckDaemon(r);
    if (!r.Failed()) std::printf("a scan can work\n");
    return r.Failed() ? kExitFailure : kExitOk;
}

// The subcommand has no options and the context is not used, so the returned function captures
// nothing; the device choice is read from LUMIKIT_DEVICE when it runs.
CommandRun AddDoctorCommand(CLI::App& tool, const ToolContext&) {
    tool.add_subcommand("doctor",
                        "check what a scan needs (scanner, permissions, settings, folders, lock) and "
                        "say what to do about what is wrong");
    return [] { return Doctor(); };
}

}  // namespace

LUMISCAN_COMMAND(doctor, AddDoctorCommand);

}  // namespace lumiscan
