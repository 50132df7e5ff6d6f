/*
 * Keeps a progress callback and a cancel flag for the current scanner instance, both reached
 * through InstanceLocal, so engine code can report or poll without being handed either.
 */
#include "engine/progress.h"

#include <algorithm>

#include "platform/instance.h"

namespace lumikit::engine {

namespace {
struct Receiver {
    ProgressFn fn = nullptr;
    void* user = nullptr;
};
Receiver g_processReceiver;
struct CancelSource {
    const std::atomic<bool>* flag = nullptr;
};
CancelSource g_processCancel;
}  // namespace

void SetProgressReceiver(ProgressFn fn, void* user) {
    platform::InstanceLocal(g_processReceiver) = {fn, user};
}

void ReportProgress(const char* phase, double fraction) {
    const Receiver& r = platform::InstanceLocal(g_processReceiver);
    if (r.fn != nullptr) r.fn(r.user, phase, std::clamp(fraction, 0.0, 1.0));
}

// Only the pointer is kept, so the flag must outlive its registration.
void SetCancelFlag(const std::atomic<bool>* flag) { platform::InstanceLocal(g_processCancel).flag = flag; }

bool CancelRequested() {
    const std::atomic<bool>* flag = platform::InstanceLocal(g_processCancel).flag;
    // Relaxed order is enough because no other data is read on the strength of the flag.
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

}  // namespace lumikit::engine
