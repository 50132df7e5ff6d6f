// The engine's diagnostic log, "LM9831Log.txt" in the current directory.
//
// Each call opens the file, writes one line and closes it again, so the log survives
// a crash up to its last line. The first line of the process starts the file afresh;
// every later line (even across connections) is appended.
#pragma once

#include <functional>
#include <string>

namespace lumikit::engine {

inline constexpr char kLogFileName[] = "LM9831Log.txt";

// Produces the register dump that follows a log line when asked for: the text to
// append (empty when the registers could not be read). The device object supplies it.
using RegisterDump = std::function<std::string()>;

// Writes `text` and a newline when `logSwitch` is non-zero, then what `dump` returns
// when a dump is given. 1 when the line was written; 0 when logging is off or the
// file could not be opened or written.
int WriteEngineLog(int logSwitch, const char* text, const RegisterDump& dump = nullptr);

// Makes the next log line start the file afresh again, as in a new process. For tests.
void ResetEngineLogForTesting();

}  // namespace lumikit::engine
