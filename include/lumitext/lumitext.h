// liblumitext: the texts of the scanning user interface and the option name lists.
#pragma once

#if defined(LUMITEXT_BUILDING)
#define LUMITEXT_API __attribute__((visibility("default")))
#else
#define LUMITEXT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The string with the given id, or "" when there is none. The text lives in a shared
// 4,096-byte ring and stays valid only until later strings wrap over it: copy it.
LUMITEXT_API const char* STR_LoadString(unsigned int nID);
// 1 for the German build (string 2036 is "Ausschalten"), else 0.
LUMITEXT_API int STR_IsGermanVersion(void);

#ifdef __cplusplus
}
#endif
