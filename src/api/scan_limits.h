// What a connected scanner allows, from its capability record: the range of resolutions
// and the size of the glass. Header only, so that the command-line tool, which drives
// the scanner through the hardware interface and links no copy of this layer, checks its
// options against the same figures the scanner interface's option table offers.
#pragma once

#include "lumikit/records.h"

namespace lumikit::api {

struct ScanLimits {
    int minDpi = 0, maxDpi = 0, opticalDpi = 0;
    double glassWidthMm = 0, glassHeightMm = 0;
};

inline ScanLimits LimitsOf(const ScannerCaps& caps) {
    constexpr double kMmPerInch = 25.4;
    ScanLimits l;
    l.opticalDpi = caps.nXResolutions[0] > 0 ? caps.nXResolutions[0] : 300;
    l.minDpi = caps.nScanDPImin > 0 ? caps.nScanDPImin : 50;
    // Above the scanner's own maximum the service interpolates, up to twice that.
    l.maxDpi = 2 * (caps.nScanDPImax > 0 ? caps.nScanDPImax : l.opticalDpi);
    l.glassWidthMm = (caps.nWindowRight[0] - caps.nWindowLeft[0]) * kMmPerInch / l.opticalDpi;
    l.glassHeightMm = (caps.nWindowBottom[0] - caps.nWindowTop[0]) * kMmPerInch / l.opticalDpi;
    return l;
}

}  // namespace lumikit::api
