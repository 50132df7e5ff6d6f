#include "progress.h"

#include <cstdio>

#include "lumikit/machine_time.h"

#include <unistd.h>

namespace lumiscan {

Progress::Progress(bool enabled, long total, std::string label)
    : m_enabled(enabled && total > 0),
      m_terminal(::isatty(STDERR_FILENO) != 0),
      m_total(total),
      m_label(std::move(label)),
      m_start(LK_MachineSeconds()) {}

void Progress::Update(long done) {
    if (!m_enabled) return;
    const int percent = static_cast<int>(done * 100 / m_total);
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    if (!m_terminal) {
        std::fprintf(stderr, "%s: %d%%\n", m_label.c_str(), percent);
        return;
    }
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    // The machine's own rate (lines per second of its clock) gives the time left: on the
    // virtual scanner the time the page would take on the real machine.
    const double elapsed = LK_MachineSeconds() - m_start;
    if (done > 0 && percent < 100) {
        const long left = static_cast<long>(elapsed * (m_total - done) / done + 0.5);
        std::fprintf(stderr, "\r%s [%s] %3d%%  %ld:%02ld left ", m_label.c_str(), bar, percent, left / 60,
                     left % 60);
    } else {
        std::fprintf(stderr, "\r%s [%s] %3d%%            ", m_label.c_str(), bar, percent);
    }
    std::fflush(stderr);
}

void Progress::End() {
    if (m_enabled && m_terminal && m_lastPercent >= 0) std::fputc('\n', stderr);
    // A second End prints nothing, and the next Update reports again.
    m_lastPercent = -1;
}

}  // namespace lumiscan
