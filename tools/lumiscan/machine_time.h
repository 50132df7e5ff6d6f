// The machine time of a page for -v: the connection with the lamp's warm-up, the
// calibration, the carriage's run to the area and the scan itself, on the scanner's own
// clock (virtual seconds on the virtual scanner, real seconds on a real one).
#pragma once

#include <string>

namespace lumiscan {

struct MachineTime {
    double warmUp = 0, calibration = 0, travel = 0, scan = 0;
    long pauses = -1;  // -1: the machine does not say
};

// "machine time: warm-up W s, calibration C s, travel T s, scan S s (P pauses), total X s";
// without the pauses when they are not known.
std::string MachineTimeLine(const MachineTime& t);

}  // namespace lumiscan
