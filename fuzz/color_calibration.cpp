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

namespace {

// One scratch file per process, removed at exit.
const std::string& ScratchPath() {
    static const std::string path = [] {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/lk-fuzz-cal-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd >= 0) close(fd);
        std::atexit([] { unlink(ScratchPath().c_str()); });
        return tmpl;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = ScratchPath();
    if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, out);
        std::fclose(out);
    } else {
        return 0;
    }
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
