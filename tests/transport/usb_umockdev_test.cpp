// The USB backend end to end through libusb, against scanners faked by umockdev: a
// testbed supplies the sysfs entries and device nodes, and a handler in this test
// answers the usbdevfs ioctls that libusb sends (claiming, bulk and control URBs).
//
// umockdev works by preloading a library that redirects /sys and /dev, so the test
// runs its body in a re-executed copy of this program with that library preloaded.
// libumockdev itself is loaded at run time, so the build does not depend on it; when
// it is missing the test is skipped.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumikit/transport.h"
#include "transport/device_service.h"
#include "transport/sti_transport.h"
#include "transport/usb/usb_service.h"

namespace lumikit::transport::usb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr const char* kChildMarker = "LUMIKIT_UMOCKDEV_CHILD";

// ---- the few umockdev / GObject entry points the test needs ---------------------

// Mirrors the public UMockdevIoctlData instance struct (a GObject, then the fields).
struct IoctlData {
    void* typeClass;
    unsigned refCount;
    void* qdata;
    uint8_t* data;
    int dataLen;
    unsigned long clientAddr;
    void* priv;
};

struct Umockdev {
    void* (*testbedNew)();
    int (*addFromString)(void* testbed, const char* text, void** error);
    void* (*ioctlBaseNew)();
    int (*attachIoctl)(void* testbed, const char* devnode, void* handler, void** error);
    unsigned long (*getRequest)(void* client);
    IoctlData* (*getArg)(void* client);
    const char* (*getDevnode)(void* client);
    IoctlData* (*resolve)(IoctlData* data, size_t offset, size_t length, void** error);
    void (*complete)(void* client, long result, int error);
    unsigned long (*signalConnect)(void* instance, const char* signal, void (*handler)(), void* data,
                                   void* destroy, int flags);
    void* (*objectRef)(void* object);
    void (*objectUnref)(void* object);

    bool Load() {
        void* lib = dlopen("libumockdev.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (!lib) return false;
        auto get = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        return get(testbedNew, "umockdev_testbed_new") &&
               get(addFromString, "umockdev_testbed_add_from_string") &&
               get(ioctlBaseNew, "umockdev_ioctl_base_new") &&
               get(attachIoctl, "umockdev_testbed_attach_ioctl") &&
               get(getRequest, "umockdev_ioctl_client_get_request") &&
               get(getArg, "umockdev_ioctl_client_get_arg") &&
               get(getDevnode, "umockdev_ioctl_client_get_devnode") &&
               get(resolve, "umockdev_ioctl_data_resolve") &&
               get(complete, "umockdev_ioctl_client_complete") &&
               get(signalConnect, "g_signal_connect_data") && get(objectRef, "g_object_ref") &&
               get(objectUnref, "g_object_unref");
    }
};

Umockdev g_um;

// ---- the faked devices ---------------------------------------------------------

struct FakeDevice {
    std::vector<std::string> strings;  // string descriptors 1..n
    std::vector<Bytes> bulkOut;        // payload of every bulk-out URB
    std::deque<uint8_t> answer;        // bytes bulk-in URBs deliver
    bool unplugged = false;
    int ioctls = 0;
    int submitsAfterUnplug = 0;
    int releases = 0;
    int stalls = 0;  // bulk URBs still to stall
    int clearHalts = 0;
    bool claimedElsewhere = false;  // claiming its interface answers EBUSY
};

struct FakeBus {
    std::mutex mutex;
    std::map<std::string, FakeDevice> devices;           // by device node
    std::map<std::string, std::deque<IoctlData*>> done;  // completed URBs awaiting reaping
};

FakeBus g_bus;

// Answers one control URB: GET_DESCRIPTOR for strings; nothing else is asked.
int AnswerControl(FakeDevice& dev, uint8_t* buffer, int length) {
    if (length < 8) return -EINVAL;
    const uint8_t request = buffer[1];
    const uint8_t type = buffer[3], index = buffer[2];
    const int wanted = std::min(length - 8, buffer[6] | buffer[7] << 8);
    if (request != 6 || type != 3) return -EPIPE;
    Bytes desc;
    if (index == 0) {
        desc = {4, 3, 0x09, 0x04};  // US English
    } else if (index <= dev.strings.size()) {
        const std::string& s = dev.strings[index - 1];
        desc = {uint8_t(2 + 2 * s.size()), 3};
        for (char c : s) desc.insert(desc.end(), {uint8_t(c), 0});
    } else {
        return -EPIPE;
    }
    const int n = std::min<int>(wanted, int(desc.size()));
    std::memcpy(buffer + 8, desc.data(), size_t(n));
    return n;
}

// What a submitted URB does: a bulk URB may stall; a control URB asks for a descriptor;
// bulk-out records its payload and bulk-in delivers the answer bytes. Result: the
// transferred length, a negative errno, or INT32_MIN for a URB type the fake knows not.
int RunUrb(FakeDevice& dev, usbdevfs_urb& urb, uint8_t* data) {
    if (urb.type == USBDEVFS_URB_TYPE_BULK && dev.stalls > 0) {
        --dev.stalls;
        return -EPIPE;
    }
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) return AnswerControl(dev, data, urb.buffer_length);
    if (urb.type != USBDEVFS_URB_TYPE_BULK) return INT32_MIN;
    if (!(urb.endpoint & 0x80)) {
        dev.bulkOut.emplace_back(data, data + urb.buffer_length);
        return urb.buffer_length;
    }
    int actual = 0;
    while (actual < urb.buffer_length && !dev.answer.empty()) {
        data[actual++] = dev.answer.front();
        dev.answer.pop_front();
    }
    return actual;
}

// USBDEVFS_SUBMITURB: the URB runs at once and waits to be reaped.
std::pair<long, int> SubmitUrb(FakeDevice& dev, const std::string& node, IoctlData* arg) {
    if (dev.unplugged) {
        ++dev.submitsAfterUnplug;
        return {-1, ENODEV};
    }
    // The argument is the client's pointer to its URB; the URB's buffer is another
    // pointer inside it.
    IoctlData* urbData = g_um.resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!urbData) return {-1, EFAULT};
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    IoctlData* buf =
        g_um.resolve(urbData, offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length), nullptr);
    if (!buf) return {-1, EFAULT};
    const int actual = RunUrb(dev, *urb, buf->data);
    if (actual == INT32_MIN) return {-1, EINVAL};
    urb->status = actual < 0 ? actual : 0;
    urb->actual_length = actual < 0 ? 0 : actual;
    g_bus.done[node].push_back(static_cast<IoctlData*>(g_um.objectRef(urbData)));
    return {0, 0};
}

// USBDEVFS_REAPURB(NDELAY): hands back the oldest completed URB's address.
std::pair<long, int> ReapUrb(const FakeDevice& dev, const std::string& node, IoctlData* arg) {
    auto& queue = g_bus.done[node];
    if (queue.empty()) return {-1, dev.unplugged ? ENODEV : EAGAIN};
    IoctlData* urb = queue.front();
    queue.pop_front();
    const unsigned long address = urb->clientAddr;
    IoctlData* out = g_um.resolve(arg, 0, sizeof address, nullptr);
    if (!out) return {-1, EFAULT};
    std::memcpy(out->data, &address, sizeof address);
    g_um.objectUnref(urb);
    return {0, 0};
}

int HandleIoctl(void* /*base*/, void* client, void* /*data*/) {
    const unsigned long request = g_um.getRequest(client);
    const std::string node = g_um.getDevnode(client);
    IoctlData* arg = g_um.getArg(client);
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    FakeDevice& dev = g_bus.devices[node];
    ++dev.ioctls;
    auto finish = [client](std::pair<long, int> result) {
        g_um.complete(client, result.first, result.second);
        return 1;
    };
    const std::pair<long, int> ok{0, 0};

    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            IoctlData* caps = g_um.resolve(arg, 0, sizeof(uint32_t), nullptr);
            if (!caps) return finish({-1, EFAULT});
            std::memset(caps->data, 0, sizeof(uint32_t));
            return finish(ok);
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
            return finish(dev.claimedElsewhere ? std::pair<long, int>{-1, EBUSY} : ok);
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_IOCTL:  // binding the kernel driver again after release
            return finish(ok);
        case USBDEVFS_RELEASEINTERFACE: ++dev.releases; return finish(ok);
        case USBDEVFS_CLEAR_HALT: ++dev.clearHalts; return finish(ok);
        case USBDEVFS_GETDRIVER: return finish({-1, ENODATA});
        case USBDEVFS_RESET: return finish(dev.unplugged ? std::pair<long, int>{-1, ENODEV} : ok);
        case USBDEVFS_DISCARDURB: return finish({-1, EINVAL});
        case USBDEVFS_SUBMITURB: return finish(SubmitUrb(dev, node, arg));
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: return finish(ReapUrb(dev, node, arg));
        default: return 0;  // umockdev's own handling
    }
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

// A device record in umockdev's text format: sysfs attributes, udev properties and
// the raw descriptors libusb reads from sysfs.
std::string DeviceRecord(const std::string& name, int devnum, uint16_t vid, uint16_t pid, bool withStrings,
                         bool bulkPipes) {
    Bytes desc = {18,
                  1,
                  0x00,
                  0x02,
                  0xFF,
                  0xFF,
                  0xFF,
                  64,
                  uint8_t(vid),
                  uint8_t(vid >> 8),
                  uint8_t(pid),
                  uint8_t(pid >> 8),
                  0x00,
                  0x01,
                  uint8_t(withStrings ? 1 : 0),
                  uint8_t(withStrings ? 2 : 0),
                  0,
                  1};
    const Bytes config = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0};
    desc.insert(desc.end(), config.begin(), config.end());
    const uint8_t type = bulkPipes ? 2 : 3;  // bulk, or interrupt
    desc.insert(desc.end(), {7, 5, 0x81, type, 64, 0, 0, 7, 5, 0x02, type, 64, 0, 0});
    char devnode[32];
    std::snprintf(devnode, sizeof devnode, "bus/usb/001/%03d", devnum);
    char ids[64];
    std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", vid, pid);
    return "P: /devices/pci0000:00/0000:00:14.0/usb1/" + name + "\n" + "N: " + devnode + "\n" +
           "E: DEVNAME=/dev/" + devnode + "\n" + "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n" +
           "E: BUSNUM=001\nE: DEVNUM=" + std::string(devnode + 12) + "\n" +
           "A: busnum=1\\n\nA: devnum=" + std::to_string(devnum) + "\\n\n" +
           "A: speed=12\\n\nA: bConfigurationValue=1\\n\n" + ids +
           "A: dev=189:" + std::to_string(devnum - 1) + "\\n\n" + "H: descriptors=" + Hex(desc) + "\n";
}

constexpr const char* kKnownNode = "/dev/bus/usb/001/005";

// The testbed: 1-3, a scanner the shipped table knows; 1-4, unknown, named by its
// strings; 1-5, unknown and without bulk pipes, which must not even be opened.
void SetUpTestbed() {
    ASSERT_TRUE(g_um.Load());
    void* testbed = g_um.testbedNew();
    ASSERT_NE(testbed, nullptr);
    const std::string records[] = {DeviceRecord("1-3", 5, 0x2c5b, 0x0471, false, true),
                                   DeviceRecord("1-4", 6, 0x1234, 0x5678, true, true),
                                   DeviceRecord("1-5", 7, 0x1234, 0x9999, true, false)};
    for (const std::string& record : records)
        ASSERT_TRUE(g_um.addFromString(testbed, record.c_str(), nullptr));
    {
        std::lock_guard<std::mutex> lock(g_bus.mutex);
        g_bus.devices["/dev/bus/usb/001/006"].strings = {"Acme Imaging", "Flatbed 2000"};
        g_bus.devices["/dev/bus/usb/001/007"].strings = {"Korvane", "Korvane Pictaro M470C"};
    }
    void* handler = g_um.ioctlBaseNew();
    g_um.signalConnect(handler, "handle-ioctl", reinterpret_cast<void (*)()>(&HandleIoctl), nullptr, nullptr,
                       0);
    for (const char* node : {kKnownNode, "/dev/bus/usb/001/006", "/dev/bus/usb/001/007"})
        ASSERT_TRUE(g_um.attachIoctl(testbed, node, handler, nullptr)) << node;
}

// Listing: the table names the known scanner, string descriptors the other.
void ExpectListing() {
    auto service = CreateUsbDeviceService();
    ASSERT_NE(service, nullptr);
    std::vector<DeviceInfo> list;
    ASSERT_TRUE(service->ListDevices(list));
    std::vector<std::vector<std::string>> names;
    for (const DeviceInfo& d : list) names.push_back({d.internalName, d.vendor, d.description});
    std::sort(names.begin(), names.end());
    const std::vector<std::vector<std::string>> expected = {{"1-3", "Korvane", "Korvane Pictaro M470C"},
                                                            {"1-4", "Acme Imaging", "Flatbed 2000"}};
    EXPECT_EQ(names, expected);
}

// What went out on the known scanner's bulk pipe for the register block `regs`, a
// register read and a two-byte bulk read.
void ExpectBulkOut(const Bytes& regs) {
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    Bytes block = {0x02, 0x08, 0x00, 0x3C};
    block.insert(block.end(), regs.begin(), regs.begin() + 60);
    block.insert(block.end(), {0x02, 0x44, 0x00, 0x1B});
    block.insert(block.end(), regs.begin() + 60, regs.end());
    const std::vector<Bytes> expected = {block, {0x01, 0x07, 0x00, 0x01}, {0x01, 0x00, 0x00, 0x02}};
    EXPECT_EQ(g_bus.devices[kKnownNode].bulkOut, expected);
    EXPECT_EQ(g_bus.devices["/dev/bus/usb/001/007"].ioctls, 0) << "a device without bulk pipes was opened";
}

// A register read and a bulk read deliver the scanner's answer bytes.
void ExpectReads() {
    {
        std::lock_guard<std::mutex> lock(g_bus.mutex);
        g_bus.devices[kKnownNode].answer = {0x5A, 0x11, 0x22};
    }
    uint8_t value = 0;
    ASSERT_EQ(SC_RegIn(0x07, &value), 1);
    EXPECT_EQ(value, 0x5A);
    Bytes two(2);
    ASSERT_EQ(SC_BulkIn(0x00, two.data(), 2, 0), 1);
    EXPECT_EQ(two, (Bytes{0x11, 0x22}));
}

// The transport opens the scanner and speaks the protocol over its bulk pipes. This
// program links no backend selection: the USB service is the transport's factory.
void ExpectTransfers() {
    SetDeviceServiceFactory([] { return CreateUsbDeviceService(); });
    ASSERT_EQ(SC_Open(), 1);
    Bytes regs(87);
    for (size_t i = 0; i < regs.size(); ++i) regs[i] = uint8_t(0x80 + i);
    ASSERT_EQ(SC_BulkOut(0x08, regs.data(), 87, 1), 1);
    ExpectReads();
    ExpectBulkOut(regs);
    EXPECT_TRUE(fs::exists(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "lumikit-usb-1-3.lock"));
}

// Unplugged: the failed transfer reports 0, and nothing more goes to the device (not
// even the reset) until it is opened again.
void ExpectUnplugStopsTraffic() {
    {
        std::lock_guard<std::mutex> lock(g_bus.mutex);
        g_bus.devices[kKnownNode].unplugged = true;
    }
    uint8_t value = 0;
    EXPECT_EQ(SC_RegOut(0x07, 0x01), 0);
    EXPECT_EQ(SC_RegIn(0x07, &value), 0);
    EXPECT_EQ(SC_Reset(), 0);
    EXPECT_EQ(SC_Close(), 1);
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    EXPECT_EQ(g_bus.devices[kKnownNode].submitsAfterUnplug, 1);
    EXPECT_EQ(g_bus.devices[kKnownNode].releases, 1);
}

void RunUnderUmockdev() {
    SetUpTestbed();
    if (testing::Test::HasFatalFailure()) return;
    ExpectListing();
    ExpectTransfers();
    if (testing::Test::HasFatalFailure()) return;
    ExpectUnplugStopsTraffic();
}

// A stalled endpoint: its halt is cleared and the transfer tried once more; a second
// stall fails the transfer and says so.
void SetStalls(int stalls) {
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    g_bus.devices[kKnownNode].stalls = stalls;
}

void ExpectOneStallCleared() {
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    const FakeDevice& dev = g_bus.devices[kKnownNode];
    EXPECT_EQ(dev.clearHalts, 1);
    EXPECT_EQ(dev.bulkOut, (std::vector<Bytes>{{0x00, 0x07, 0x00, 0x01, 0x01}}));
}

void ExpectStallReported() {
    const DeviceError error = TheTransport().CurrentDevice()->LastError();
    EXPECT_EQ(error.kind, DeviceErrorKind::Stall);
    EXPECT_NE(error.message.find("stalled a transfer, and again after its halt was cleared"),
              std::string::npos)
        << error.message;
    EXPECT_NE(error.message.find(kKnownNode), std::string::npos) << error.message;
}

void RunStallsUnderUmockdev() {
    {
        std::lock_guard<std::mutex> lock(g_bus.mutex);
        g_bus.devices[kKnownNode] = FakeDevice{};
    }
    ASSERT_EQ(SC_Open(), 1);
    SetStalls(1);
    EXPECT_EQ(SC_RegOut(0x07, 0x01), 1);
    ExpectOneStallCleared();
    SetStalls(2);
    EXPECT_EQ(SC_RegOut(0x07, 0x02), 0);
    ExpectStallReported();
    EXPECT_EQ(SC_Close(), 1);
}

// The environment of the re-executed copy: the caller's, with umockdev preloaded and a
// runtime folder of its own. Made before forking: between fork and exec only
// async-signal-safe calls are allowed.
std::vector<std::string> ChildEnvironment(const std::string& runtimeDir) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    const std::string oldPreload = env["LD_PRELOAD"];
    env["LD_PRELOAD"] = "libumockdev-preload.so.0" + (oldPreload.empty() ? "" : ":" + oldPreload);
    env[kChildMarker] = "1";
    env["XDG_RUNTIME_DIR"] = runtimeDir;
    env["LUMIKIT_DEVICE"] = "usb";
    env["LUMIKIT_DATA_DIR"] = LUMIKIT_SOURCE_DIR "/data";
    // glib keeps its type system for the life of the process; and the preloaded
    // library comes before the sanitizer runtime.
    env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
}

// Runs this test again in a copy of the program with umockdev preloaded; `status` is
// the copy's wait status.
void RunChildCopy(const std::string& runtimeDir, int& status) {
    std::vector<std::string> entries = ChildEnvironment(runtimeDir);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=UsbUnderUmockdev.ListsOpensTransfersAndNoticesUnplugging";
    char name[] = "test_transport";
    char* argv[] = {name, filter.data(), nullptr};

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

TEST(UsbUnderUmockdev, ListsOpensTransfersAndNoticesUnplugging) {
    if (std::getenv(kChildMarker)) {
        RunUnderUmockdev();
        if (HasFatalFailure()) return;
        RunStallsUnderUmockdev();
        return;
    }
    void* probe = dlopen("libumockdev.so.0", RTLD_LAZY);
    if (!probe) GTEST_SKIP() << "libumockdev is not installed";
    dlclose(probe);

    char dirTemplate[] = "/tmp/lumikit-umockdev-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string runtimeDir = dirTemplate;
    int status = 0;
    RunChildCopy(runtimeDir, status);
    fs::remove_all(runtimeDir);
    ASSERT_TRUE(WIFEXITED(status)) << "the umockdev run died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the umockdev run failed (its output is above)";
}

}  // namespace
}  // namespace lumikit::transport::usb
