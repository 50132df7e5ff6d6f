// The gamma file reader takes any bytes: a file an editor or a disk error mangled must
// never make it read or write outside its three tables.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/gamma.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumikit::engine;
    std::vector<uint8_t> text(data, data + size);
    text.push_back(0);  // fmemopen wants a non-empty buffer
    std::FILE* in = fmemopen(text.data(), size == 0 ? 1 : size, "r");
    if (in == nullptr) return 0;
    static uint8_t red[kGammaEntries], green[kGammaEntries], blue[kGammaEntries];
    ReadGammaStream(in, red, green, blue);
    std::fclose(in);
    // One line at a time, as the reader hands them over.
    std::vector<char> piece(text.begin(), text.end());
    ParseGammaLine(piece.data(), red, green, blue);
    return 0;
}
