// Who holds a named lock (platform/named_lock.h): for a message that tells the user
// which program to wait for or end.
#pragma once

#include <string>

namespace lumikit::platform {

// "lumiscan (pid 1234)" for the process that holds the lock `name`; empty when nobody
// does or the system does not say.
std::string NamedLockHolder(const std::string& name);

}  // namespace lumikit::platform
