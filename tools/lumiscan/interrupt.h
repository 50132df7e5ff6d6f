// Ctrl+C, SIGTERM and SIGHUP end a scan cleanly: during a page the signal is noted and
// the page loop stops at the next block, keeps what it has under the partial name and
// parks the carriage; at any other moment, or at a second signal, the temporary files
// the tool registered are removed at once and the tool ends. SIGXFSZ is ignored, so a
// file size limit (ulimit -f) shows as a write error (EFBIG) with a message.
//
// A process killed outright (SIGKILL) cannot remove anything: the next run removes the
// temporary files of processes that no longer exist from the folders it writes to.
#pragma once

#include <string>

namespace lumiscan {

// Installs the handlers; once, at the start.
void InstallSignalHandlers();

// The signal that asked the tool to stop; 0 while none has.
int PendingSignal();
// Throws the ToolError of an interruption ("interrupted by SIGINT") when a signal is
// pending; `where` is added to the message.
void StopIfInterrupted(const std::string& where = "");

// While an object lives, a signal only sets the flag (the page loop stops by itself).
class DeferredInterrupts {
public:
    DeferredInterrupts();
    ~DeferredInterrupts();
    DeferredInterrupts(const DeferredInterrupts&) = delete;
    DeferredInterrupts& operator=(const DeferredInterrupts&) = delete;
};

// While an object lives, a signal interrupts a read from the terminal (the batch prompt)
// instead of letting it go on.
class InterruptibleReads {
public:
    InterruptibleReads();
    ~InterruptibleReads();
    InterruptibleReads(const InterruptibleReads&) = delete;
    InterruptibleReads& operator=(const InterruptibleReads&) = delete;
};

// A temporary file the handler removes when the tool ends at a signal.
void RegisterTemporary(const std::string& path);
void UnregisterTemporary(const std::string& path);

// Removes, from `folder`, the temporary files ("NAME.tmp-PID-N") that processes left
// that no longer run.
void RemoveStaleTemporaries(const std::string& folder);

}  // namespace lumiscan
