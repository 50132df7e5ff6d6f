// Operations whose real bodies live in the geometry, data path, calibration and
// gamma sources. Until a body lands it fails cleanly: a scan that cannot be set up
// must never look as if it had been. Each definition is removed here when its real
// one arrives.
#include "engine/lm9831.h"

namespace lumikit::engine {


}  // namespace lumikit::engine
