// The preview effect at a chosen output resolution: the public SS_PreviewEffectInit
// renders at the preview's own resolution, the thumbnail of a preview file at half of it.
#pragma once

#include "lumikit/service.h"

namespace lumikit::service {

// As SS_PreviewEffectInit, with the effect image at `nDpi` instead of the preview's
// resolution (never more than it: the effect works in the preview's own buffer).
// Makes `s` the record of a preview: true colour at the attachment's preview
// resolution and exposure, calibrated, no effects, as a BMP body.
void MakePreviewRecord(ScanStruct& s);

int PreviewEffectInitAt(const ScanStruct& s, BITMAPINFOHEADER* pInfo, unsigned short nDpi);

}  // namespace lumikit::service
