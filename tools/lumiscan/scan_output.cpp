#include "scan_output.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/syscalls.h"

#include "interrupt.h"
#include "tool_error.h"

namespace lumiscan {

namespace sys = lumikit::platform::sys;

namespace {

// "scan.png" gives ".", "/tmp/scan.png" gives "/tmp", and "/scan.png" keeps its slash to give "/".
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::string ScanOutput::PartialName(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot starts an extension only within the last path part and not as its first character:
    // "a.b/scan" and ".png" both get the suffix at the end. Without a slash, npos + 1 wraps to 0,
    // so the last test still catches a leading dot.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path + ".partial";
    return path.substr(0, dot) + ".partial" + path.substr(dot);
}

ScanOutput::ScanOutput(const std::string& path, ImageFormat format, const OutputColour& colour,
                       const PdfOptions& pdf)
    : m_name(path.empty() ? "standard output" : path), m_toStdout(path.empty()) {
    if (m_toStdout) {
        if (::isatty(STDOUT_FILENO))
            Fail(kExitUsage,
                 "standard output is a terminal. Next: give -o FILE, or redirect the output to a file");
        m_writer = WithColour(CreateImageWriter(format, STDOUT_FILENO, pdf), colour);
        return;
    }
    // A device or a pipe (/dev/null, a named pipe) is written as it is: there is no
    // file to replace beside it.
    struct stat st {};
    if (sys::Stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        m_direct = sys::Open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (m_direct < 0) Fail(kExitOutput, "cannot write " + path + ": " + std::strerror(errno));
        m_toStdout = true;  // nothing to move into place, nothing partial to keep
        m_writer = WithColour(CreateImageWriter(format, m_direct, pdf), colour);
        return;
    }
    RemoveStaleTemporaries(FolderOf(path));
    errno = 0;
    // Absolute, so that the file lands where it was asked for even if the folder changes.
    std::error_code ec;
    const std::string target = std::filesystem::absolute(path, ec).string();
    if (!m_staged.Create(ec ? path : target)) {
        std::string why = errno != 0 ? std::strerror(errno) : "not a file that can be replaced";
        Fail(kExitOutput, "cannot write " + path + ": " + why +
                              ". Next: choose a file in a folder you can write to (" + FolderOf(path) + ")");
    }
    m_temp = m_staged.TempPath();
    RegisterTemporary(m_temp);
    m_writer = WithColour(CreateImageWriter(format, m_staged.TempPath(), pdf), colour);
    if (!m_writer) Fail(kExitOutput, "cannot write " + path + ": " + std::strerror(errno));
}

ScanOutput::~ScanOutput() {  // an uncommitted temporary file is removed with m_staged
    m_writer.reset();
    UnregisterTemporary(m_temp);
    if (m_direct >= 0) sys::Close(m_direct);
}

void ScanOutput::Commit() {
    m_done = true;
    if (!m_writer->Finish())
        Fail(kExitOutput, "writing " + m_name + " failed: " + m_writer->Error() + ". " +
                              NextForWriteError(m_writer->Error()));
    if (!m_toStdout && !m_staged.Commit())
        Fail(kExitOutput, "cannot move the finished image into place as " + m_name + ": " +
                              std::strerror(errno) + ". Next: check the folder (" + FolderOf(m_name) +
                              ") and its disk, then scan again");
}

std::string ScanOutput::KeepPartial() {
    if (m_done) return {};
    m_done = true;
    // Finished pages of a book count as well as the lines of the page that failed.
    const bool pages = m_writer->Pages() > 1;
    const bool kept = m_writer->LinesWritten() > 0 || pages;
    m_writer->Finish();  // closes what arrived as a readable image
    if (m_toStdout || !kept) return {};
    if (!m_staged.CommitAs(PartialName(m_staged.Target()))) return {};
    return std::string(pages ? "the pages" : "the lines") + " scanned so far are kept in " +
           PartialName(m_name);
}

}  // namespace lumiscan
