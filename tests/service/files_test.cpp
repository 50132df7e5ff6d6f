// Scan to file: the BMP any reader sees, the lines of the scan into memory, the block
// size rule, and what a failed or stopped scan leaves on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "service/files.h"
#include "service/magick.h"
#include "service/service_fixture.h"
#include "service/service_state.h"

namespace lumikit::testing {
namespace {

namespace fs = std::filesystem;

// The lines of a scan into memory as ImageMagick hands them out: top line first, no
// padding, red-green-blue for colour, a byte a pixel (0 or 255 for 1 bit) otherwise.
std::vector<unsigned char> AsMagickPixels(const ServiceTest::Image& img) {
    std::vector<unsigned char> out;
    const int bytes = img.info.biBitCount == 24 ? 3 : 1;
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x)
            for (int b = 0; b < bytes; ++b) {
                const int v = img.At(x, y, b);
                out.push_back(static_cast<unsigned char>(img.info.biBitCount == 1 ? v * 255 : v));
            }
    return out;
}

std::set<std::string> FolderEntries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class FilesTest : public ServiceTest {
protected:
    // An area of the chart with the grey ramp, colours and edges in it.
    static constexpr virt::RectIn kArea{0.4, 0.3, 1.9, 1.2};
};

TEST(BlockSize, LinesPerBlockFollowTheBufferAndStayWithinBounds) {
    struct Case {
        unsigned long bufBytes;
        long lineBytes;
        unsigned short lines;
    };
    for (const Case c : {Case{0, 7652, 137},  // the default 1 MiB
                         Case{7652 * 5, 7652, 5}, Case{7652 * 6 - 1, 7652, 5},
                         Case{30001UL * 100, 100, 30000},      // never more than 30,000
                         Case{4294967296UL, 4, 30000},         // 4 GiB
                         Case{0, 4, 30000}, Case{1, 7652, 1},  // less than a line: one line
                         Case{100, 0, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.bufBytes << " / " << c.lineBytes);
        EXPECT_EQ(service::LinesPerBlock(c.bufBytes, c.lineBytes), c.lines);
    }
}

// Every mode: ImageMagick reads the file with the size and resolution the dry run
// announced, and its pixels are those of the same scan into memory.
TEST_F(FilesTest, FileHoldsTheAnnouncedImageWithTheLinesOfAMemoryScan) {
    struct Case {
        int mode;
        const char* format;
    };
    for (const Case c : {Case{0, "rgb"}, Case{1, "gray"}, Case{2, "gray"}, Case{3, "gray"}}) {
        SCOPED_TRACE(c.mode);
        Fresh();
        ScanStruct s = Record(c.mode, 100, kArea);
        BITMAPINFOHEADER info{};
        long lineBytes = 0;
        ASSERT_EQ(SS_CalcScanInfo(&s, &info, &lineBytes), 1);
        const std::string name = "scan" + std::to_string(c.mode) + ".bmp";
        // A buffer of a few lines, so the file is written in many blocks.
        EXPECT_NE(SS_Scan2File(name.c_str(), &s, 7 * lineBytes), 0);
        EXPECT_EQ(int{s.bToFile}, 1);

        const MagickImage file = ReadWithMagick(name, c.format);
        ASSERT_EQ(file.width, info.biWidth);
        ASSERT_EQ(file.height, info.biHeight);
        EXPECT_NEAR(file.xDpi, 100, 0.01);
        EXPECT_NEAR(file.yDpi, 100, 0.01);

        Fresh();
        s.bToFile = 0;
        const Image memory = ScanToMemory(s, 16);
        ASSERT_EQ(memory.Height(), info.biHeight);
        EXPECT_TRUE(file.pixels == AsMagickPixels(memory)) << "the file's pixels differ from the memory scan";
    }
}

// Buffer sizes of nothing, one byte and 4 GiB all give the same file.
TEST_F(FilesTest, AnyBufferSizeGivesTheSameFile) {
    std::string reference;
    for (unsigned long bufBytes : {0UL, 1UL, 4294967296UL}) {
        SCOPED_TRACE(bufBytes);
        Fresh();
        ScanStruct s = Record(1, 75, kArea);
        ASSERT_NE(SS_Scan2File("scan.bmp", &s, bufBytes), 0);
        const std::string bytes = ReadFile("scan.bmp");
        if (reference.empty()) reference = bytes;
        EXPECT_TRUE(bytes == reference);
    }
    EXPECT_GT(reference.size(), 54u);
}

// A path that cannot take the file fails with error code 2 before the scanner is
// touched, and nothing appears on disk.
TEST_F(FilesTest, UnwritablePathFailsBeforeTheScannerMoves) {
    Fresh();
    WriteFile("plain-file", "x");
    fs::create_directory("folder");
    const std::string here = fs::current_path().string();
    for (const char* path : {static_cast<const char*>(nullptr), "", "missing/scan.bmp", "folder",
                             "plain-file/scan.bmp", "/proc/scan.bmp", here.c_str()}) {
        SCOPED_TRACE(path ? path : "(null)");
        ScanStruct s = Record(0, 100, kArea);
        const auto before = FolderEntries(".");
        const uint64_t transfers = Transfers();
        EXPECT_EQ(SS_Scan2File(path, &s, 0), 0);
        EXPECT_EQ(SS_GetErrCode(), service::kErrFile);
        EXPECT_EQ(Transfers(), transfers);
        EXPECT_EQ(FolderEntries("."), before);
    }
    EXPECT_EQ(SS_Scan2File("scan.bmp", nullptr, 0), 0);

    // A record the scan refuses leaves no file, not even a temporary one.
    const auto before = FolderEntries(".");
    ScanStruct bad = Record(9, 100, kArea);
    EXPECT_EQ(SS_Scan2File("scan.bmp", &bad, 0), 0);
    EXPECT_EQ(SS_GetErrCode(), service::kErrChain);
    EXPECT_EQ(FolderEntries("."), before);
}

// A disk without room for the file (here a file size limit) fails before the scanner
// moves and leaves neither the file nor a temporary one.
TEST_F(FilesTest, NoRoomForTheFileFailsBeforeTheScannerMoves) {
    Fresh();
    ScanStruct s = Record(0, 300, kArea);  // about 360 KB
    const auto before = FolderEntries(".");
    const uint64_t transfers = Transfers();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = SS_Scan2File("scan.bmp", &s, 0);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(SS_GetErrCode(), service::kErrFile);
    EXPECT_EQ(Transfers(), transfers);
    EXPECT_EQ(FolderEntries("."), before);
}

// The scanner stops delivering halfway (unplugged): the call fails with "scan stopped",
// an older file of the name survives, and the lines scanned are kept beside it in a
// readable BMP of the announced height whose missing lines read as zero bytes.
TEST_F(FilesTest, ScanStoppedEarlyFailsAndKeepsItsLinesBesideTheTarget) {
    // Where the scanner's line count stands after set-up and at the end of this scan.
    Fresh();
    ScanStruct s = Record(0, 100, {0.4, 0.3, 1.9, 4.3});
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    int topFirst = 0;
    ASSERT_EQ(SS_ScanInit(&s, &info, &lineBytes, &topFirst), 1);
    const uint64_t atStart = Scanner().Counters().linesMade;
    std::vector<unsigned char> buf(size_t(lineBytes) * 16);
    while (SS_Scan(buf.data(), 16) > 0) {
    }
    SS_ScanEnd();
    const uint64_t atEnd = Scanner().Counters().linesMade;
    ASSERT_GT(atEnd, atStart + 10);
    s.bToFile = 0;
    Fresh();
    const Image memory = ScanToMemory(s, 16);

    auto config = virt::VirtualScannerConfig::Defaults();
    config.faults.unplugAtLine = static_cast<uint32_t>(atStart + (atEnd - atStart) * 3 / 4);
    Fresh(config);
    WriteFile("scan.bmp", "an older scan");
    auto expectedEntries = FolderEntries(".");
    expectedEntries.insert("scan.partial.bmp");
    EXPECT_EQ(SS_Scan2File("scan.bmp", &s, 8 * lineBytes), 0);
    EXPECT_EQ(SS_GetErrCode(), service::kErrScanStopped);
    EXPECT_EQ(ReadFile("scan.bmp"), "an older scan");
    EXPECT_EQ(FolderEntries("."), expectedEntries) << "no temporary file stays behind";

    const MagickImage partial = ReadWithMagick("scan.partial.bmp", "rgb");
    ASSERT_EQ(partial.width, memory.Width());
    ASSERT_EQ(partial.height, memory.Height());
    const auto expected = AsMagickPixels(memory);
    const size_t row = size_t(partial.width) * 3;
    size_t scanned = 0;
    while (scanned < size_t(partial.height) &&
           std::equal(partial.pixels.begin() + scanned * row, partial.pixels.begin() + (scanned + 1) * row,
                      expected.begin() + scanned * row))
        ++scanned;
    EXPECT_GT(scanned, 0u) << "the lines scanned are kept";
    EXPECT_LT(scanned, size_t(partial.height));
    for (size_t i = scanned * row; i < partial.pixels.size(); ++i)
        ASSERT_EQ(partial.pixels[i], 0) << "line " << i / row << " was not scanned and reads zero";
}

}  // namespace
}  // namespace lumikit::testing
