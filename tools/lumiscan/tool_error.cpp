/*
 * Chooses the advice that goes with a failed write by searching the error's text, and holds the
 * exit code list shown to users.
 */
#include "tool_error.h"

#include <cerrno>
#include <cstring>

namespace lumiscan {

// The error arrives as text, not as a number, so a match needs the message to carry strerror's
// wording for the current locale. The first match wins.
std::string NextForWriteError(const std::string& error) {
    if (error.find(std::strerror(EFBIG)) != std::string::npos)
        return "Next: the file size limit (ulimit -f) was reached; raise it, or scan a smaller area or "
               "resolution";
    if (error.find(std::strerror(EDQUOT)) != std::string::npos)
        return "Next: the disk quota is used up; free some space";
    if (error.find("(TMPDIR)") != std::string::npos)
        return "Next: set TMPDIR to a folder that exists and can be written, or leave it unset";
    // Whatever matched nothing above ends here, an empty message included.
    return "Next: check the free space";
}

// The text is written by hand, so a change to ExitCode must be made here too. Codes 20 and 128+N
// are not in that enum.
const char* ExitCodeTable() {
    return "Exit codes:\n"
           "  0   success\n"
           "  1   other failure\n"
           "  2   command-line error (unknown option, bad value)\n"
           "  3   an option is out of the scanner's range\n"
           "  4   no scanner connected\n"
           "  5   the scanner is in use by another process\n"
           "  6   the carriage did not reach its home position\n"
           "  7   the scanner's model is not in the settings, or its settings are unusable\n"
           "  8   no permission to use the scanner's USB device\n"
           "  9   a transfer from the scanner failed\n"
           "  10  the output cannot be written\n"
           "  20  a replayed capture (-d replay:FILE) differs from what was sent\n"
           "  128+N  stopped by signal N (130 Ctrl+C, 143 SIGTERM, 129 SIGHUP)\n";
}

}  // namespace lumiscan
