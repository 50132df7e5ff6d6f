// Reading our BMP files back through ImageMagick, an independent reader: what it sees is
// what any application will see.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lumikit::testing {

struct MagickImage {
    int width = 0, height = 0;
    double xDpi = 0, yDpi = 0;
    std::vector<unsigned char> pixels;  // top line first; red, green, blue or one grey byte
};

inline std::string RunForOutput(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Size and resolution from `identify`, the pixels from `convert` as 8-bit RGB (`rgb`)
// or grey (`gray`, 1-bit images as 0 and 255). Width 0 when ImageMagick cannot read it.
inline MagickImage ReadWithMagick(const std::string& path, const char* format) {
    MagickImage img;
    const std::string quoted = "'" + path + "'";
    const std::string info =
        RunForOutput("identify -units PixelsPerInch -format '%w %h %x %y' " + quoted + " 2>/dev/null");
    if (std::sscanf(info.c_str(), "%d %d %lf %lf", &img.width, &img.height, &img.xDpi, &img.yDpi) != 4)
        return {};
    const std::string raw = RunForOutput("convert " + quoted + " -depth 8 " + format + ":- 2>/dev/null");
    img.pixels.assign(raw.begin(), raw.end());
    return img;
}

}  // namespace lumikit::testing
