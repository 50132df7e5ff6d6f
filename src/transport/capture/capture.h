// Recording a run's traffic with the scanner: with LUMIKIT_USB_CAPTURE=FILE every
// transfer the process makes to a scanner (bulk out and in, with data, status and
// time stamps) goes into FILE as a pcap file of link type 220, the format tcpdump and
// Wireshark write for Linux's usbmon; FILE.state beside it keeps the settings and the
// stored state the run started from (capture_state.h).
//
// The recording sits at the device seam, around whatever device service the
// transport uses, so the USB backend and the virtual scanner are recorded alike, and
// it only watches: every call goes through unchanged, with the same result. A
// recording that cannot be written is reported once on stderr and the run goes on
// unrecorded. With the variable unset the service is handed back untouched.
#pragma once

#include <memory>
#include <string>

#include "transport/device.h"

namespace lumikit::transport::capture {

inline constexpr const char* kCaptureVariable = "LUMIKIT_USB_CAPTURE";

// `service` itself when no recording is asked for, else a service that records every
// device it opens.
std::unique_ptr<DeviceService> WrapForCapture(std::unique_ptr<DeviceService> service);

// The place a device without a bus of its own (the virtual scanner) is given in a
// recording.
inline constexpr uint16_t kUnboundBus = 1;
inline constexpr uint8_t kUnboundAddress = 2;

}  // namespace lumikit::transport::capture
