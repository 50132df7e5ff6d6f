// Settings of the process environment that the library itself changes: the folders an
// application chooses for its scanner context.
#pragma once

#include <string>

namespace lumikit::platform {

// Sets (or, for an empty value, removes) the environment variable. False on failure.
bool SetEnvironment(const std::string& name, const std::string& value);

}  // namespace lumikit::platform
