// The control-point reader takes any text: it must never read outside the bytes it got,
// and every table it accepts must be applicable.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lumikit/calibrate.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzing::WriteScratch(data, size)) return 0;
    const std::string& path = fuzzing::ScratchPath();
    CColorCalibrate cal;
    CFile file(path.c_str(), CFile::modeRead);
    if (!file.IsOpen() || !cal.ReadData(file)) return 0;
    CDib dib;
    if (!dib.NewPixelBmp(24, 2, 5, 300, 300)) return 0;
    std::vector<unsigned char> lines(static_cast<size_t>(2 * dib.GetLineByte()));
    for (size_t i = 0; i < lines.size(); ++i) lines[i] = static_cast<unsigned char>(i * 53);
    cal.Reset(&dib);
    cal.Convert(lines.data(), 2);
    return 0;
}
