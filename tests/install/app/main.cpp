// A stand-alone application of the installed library: describes an image with CDib,
// gives it a line buffer and asks the string library for a text.
#include <lumikit/lumikit.h>
#include <lumitext/lumitext.h>

#include <cstdio>

int main() {
    CDib dib;
    if (!dib.NewPixelBmp(24, 10, 5, 300, 300, nullptr) || dib.GetLineByte() != 16) return 1;
    if (!dib.AllocBuffer(10) || dib.GetImgBuf() == nullptr) return 1;
    std::printf("line bytes %ld, string 2036 \"%s\"\n", dib.GetLineByte(), STR_LoadString(2036));
    return 0;
}
