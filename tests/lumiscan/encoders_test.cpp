// The streaming encoders: every format and depth reads back (ImageMagick for the image
// formats, qpdf for PDF) at the size, resolution and pixels written; pages cut short stay
// readable; a pipe gets the same bytes as a file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <qpdf/JSON.hh>  // first: clang wants the type complete
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "image_writer.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::ReadFile;
using test::Run;
using test::TempDir;

// An odd width, not a multiple of 8, and unequal resolutions catch padding, bit packing
// and swapped axes.
constexpr int kWidth = 37, kHeight = 23, kXDpi = 150, kYDpi = 300;

// `lines` goes into a writer, padding included; `levels` is what must come back, without padding
// and with one byte per sample at every depth.
struct Image {
    ImageFormatInfo info;
    long stride = 0;
    std::vector<unsigned char> lines;   // as the scan delivers them
    std::vector<unsigned char> levels;  // the expected pixels, 8 bits per sample
};

// The pattern changes along x, y and channel, so a shifted line or a swapped channel shows up in
// the comparison.
Image MakeImage(int bits, int height = kHeight) {
    Image im;
    im.info = {kWidth, height, bits, kXDpi, kYDpi};
    const int samples = bits == 24 ? 3 : 1;
    // For 37 pixels the stride is 5 + 5 = 10 bytes at 1 bit, 42 at 8 bits and 111 + 5 = 116 at 24
    // bits.
    im.stride = (bits == 1 ? (kWidth + 7) / 8 : kWidth * samples) + 5;  // room the writer must skip
    // The filler is not zero, so padding copied by mistake would appear as pixels.
    im.lines.assign(static_cast<size_t>(im.stride) * height, 0xA5);
    for (int y = 0; y < height; ++y) {
        unsigned char* line = im.lines.data() + y * im.stride;
        // The 1-bit branch below only sets bits, so the filler must be cleared first. The other
        // depths overwrite every pixel byte.
        if (bits == 1) std::fill(line, line + (kWidth + 7) / 8, 0);
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < samples; ++c) {
                unsigned char level;
                if (bits == 1) {
                    bool white = (x + 2 * y) % 3 == 0;
                    // The leftmost pixel is the highest bit, and a set bit is white: x = 10 sets
                    // 0x20 in byte 1.
                    if (white) line[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
                    level = white ? 255 : 0;
                } else {
                    // The sum wraps at 256: x = 36, y = 22, c = 2 gives 698, stored as 186.
                    level = static_cast<unsigned char>((x * 7 + y * 13 + c * 80) & 255);
                    line[x * samples + c] = level;
                }
                im.levels.push_back(level);
            }
        }
    }
    return im;
}

bool WriteImage(ImageWriter& w, const Image& im) {
    // Two blocks of unequal size, as the scan delivers them.
    const int first = im.info.height / 3;
    return w.NewPage(im.info) && w.WriteLines(im.lines.data(), first, im.stride) &&
           w.WriteLines(im.lines.data() + first * im.stride, im.info.height - first, im.stride);
}

struct Readback {
    int width = 0, height = 0, xDpi = 0, yDpi = 0, pages = 0;
    std::vector<unsigned char> levels;  // first page, 8 bits per sample
};

// Reads size and resolution with identify and the pixels with convert. When a command prints
// nothing, the fields stay 0, so the caller's comparisons fail.
Readback Identify(const std::string& path, int bits) {
    Readback r;
    // The resolution is rounded because a format may store it in other units: PNG counts whole
    // pixels per metre, so 150 dpi comes back as a fraction.
    std::string out =
        Run("identify -units PixelsPerInch -format '%w %h %[fx:round(resolution.x)] "
            "%[fx:round(resolution.y)]\\n' '" +
            path + "'");
    // identify prints one line per page, so counting lines counts pages; the figures are taken
    // from the first.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line); ++r.pages)
        if (r.pages == 0) std::istringstream(line) >> r.width >> r.height >> r.xDpi >> r.yDpi;
    // [0] picks the first page. The raw rgb and gray outputs have no header, so the bytes compare
    // directly with Image::levels, a 1-bit pixel being 0 or 255.
    std::string pixels = Run("convert '" + path + "[0]' -depth 8 " + (bits == 24 ? "rgb:-" : "gray:-"));
    r.levels.assign(pixels.begin(), pixels.end());
    return r;
}

// Puts the first page together from its strips: their heights add up and their pixels are appended
// from top to bottom. The caller's `bits` must be the depth of that page, since it decides how the
// rows are unpacked.
Readback ReadPdf(const std::string& path, int bits) {
    Readback r;
    QPDF pdf;
    pdf.processFile(path.c_str());
    auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
    r.pages = static_cast<int>(pages.size());
    if (pages.empty()) return r;
    // The page is a column of image strips, /Im0 at the top.
    auto images = pages[0].getImages();
    // The strips are numbered without gaps, so the first missing name ends the page. count() is
    // asked first because operator[] would add an empty entry.
    for (size_t i = 0; images.count("/Im" + std::to_string(i)) > 0; ++i) {
        QPDFObjectHandle image = images["/Im" + std::to_string(i)];
        QPDFObjectHandle dict = image.getDict();
        r.width = static_cast<int>(dict.getKey("/Width").getIntValue());
        const int lines = static_cast<int>(dict.getKey("/Height").getIntValue());
        r.height += lines;
        auto data = image.getStreamData(qpdf_dl_all);  // JPEG strips decoded too
        const unsigned char* p = data->getBuffer();
        // Rows are packed to whole bytes: 37 pixels take 5 bytes at 1 bit, 37 at 8 bits and 111 at
        // 24 bits.
        const long rowBytes = bits == 1 ? (r.width + 7) / 8 : r.width * bits / 8;
        // At 1 bit the inner loop counts pixels and widens each to 0 or 255; at the other depths
        // it copies bytes, three to a colour pixel.
        for (int y = 0; y < lines; ++y)
            for (long x = 0; x < (bits == 1 ? r.width : rowBytes); ++x)
                r.levels.push_back(bits == 1 ? ((p[y * rowBytes + x / 8] & (0x80 >> (x % 8))) ? 255 : 0)
                                             : p[y * rowBytes + x]);
    }
    QPDFObjectHandle box = pages[0].getMediaBox();
    // The box is in points, 72 to the inch, and its third and fourth numbers serve as width and
    // height, which holds for a box starting at 0 0. A width of 37 pixels at 150 dpi is 17.76
    // points, and 37 * 72 / 17.76 gives 150 again. Adding 0.5 rounds.
    r.xDpi = static_cast<int>(r.width * 72.0 / box.getArrayItem(2).getNumericValue() + 0.5);
    r.yDpi = static_cast<int>(r.height * 72.0 / box.getArrayItem(3).getNumericValue() + 0.5);
    return r;
}

Readback ReadBack(ImageFormat format, const std::string& path, int bits) {
    return format == ImageFormat::Pdf ? ReadPdf(path, bits) : Identify(path, bits);
}

// JPEG, and the JPEG strips of colour and grey PDF pages.
bool Lossy(ImageFormat format, int bits) {
    return format == ImageFormat::Jpeg || (format == ImageFormat::Pdf && bits != 1);
}

// Lossless formats give the levels back exactly; JPEG within a mean error far below what
// swapped channels or shifted lines would give.
void ExpectLevels(bool lossy, const std::vector<unsigned char>& got, const std::vector<unsigned char>& want,
                  size_t count) {
    // These keep the reads below inside both vectors. A fatal failure leaves this helper, not the
    // test that called it.
    ASSERT_GE(got.size(), count);
    ASSERT_GE(want.size(), count);
    if (!lossy) {
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + count, got.begin()));
        return;
    }
    // The limit of 25 is a mean per sample. Swapped red and blue would move two samples in three
    // by 96 or 160, a mean of at least 64.
    double error = 0;
    for (size_t i = 0; i < count; ++i) error += std::abs(int(got[i]) - int(want[i]));
    EXPECT_LT(error / count, 25.0);
}

struct Case {
    ImageFormat format;
    int bits;
};

// Used as the test's suffix, which GoogleTest wants unique and made of letters, digits and
// underscores; the depth tells apart the three cases of a format.
std::string Name(const Case& c) { return std::string(ImageFormatName(c.format)) + std::to_string(c.bits); }

// Six formats at three depths give 18 cases, each run through every TEST_P below.
std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (ImageFormat f : {ImageFormat::Pnm, ImageFormat::Tiff, ImageFormat::Png, ImageFormat::Jpeg,
                          ImageFormat::Pdf, ImageFormat::Bmp})
        for (int bits : {1, 8, 24}) cases.push_back({f, bits});
    return cases;
}

class EncoderTest : public ::testing::TestWithParam<Case> {
protected:
    TempDir dir;
    // The extension depends on the depth as well as the format: a 1-bit Pnm file ends in pbm.
    std::string Path(const char* stem) {
        return dir.path + "/" + stem + "." + ImageFormatExtension(GetParam().format, GetParam().bits);
    }
};

TEST_P(EncoderTest, ReadsBackAtSizeResolutionAndPixels) {
    const Case c = GetParam();
    Image im = MakeImage(c.bits);
    std::string path = Path("page");
    auto w = CreateImageWriter(c.format, path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(WriteImage(*w, im)) << w->Error();
    // The file is read back only after Finish(), which completes it.
    ASSERT_TRUE(w->Finish()) << w->Error();
    Readback r = ReadBack(c.format, path, c.bits);
    EXPECT_EQ(r.pages, 1);
    EXPECT_EQ(r.width, kWidth);
    EXPECT_EQ(r.height, kHeight);
    // Netpbm files carry no resolution.
    const bool hasDpi = c.format != ImageFormat::Pnm;
    EXPECT_EQ(r.xDpi, hasDpi ? kXDpi : 0);
    EXPECT_EQ(r.yDpi, hasDpi ? kYDpi : 0);
    ExpectLevels(Lossy(c.format, c.bits), r.levels, im.levels, im.levels.size());
}

TEST_P(EncoderTest, PageCutShortStaysReadableWithItsLines) {
    const Case c = GetParam();
    Image im = MakeImage(c.bits);
    std::string path = Path("short");
    auto w = CreateImageWriter(c.format, path);
    ASSERT_TRUE(w->NewPage(im.info));
    // Ten of the 23 announced lines, then the page ends, as when a scan breaks off.
    ASSERT_TRUE(w->WriteLines(im.lines.data(), 10, im.stride));
    // Finish() has two duties here: it reports the short page as a failure, and it still leaves a
    // file that can be read.
    EXPECT_FALSE(w->Finish());
    EXPECT_NE(w->Error().find("10 of 23 lines"), std::string::npos) << w->Error();
    Readback r = ReadBack(c.format, path, c.bits);
    // PNG and JPEG announce the height first (as do the JPEG strips of a PDF page), so
    // the rest of the page, or of the strip, is white.
    const bool padded = c.format == ImageFormat::Png || Lossy(c.format, c.bits);
    EXPECT_EQ(r.height, padded ? kHeight : 10);
    EXPECT_EQ(r.width, kWidth);
    // Samples per line: 2553 / 23 = 111 for colour, 37 for the other depths.
    const size_t perLine = im.levels.size() / kHeight;
    ExpectLevels(Lossy(c.format, c.bits), r.levels, im.levels, perLine * 10);
    if (padded) {
        std::vector<unsigned char> white(perLine * (kHeight - 10), 255);
        std::vector<unsigned char> tail(r.levels.begin() + perLine * 10, r.levels.end());
        ExpectLevels(Lossy(c.format, c.bits), tail, white, white.size());
    }
}

TEST_P(EncoderTest, PipeGetsTheSameBytesAsAFile) {
    const Case c = GetParam();
    Image im = MakeImage(c.bits);
    std::string path = Path("file");
    auto toFile = CreateImageWriter(c.format, path);
    ASSERT_TRUE(WriteImage(*toFile, im) && toFile->Finish());

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string piped;
    // The pipe must be drained while the encoder writes: once its buffer is full, a write blocks
    // until somebody reads, and a single thread would wait for ever.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) piped.append(buf, static_cast<size_t>(n));
    });
    auto toPipe = CreateImageWriter(c.format, fds[1]);
    bool ok = WriteImage(*toPipe, im) && toPipe->Finish();
    // Closing the write end makes read() return 0 and ends the reader's loop, so it must come
    // before join().
    close(fds[1]);
    reader.join();
    close(fds[0]);
    // Checked after the join on purpose: an ASSERT that left the test earlier would destroy a
    // running std::thread, which ends the whole program.
    ASSERT_TRUE(ok) << toPipe->Error();
    EXPECT_EQ(piped, ReadFile(path));
}

INSTANTIATE_TEST_SUITE_P(AllFormats, EncoderTest, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return Name(info.param); });

TEST(Encoders, MultiPageFormatsKeepEveryPage) {
    TempDir dir;
    for (ImageFormat f : {ImageFormat::Tiff, ImageFormat::Pdf}) {
        std::string path = dir.path + "/pages." + ImageFormatExtension(f);
        auto w = CreateImageWriter(f, path);
        // A different depth on each page shows that the writer takes the format from each
        // NewPage() and does not keep that of the first.
        const int bits[] = {24, 8, 1};
        for (int b : bits) ASSERT_TRUE(WriteImage(*w, MakeImage(b))) << w->Error();
        ASSERT_TRUE(w->Finish()) << w->Error();
        for (int page = 0; page < 3; ++page) {
            if (f == ImageFormat::Pdf) {
                // 24 is the depth of the first page, the one ReadPdf unpacks. For PDF the page
                // count is the whole check, so one pass of the loop is enough.
                EXPECT_EQ(ReadPdf(path, 24).pages, 3);
                break;
            }
            // Each page decodes with its own depth.
            std::string pixels =
                lumiscan::test::Run("convert '" + path + "[" + std::to_string(page) + "]' -depth 8 " +
                                    (bits[page] == 24 ? "rgb:-" : "gray:-"));
            EXPECT_EQ(std::vector<unsigned char>(pixels.begin(), pixels.end()), MakeImage(bits[page]).levels)
                << "page " << page;
        }
    }
}

TEST(Encoders, PdfPageOfManyStripsInOneCallIsAsTallAsItsLines) {
    // 2,000 colour pixels make strips of 160 lines; 400 lines in one call need three, the
    // last one of 80.
    TempDir dir;
    const std::string path = dir.path + "/tall.pdf";
    auto w = CreateImageWriter(ImageFormat::Pdf, path);
    const ImageFormatInfo info{2000, 400, 24, 150, 150};
    // One flat level is enough, since this test is about the height and not the pixels.
    std::vector<unsigned char> lines(static_cast<size_t>(2000 * 3 * 400), 40);
    ASSERT_TRUE(w->NewPage(info) && w->WriteLines(lines.data(), 400, 2000 * 3)) << w->Error();
    ASSERT_TRUE(w->Finish()) << w->Error();
    const Readback r = ReadPdf(path, 24);
    // The strips must add up to 160 + 160 + 80. A page height counted from three full strips would
    // be 480 lines and would spoil the resolution below.
    EXPECT_EQ(r.height, 400);
    EXPECT_EQ(r.yDpi, 150);  // the page is 400 lines tall at 150 dpi, no white band below
}

TEST(Encoders, BookKeepsItsFinishedPagesWhenALaterPageGetsNoLine) {
    TempDir dir;
    for (ImageFormat f : {ImageFormat::Tiff, ImageFormat::Pdf}) {
        SCOPED_TRACE(ImageFormatName(f));
        const std::string path = dir.path + "/book." + ImageFormatExtension(f);
        auto w = CreateImageWriter(f, path);
        const Image im = MakeImage(8);
        ASSERT_TRUE(WriteImage(*w, im)) << w->Error();
        // The page is begun but gets no line, so it must not appear in the file, while Finish()
        // still reports the failure.
        ASSERT_TRUE(w->NewPage(im.info));  // its scan fails before the first line
        EXPECT_FALSE(w->Finish());
        if (f == ImageFormat::Pdf) {
            EXPECT_EQ(ReadPdf(path, 8).pages, 1);
            continue;
        }
        const Readback r = Identify(path, 8);
        EXPECT_EQ(r.pages, 1);
        // TIFF is lossless, so the finished page must come back exactly.
        EXPECT_EQ(r.levels, im.levels);
    }
}

TEST(Encoders, PageThatCannotBeginIsReportedAndNothingBreaks) {
    // TIFF to a pipe and every PDF need a temporary file; with TMPDIR gone there is none.
    TempDir dir;
    const char* old = std::getenv("TMPDIR");
    // Copied, because the pointer from getenv may no longer be valid after setenv.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", (dir.path + "/gone").c_str(), 1);
    for (ImageFormat f : {ImageFormat::Tiff, ImageFormat::Pdf}) {
        SCOPED_TRACE(ImageFormatName(f));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        auto w = CreateImageWriter(f, fds[1]);
        EXPECT_FALSE(w->NewPage(MakeImage(8).info));
        // Calls after a failed NewPage() must be refused too, and must not crash for want of a
        // page. The temporary image lives until the end of the statement, so its data pointer is
        // good during the call.
        EXPECT_FALSE(w->WriteLines(MakeImage(8).lines.data(), 1, kWidth + 5));
        EXPECT_FALSE(w->Finish());
        EXPECT_FALSE(w->Error().empty());
        close(fds[0]);
        close(fds[1]);
    }
    // An unset variable is unset again rather than left empty, so the later tests in this process
    // see the environment they started with.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(Encoders, SinglePageFormatsRefuseASecondPage) {
    TempDir dir;
    for (ImageFormat f : {ImageFormat::Pnm, ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Bmp}) {
        auto w = CreateImageWriter(f, dir.path + "/one." + ImageFormatExtension(f));
        // The first page is complete, so the refusal below is due to the second page and not to
        // missing lines.
        ASSERT_TRUE(WriteImage(*w, MakeImage(8)));
        EXPECT_FALSE(w->NewPage(MakeImage(8).info)) << ImageFormatName(f);
    }
}

TEST(Encoders, RefusesBadInputAndReportsAFullDisk) {
    Image im = MakeImage(24);
    for (ImageFormat f : {ImageFormat::Pnm, ImageFormat::Tiff, ImageFormat::Png, ImageFormat::Jpeg,
                          ImageFormat::Pdf, ImageFormat::Bmp}) {
        SCOPED_TRACE(ImageFormatName(f));
        // Every write to /dev/full fails with "no space left", which stands in for a full disk
        // without filling one.
        int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        auto w = CreateImageWriter(f, full);
        // A width of 0 and a depth of 16 bits are refused. The same writer then goes on to the
        // valid page, so a refused NewPage() must leave it in working order.
        EXPECT_FALSE(w->NewPage({0, 10, 24, 300, 300}));
        EXPECT_FALSE(w->NewPage({10, 10, 16, 300, 300}));
        // This may still succeed, since an encoder can hold data back until Finish(); the two
        // results are therefore joined below.
        bool ok = WriteImage(*w, im);
        EXPECT_FALSE(w->WriteLines(im.lines.data(), 1, im.stride)) << "a line past the page's height";
        // A colour line of 37 pixels needs 111 bytes, so a stride of 3 would make the lines
        // overlap.
        EXPECT_FALSE(w->WriteLines(im.lines.data(), 1, 3)) << "a stride shorter than a line";
        // Finish() stands first, so that && cannot skip it when writing has already failed.
        ok = w->Finish() && ok;
        EXPECT_FALSE(ok);
        EXPECT_FALSE(w->Error().empty());
        close(full);
    }
}

TEST(Encoders, FormatNames) {
    EXPECT_EQ(ParseImageFormat("TIF"), ImageFormat::Tiff);
    EXPECT_EQ(ParseImageFormat("jpg"), ImageFormat::Jpeg);
    // ppm is a file extension but not a format name: ParseImageFormat refuses it, while
    // GuessImageFormat below takes it from a path, in capitals too.
    EXPECT_EQ(ParseImageFormat("ppm"), std::nullopt);
    EXPECT_EQ(ParseImageFormat("gif"), std::nullopt);
    EXPECT_EQ(GuessImageFormat("a/scan.PPM"), ImageFormat::Pnm);
    EXPECT_EQ(GuessImageFormat("scan.jpeg"), ImageFormat::Jpeg);
    // The dot belongs to the folder; only an extension of the last path component counts.
    EXPECT_EQ(GuessImageFormat("dir.png/scan"), std::nullopt);
    EXPECT_EQ(GuessImageFormat("scan"), std::nullopt);
    EXPECT_EQ(ImageFormatExtension(ImageFormat::Pnm, 1), "pbm");
}

}  // namespace
}  // namespace lumiscan
