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
}  // namespace

void SetProgressReceiver(ProgressFn fn, void* user) {
    platform::InstanceLocal(g_processReceiver) = {fn, user};
}

void ReportProgress(const char* phase, double fraction) {
    const Receiver& r = platform::InstanceLocal(g_processReceiver);
    if (r.fn != nullptr) r.fn(r.user, phase, std::clamp(fraction, 0.0, 1.0));
}

}  // namespace lumikit::engine
