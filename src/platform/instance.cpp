/*
 * Tracks the calling thread's current instance in a thread-local pointer, which nested scopes save
 * and restore in reverse order.
 */
#include "platform/instance.h"

namespace lumikit::platform {

namespace {
thread_local Instance* t_instance = nullptr;
}  // namespace

Instance* CurrentInstance() { return t_instance; }

InstanceScope::InstanceScope(Instance* instance) : m_previous(t_instance) { t_instance = instance; }

InstanceScope::~InstanceScope() { t_instance = m_previous; }

}  // namespace lumikit::platform
