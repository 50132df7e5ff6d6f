// What the USB backend says about a libusb failure: the cause and the next step.
#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "transport/usb/usb_errors.h"

namespace lumikit::transport::usb {
namespace {

// Each table row pairs a libusb code with the expected error kind and message fragments. Matching
// fragments rather than whole texts lets the wording between them change.
TEST(UsbErrors, EachFailureNamesItsCauseAndTheNextStep) {
    // The node path in the messages is built from the last two numbers, zero-padded to three
    // digits: bus 1, device 9 gives /dev/bus/usb/001/009.
    const UsbPlace place{"1-4.2", 1, 9};
    struct Case {
        int rc;
        DeviceErrorKind kind;
        std::vector<std::string> said;
    } cases[] = {
        {LIBUSB_ERROR_ACCESS,
         DeviceErrorKind::Permission,
         {"no permission to open the scanner 1-4.2 (/dev/bus/usb/001/009)", "udev rule 60-lumikit.rules",
          "group that owns /dev/bus/usb/001/009", "lumiscan doctor"}},
        {LIBUSB_ERROR_BUSY,
         DeviceErrorKind::Busy,
         {"is in use by another program or a kernel driver", "Next: end"}},
        {LIBUSB_ERROR_NO_DEVICE,
         DeviceErrorKind::NoDevice,
         {"is gone: unplugged or switched off", "plug it in"}},
        {LIBUSB_ERROR_PIPE, DeviceErrorKind::Stall, {"stalled a transfer", "switch the scanner off and on"}},
        {LIBUSB_ERROR_TIMEOUT, DeviceErrorKind::Timeout, {"did not answer within 5000 ms", "cable"}},
        {LIBUSB_ERROR_OVERFLOW, DeviceErrorKind::Other, {"USB error on the scanner 1-4.2", "Next: unplug"}},
    };
    for (const Case& c : cases) {
        const DeviceError e = ExplainUsbError(c.rc, place);
        EXPECT_EQ(e.kind, c.kind) << c.rc;
        for (const auto& s : c.said) EXPECT_NE(e.message.find(s), std::string::npos) << e.message;
    }
    // A holder passed as third argument takes the place of the generic "another program or a
    // kernel driver".
    EXPECT_NE(ExplainUsbError(LIBUSB_ERROR_BUSY, place, "simple-scan (pid 4242)")
                  .message.find("in use by simple-scan (pid 4242)"),
              std::string::npos);
}

// The test process is itself the holder: mkstemp leaves the file open, so its own pid must be
// listed.
TEST(UsbErrors, TheProgramsThatHoldADeviceNodeAreFound) {
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/lumikit-node-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string holders = DeviceNodeHolders(path);
    EXPECT_NE(holders.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << holders;
    // Closed before the second lookup, which must then find no holder and return an empty string.
    close(fd);
    unlink(path);
    EXPECT_EQ(DeviceNodeHolders(path), "");
}

}  // namespace
}  // namespace lumikit::transport::usb
