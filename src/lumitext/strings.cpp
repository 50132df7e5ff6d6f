#include "lumitext/lumitext.h"

#include <algorithm>
#include <cstring>

#include "string_table.h"

namespace {

// Strings are handed out from a ring: a caller copies what it keeps before later
// strings wrap over it. One ring per thread, so that threads scanning at once (each
// with its own scanner) never write over each other's strings.
constexpr size_t kRingSize = 4096;
thread_local char g_ring[kRingSize];
thread_local size_t g_writePos = 0;
thread_local size_t g_remaining = kRingSize;

}  // namespace

extern "C" const char* STR_LoadString(unsigned int nID) {
    const char* text = lumitext::FindString(nID);
    if (text == nullptr) text = "";
    // A text too long for the ring is cut so that it and its terminator fill it.
    size_t length = std::min(std::strlen(text), kRingSize - 1);
    size_t bytes = length + 1;
    if (bytes >= g_remaining) {
        g_writePos = 0;
        g_remaining = kRingSize;
    }
    char* out = g_ring + g_writePos;
    std::memcpy(out, text, length);
    out[length] = '\0';
    g_writePos += bytes;
    g_remaining -= bytes;
    return out;
}

extern "C" int STR_IsGermanVersion(void) {
    return std::strcmp(STR_LoadString(2036), "Ausschalten") == 0 ? 1 : 0;
}
