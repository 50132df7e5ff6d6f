// Operations whose real bodies live in the geometry, data path, calibration and
// gamma sources. Until a body lands it fails cleanly: a scan that cannot be set up
// must never look as if it had been. Each definition is removed here when its real
// one arrives.
#include "engine/lm9831.h"

namespace lumikit::engine {

int CLM9831::ScanInit(SHScanParam*, CDib*, int*) { return 0; }
int CLM9831::SetGammaTable(const uint8_t*, const uint8_t*, const uint8_t*) { return 0; }
int CLM9831::DownLoadGamma(const uint8_t*, int) { return 0; }
int16_t CLM9831::WaveTest(uint8_t*, SHScanParam*, int) { return 0; }
int CLM9831::InitGammaTables() { return 0; }

}  // namespace lumikit::engine
