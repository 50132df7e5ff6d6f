// One process scans through the scan service again and again, with the mode,
// resolution, area and block size changing from scan to scan. Memory, open files and
// file locks stay flat, and every image is right. LUMIKIT_SOAK_SCANS sets the count
// (default 1,000; 200 in the sanitizer build, where a scan costs ten times as much and
// the normal build already makes the thousand).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "reliability/fault_rig.h"

namespace lumikit::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define LUMIKIT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMIKIT_ASAN 1
#endif
#endif
#ifdef LUMIKIT_ASAN
// A sanitizer build keeps freed blocks in quarantine, so its resident memory grows
// without a leak; its leak check at exit watches memory instead.
constexpr int kDefaultScans = 200;
constexpr bool kResidentIsMeaningful = false;
#else
constexpr int kDefaultScans = 1000;
constexpr bool kResidentIsMeaningful = true;
#endif

struct Usage {
    long residentKb = 0;
    int files = 0;
    int locks = 0;
};

Usage Measure() {
    Usage u;
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    u.residentKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++u.files;
        closedir(d);
    }
    std::ifstream locks("/proc/locks");
    const std::string pid = " " + std::to_string(getpid()) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find(pid) != std::string::npos) ++u.locks;
    return u;
}

TEST_F(FaultRig, SoakThroughTheScanService) {
    const char* env = std::getenv("LUMIKIT_SOAK_SCANS");
    const int scans = env ? std::atoi(env) : kDefaultScans;
    struct Kind {
        int mode, dpi;
        virt::RectIn area;
        int block;
    };
    const Kind kinds[] = {
        {0, 50, {1.0, 1.0, 1.6, 1.4}, 7},   {1, 75, {2.0, 0.5, 2.8, 1.0}, 64},
        {2, 100, {0.5, 2.0, 1.2, 2.3}, 1},  {0, 75, {3.0, 3.0, 3.5, 3.6}, 500},
        {1, 150, {1.0, 4.0, 1.4, 4.3}, 16}, {3, 100, {2.0, 2.0, 2.6, 2.4}, 33},
    };
    const int count = int(std::size(kinds));
    std::vector<std::vector<uint8_t>> reference(count);

    // The plain virtual device, without the bus recorder (whose log would grow).
    transport::SetDeviceServiceFactory({});
    Fresh();
    ASSERT_EQ(SS_ConnectScannerAuto(), 1);
    Usage start;
    for (int i = 0; i < scans; ++i) {
        const Kind& k = kinds[i % count];
        short status = 0;
        ScanStruct s{};
        SS_GetDefaultScanStruct(&status, &s);
        s.sh.nScanMode = int16_t(k.mode);
        s.sh.nResolution = int16_t(k.dpi);
        s.sh.fLeft = float(k.area.left), s.sh.fTop = float(k.area.top);
        s.sh.fRight = float(k.area.right), s.sh.fBottom = float(k.area.bottom);
        BITMAPINFOHEADER info{};
        long lineBytes = 0;
        int topFirst = 0;
        ASSERT_EQ(SS_ScanInit(&s, &info, &lineBytes, &topFirst), 1) << "scan " << i;
        std::vector<uint8_t> image, block(size_t(lineBytes) * k.block);
        int lines = 0, n = 0;
        while (lines < info.biHeight && (n = SS_Scan(block.data(), short(k.block))) > 0) {
            image.insert(image.end(), block.begin(), block.begin() + long(n) * lineBytes);
            lines += n;
        }
        ASSERT_EQ(lines, info.biHeight) << "scan " << i;
        ASSERT_EQ(SS_ScanEnd(), 1) << "scan " << i;
        std::vector<uint8_t>& ref = reference[i % count];
        if (ref.empty()) {
            ref = image;
        } else {
            // The lamp and the noise move a little between scans; a wrong, shifted or
            // mixed image moves far more.
            ASSERT_EQ(image.size(), ref.size()) << "scan " << i;
            double sum = 0;
            for (size_t b = 0; b < image.size(); ++b) sum += std::abs(int(image[b]) - int(ref[b]));
            const double limit = k.mode >= 2 ? 12.0 : 3.0;  // 1-bit images: levels are 0 or 255
            EXPECT_LT(sum / double(image.size()), limit) << "scan " << i << ", kind " << i % count;
        }
        // Measured once every kind has run: the buffers a scan keeps are made by then.
        if (i == 2 * count - 1) start = Measure();
    }
    const Usage end = Measure();
    if (scans >= 2 * count) {
        EXPECT_EQ(end.files, start.files);
        EXPECT_EQ(end.locks, start.locks);
        if (kResidentIsMeaningful) {
            EXPECT_LT(end.residentKb - start.residentKb, 2048) << "resident memory grew";
        }
    }
}

}  // namespace
}  // namespace lumikit::testing
