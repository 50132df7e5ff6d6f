// The built-in name lists of the halftone patterns and spatial masks: names separated
// by NULs, ended by an empty name, in an area of fixed size.
#pragma once

#include <cstddef>
#include <cstring>

namespace lumikit::imaging {

// Start of the name with index `id`, or null past the end of the list or the area.
inline const char* NameAt(const char* list, size_t listSize, int id) {
    const char* p = list;
    const char* end = list + listSize;
    for (int i = 0; i < id; ++i) {
        if (p >= end || *p == '\0') return nullptr;
        p += strnlen(p, static_cast<size_t>(end - p)) + 1;
    }
    return (p < end && *p != '\0') ? p : nullptr;
}

}  // namespace lumikit::imaging
