// The measurement target, offered to applications and the tool through the exported
// interface: the target itself is described in diag_target.h.
#include "diag/diag_target.h"

#include "lumikit/diag.h"

extern "C" LUMIKIT_API int IQ_WriteTarget(const char* pszPath) {
    if (pszPath == nullptr || *pszPath == '\0') return 0;
    try {
        return lumikit::diag::DiagTarget::Write(pszPath) ? 1 : 0;
    } catch (...) {  // no exception leaves the library
        return 0;
    }
}
