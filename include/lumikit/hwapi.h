// The hardware interface: the SH_ functions over the one scanner device object.
#pragma once

#include "lumikit/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The full path of the library INI file "qzdrv.ini" beside the library (or in
// LUMIKIT_DATA_DIR); an empty string when the library path has no directory.
LUMIKIT_API void SH_GetDrviniFname(char* pszBuf);

#ifdef __cplusplus
}
#endif
