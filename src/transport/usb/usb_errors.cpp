/*
 * Turns a libusb result code and the place of a device into an error kind and a message that ends
 * in a next step. ExplainUsbError builds the text around the node path from DeviceNodePath.
 * DeviceNodeHolders finds out from /proc who has such a node open; its result can be passed on as
 * the holder, which is used for a busy device only.
 */
#include "transport/usb/usb_errors.h"

#include <libusb.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "transport/usb/usb_service.h"

namespace lumikit::transport::usb {

namespace fs = std::filesystem;

std::string DeviceNodePath(uint16_t bus, uint8_t address) {
    // The longest result, with a five-digit bus and a three-digit address, takes 22 characters and
    // the terminator; bus 1, address 7 gives /dev/bus/usb/001/007.
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", bus, address);
    return path;
}

std::string DeviceNodeHolders(const std::string& node) {
    std::string holders;
    std::error_code ec;
    // Processes can end during the walk. Errors inside one process go to codes of their own, so
    // they only pass over that process, while an error on /proc itself ends the walk with what was
    // found so far.
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fec;
        bool holds = false;
        for (fs::directory_iterator fd(proc->path() / "fd", fec), fend; !fec && fd != fend;
             fd.increment(fec)) {
            std::error_code lec;
            // An open descriptor shows up in fd as a symlink to the file's path, so the text is
            // compared with the node; one match is enough to list the process once.
            if (fs::read_symlink(fd->path(), lec) == node) {
                holds = true;
                break;
            }
        }
        if (!holds) continue;
        std::string name;
        // The process may have ended by now and comm be unreadable; name then stays empty and "a
        // process" is written.
        std::ifstream(proc->path() / "comm") >> name;
        holders += (holders.empty() ? "" : ", ") + (name.empty() ? std::string("a process") : name) +
                   " (pid " + pid + ")";
    }
    return holders;
}

DeviceError ExplainUsbError(int rc, const UsbPlace& place, const std::string& holder) {
    const std::string node = DeviceNodePath(place.bus, place.address);
    const std::string scanner = "the scanner " + place.name + " (" + node + ")";
    switch (rc) {
        case LIBUSB_ERROR_ACCESS:
            return {DeviceErrorKind::Permission,
                    "no permission to open " + scanner +
                        ". Next: install the udev rule 60-lumikit.rules (into /etc/udev/rules.d or "
                        "/lib/udev/rules.d), run 'udevadm control --reload' and replug the scanner, or join "
                        "the group that owns " +
                        node + "; 'lumiscan doctor' shows which of these is missing"};
        case LIBUSB_ERROR_BUSY:
            return {DeviceErrorKind::Busy,
                    scanner + " is in use by " +
                        (holder.empty() ? std::string("another program or a kernel driver") : holder) +
                        ". Next: end that program (or unbind the driver) and try again"};
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
            return {DeviceErrorKind::NoDevice, scanner +
                                                   " is gone: unplugged or switched off. Next: plug it in, "
                                                   "switch it on and try again"};
        case LIBUSB_ERROR_PIPE:
            return {DeviceErrorKind::Stall, scanner +
                                                " stalled a transfer, and again after its halt was cleared. "
                                                "Next: switch the scanner off and on"};
        case LIBUSB_ERROR_TIMEOUT:
            return {DeviceErrorKind::Timeout,
                    scanner + " did not answer within " + std::to_string(kTransferTimeoutMs) +
                        " ms. Next: check the cable and the power supply, then switch "
                        "the scanner off and on"};
        default:
            return {DeviceErrorKind::Other, "USB error on " + scanner + ": " + libusb_strerror(rc) +
                                                ". Next: unplug the scanner, plug it in again and try again"};
    }
}

}  // namespace lumikit::transport::usb
