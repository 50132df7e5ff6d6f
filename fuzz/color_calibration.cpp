// The colour calibration reader takes any bytes: a cut or damaged file must be refused or
// read within its record, and whatever matrix it yields must convert lines without an
// undefined conversion (not-a-number and huge entries included).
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
    {
        CFile file(path.c_str(), CFile::modeRead);
        if (!file.IsOpen() || !cal.Read(file)) return 0;
    }
    // Apply what was read to a small 24-bit block.
    CDib dib;
    if (!dib.NewPixelBmp(24, 3, 7, 300, 300)) return 0;
    std::vector<unsigned char> lines(static_cast<size_t>(3 * dib.GetLineByte()));
    for (size_t i = 0; i < lines.size(); ++i) lines[i] = static_cast<unsigned char>(i * 37);
    cal.Reset(&dib);
    cal.Convert(lines.data(), 3);
    // Writing it back gives the same number of bytes the reader consumed.
    CFile again(path.c_str(), CFile::modeCreate | CFile::modeWrite);
    if (again.IsOpen()) cal.Write(again);
    return 0;
}
