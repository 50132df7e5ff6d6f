// lumiscan: the command-line scanning tool.
#include <cstdio>
#include <cstring>

#include "lumikit/lumikit.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: lumiscan bmp-roundtrip FILE   write a test image with CDib, read it back, compare\n");
    return 2;
}

// Writes a small colour ramp with CDib, reads the file back and checks every byte.
int BmpRoundTrip(const char* path) {
    CDib out;
    const long width = 256, height = 64;
    if (!out.NewPixelBmp(24, height, width, 300, 300, nullptr) || !out.AllocBuffer(height)) return 1;
    unsigned char* pixels = out.GetImgBuf();
    for (long y = 0; y < height; ++y)
        for (long x = 0; x < width; ++x) {
            unsigned char* p = pixels + y * out.GetLineByte() + 3 * x;
            p[0] = static_cast<unsigned char>(x);
            p[1] = static_cast<unsigned char>(y * 4);
            p[2] = static_cast<unsigned char>(255 - x);
        }
    CFile file;
    if (!file.Open(path, CFile::modeCreate | CFile::modeReadWrite)) {
        std::fprintf(stderr, "lumiscan: cannot create %s\n", path);
        return 1;
    }
    out.WriteBmp(file);
    CDib in;
    if (!in.ReadBmp(file) || in.GetWidth() != width || in.GetHeight() != height ||
        std::memcmp(in.GetImgBuf(), pixels, out.GetBufSize()) != 0) {
        std::fprintf(stderr, "lumiscan: %s did not read back as written\n", path);
        return 1;
    }
    std::printf("%s: %ldx%ld 24-bit BMP written and read back identically\n", path, width, height);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "bmp-roundtrip") == 0) return BmpRoundTrip(argv[2]);
    return Usage();
}
