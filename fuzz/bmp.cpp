// Feeds arbitrary bytes to the BMP reader as a file and walks the image with the block
// and line operations; the reader must refuse or read every input without a fault.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lumikit/dib.h"
#include "lumikit/palette.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20) || !fuzzing::WriteScratch(data, size)) return 0;
    CFile file(fuzzing::ScratchPath().c_str(), CFile::modeRead);
    if (!file.IsOpen()) return 0;

    CDib dib;
    if (dib.ReadBmpHead(file)) {
        dib.IsGray8();
        if (HPALETTE pal = dib.CreatePalette()) {
            LK_GetNearestPaletteIndex(pal, LK_RGB(data[0], size > 1 ? data[1] : 0, 7));
            LK_DeletePalette(pal);
        }
        const long height = dib.GetHeight();
        if (dib.AllocBuffer(std::min(height, 16L))) {
            dib.ReadImageBlock(file, 0, 0);
            dib.ReadImageBlock(file, height / 2, 3);
            dib.ReadImageBlock(file, height - 1, 0);
            dib.LineMoveHome(file);
            dib.ReadLine(file, 5, 1);
            dib.ReadLine(file, 4, 3);
            dib.GetLinePosition(file);
            dib.LineMoveTo(file, height / 3);
            dib.ReadLine(file, 0, 2);
        }
    }
    CDib whole;
    if (whole.ReadBmp(file)) {
        CFile sink("/dev/null", CFile::modeWrite);
        whole.WriteBmp(sink);
        whole.GetLogPalette(1);
    }
    return 0;
}
