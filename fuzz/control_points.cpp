// The control-point reader takes any text: it must never read outside the bytes it got,
// and every table it accepts must be applicable.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lumikit/calibrate.h"

namespace {

const std::string& ScratchPath() {
    static const std::string path = [] {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/lk-fuzz-pts-XXXXXX";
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
