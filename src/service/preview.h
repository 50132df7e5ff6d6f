// The preview effect at a chosen output resolution: the public SS_PreviewEffectInit
// renders at the preview's own resolution, the thumbnail of a preview file at half of it.
#pragma once

#include "lumikit/service.h"

namespace lumikit::service {

// As SS_PreviewEffectInit, with the effect image at `nDpi` instead of the preview's
// resolution (never more than it: the effect works in the preview's own buffer).
int PreviewEffectInitAt(const ScanStruct& s, BITMAPINFOHEADER* pInfo, unsigned short nDpi);

}  // namespace lumikit::service
