// A tone file of any content and length is read into a tone filter, whose table then
// works on a small colour block through every channel; nothing may read or write out of
// bounds, and a short file keeps the table's previous entries behind the bytes read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lumikit/tone.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzing::WriteScratch(data, size)) return 0;
    const std::string& path = fuzzing::ScratchPath();
    CToneFilter filter;
    filter.InvertTable();
    CFile in(path.c_str(), CFile::modeRead);
    const unsigned int got = filter.Read(in);
    in.Close();
    if (got != (size < 256 ? size : 256)) std::abort();
    if (got > 0 && std::memcmp(filter.GetTable(), data, got) != 0) std::abort();
    for (unsigned int i = got; i < 256; ++i)
        if (filter[static_cast<unsigned char>(i)] != 255 - i) std::abort();

    CDib dib;
    if (!dib.NewPixelBmp(24, 3, 5, 300, 300) || !filter.Reset(&dib)) std::abort();
    unsigned char block[3 * 16];
    for (size_t i = 0; i < sizeof(block); ++i) block[i] = static_cast<unsigned char>(i * 37);
    for (short channel = -1; channel <= 4; ++channel) {
        filter.SetChannel(channel);
        filter.Convert(block, 3);
    }
    return 0;
}
