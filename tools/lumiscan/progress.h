// The progress of a scan on stderr: a bar with the time left on a terminal, plain
// percentages (one line each) when stderr goes to a file or a pipe. The time left comes
// from the lines the machine has made per second of its own clock.
#pragma once

#include <string>

namespace lumiscan {

class Progress {
public:
    Progress(bool enabled, long total, std::string label);
    void Update(long done);
    // Ends the bar's line.
    void End();

private:
    bool m_enabled;
    bool m_terminal;
    long m_total;
    std::string m_label;
    int m_lastPercent = -1;
    double m_start;  // seconds on the machine's clock
};

}  // namespace lumiscan
