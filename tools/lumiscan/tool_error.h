// How lumiscan fails: every failure names its cause and a next step, and leaves with an
// exit code of its own, so that scripts can tell the causes apart.
#pragma once

#include <stdexcept>
#include <string>

namespace lumiscan {

// The exit codes, as listed in --help and the manual page.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,       // anything not listed below
    kExitUsage = 2,         // unknown option, bad value, options that do not go together
    kExitOutOfRange = 3,    // an option outside the range the scanner takes
    kExitNoScanner = 4,     // no scanner connected
    kExitBusy = 5,          // the scanner is in use by another process
    kExitNotHome = 6,       // the carriage did not reach its home position
    kExitUnknownModel = 7,  // the scanner's model is not in the settings, or they are unusable
    kExitPermission = 8,    // no permission on the USB device
    kExitTransfer = 9,      // a transfer from the scanner failed
    kExitOutput = 10,       // the output cannot be written
};

// The text for --help and the manual page: one line per code.
const char* ExitCodeTable();

class ToolError : public std::runtime_error {
public:
    ToolError(int code, const std::string& message) : std::runtime_error(message), m_code(code) {}
    int Code() const { return m_code; }

private:
    int m_code;
};

// The next step for a failed write, by what the system said ("No space left on device",
// "File too large"...).
std::string NextForWriteError(const std::string& error);

[[noreturn]] inline void Fail(int code, const std::string& message) { throw ToolError(code, message); }

}  // namespace lumiscan
