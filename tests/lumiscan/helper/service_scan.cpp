// The reference for the tool's tests: scans an area given in inches straight through the
// scan service and writes the lines as a binary PNM to standard output.
//   service_scan MODE DPI LEFT TOP RIGHT BOTTOM
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lumikit/lumikit.h"

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    int token = SH_GetScanPort(2000);
    if (token == 0 || !SS_ConnectScannerAuto()) return 1;
    ScanStruct s{};
    short status = 0;
    SS_GetDefaultScanStruct(&status, &s);
    s.sh.nScanMode = static_cast<int16_t>(std::atoi(argv[1]));
    s.sh.nResolution = static_cast<int16_t>(std::atoi(argv[2]));
    s.sh.fLeft = std::strtof(argv[3], nullptr);
    s.sh.fTop = std::strtof(argv[4], nullptr);
    s.sh.fRight = std::strtof(argv[5], nullptr);
    s.sh.fBottom = std::strtof(argv[6], nullptr);
    SS_GetSafeScanStruct(&s);
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    int topFirst = 0;
    if (!SS_ScanInit(&s, &info, &lineBytes, &topFirst)) return 1;
    const int bits = info.biBitCount;
    std::printf("%s\n%ld %ld\n%s",
                bits == 24  ? "P6"
                : bits == 8 ? "P5"
                            : "P4",
                static_cast<long>(info.biWidth), static_cast<long>(info.biHeight), bits == 1 ? "" : "255\n");
    const long packed = bits == 1 ? (info.biWidth + 7) / 8 : info.biWidth * bits / 8;
    std::vector<unsigned char> line(static_cast<size_t>(lineBytes));
    for (long done = 0; done < info.biHeight; ++done) {
        if (SS_Scan(line.data(), 1) != 1) return 1;
        if (bits == 1)
            for (long i = 0; i < packed; ++i) line[i] = static_cast<unsigned char>(~line[i]);
        std::fwrite(line.data(), 1, static_cast<size_t>(packed), stdout);
    }
    SS_ScanEnd();
    SH_ReleaseScanPort(token);
    return 0;
}
