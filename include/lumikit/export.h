// Symbol visibility for the public interface of liblumikit.
//
// The library is built with -fvisibility=hidden; only what carries LUMIKIT_API is
// exported. Applications see the same macro as a no-op import marker.
#pragma once

#if defined(LUMIKIT_BUILDING)
#define LUMIKIT_API __attribute__((visibility("default")))
#else
#define LUMIKIT_API
#endif

#ifdef __cplusplus
#define LUMIKIT_EXTERN_C extern "C"
#else
#define LUMIKIT_EXTERN_C
#endif
