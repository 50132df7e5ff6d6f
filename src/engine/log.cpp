#include "engine/log.h"

#include <atomic>
#include <cstdio>

namespace lumikit::engine {

namespace {

std::atomic<bool> g_logStarted{false};

}  // namespace

int WriteEngineLog(int logSwitch, const char* text, const RegisterDump& dump) {
    if (!logSwitch) return 0;
    std::FILE* file = std::fopen(kLogFileName, g_logStarted.load() ? "a" : "w");
    if (!file) return 0;
    g_logStarted = true;
    // Written as data, not as a format: log texts carry settings and file names.
    if (text) std::fputs(text, file);
    std::fputc('\n', file);
    if (dump) {
        std::string registers = dump();
        std::fwrite(registers.data(), 1, registers.size(), file);
    }
    std::fclose(file);
    return 1;
}

void ResetEngineLogForTesting() { g_logStarted = false; }

}  // namespace lumikit::engine
