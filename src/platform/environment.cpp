/*
 * Changes the process environment through setenv, overwriting an existing value, or through
 * unsetenv when the value is empty.
 */
#include "platform/environment.h"

#include <stdlib.h>

namespace lumikit::platform {

bool SetEnvironment(const std::string& name, const std::string& value) {
    return (value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1)) == 0;
}

}  // namespace lumikit::platform
