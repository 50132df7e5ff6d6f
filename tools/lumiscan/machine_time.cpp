#include "machine_time.h"

#include <cstdio>

namespace lumiscan {

std::string MachineTimeLine(const MachineTime& t) {
    char pauses[48] = "";
    if (t.pauses >= 0) std::snprintf(pauses, sizeof pauses, " (%ld pauses)", t.pauses);
    // The total is the sum of the figures as shown, so that the line adds up.
    auto shown = [](double s) { return static_cast<double>(static_cast<long long>(s * 10 + 0.5)) / 10; };
    const double total = shown(t.warmUp) + shown(t.calibration) + shown(t.travel) + shown(t.scan);
    char line[200];
    std::snprintf(
        line, sizeof line,
        "machine time: warm-up %.1f s, calibration %.1f s, travel %.1f s, scan %.1f s%s, total %.1f s",
        shown(t.warmUp), shown(t.calibration), shown(t.travel), shown(t.scan), pauses, total);
    return line;
}

}  // namespace lumiscan
