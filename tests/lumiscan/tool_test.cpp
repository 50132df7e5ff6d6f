// The built lumiscan run as a user runs it, on the virtual scanner (in virtual time):
// formats and modes at the size asked for, the area in millimetres, standard output,
// batches, a scan that fails half-way, and every error with its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <qpdf/JSON.hh>  // first: clang wants the type complete
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "../service/skewed_page.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Exists;
using test::ReadFile;
using test::Result;
using test::RunCommand;
using test::TempDir;

class ToolTest : public test::ToolRun {};

// Zero means not read: a figure that could not be parsed keeps it, and bits is filled in only by
// Planned.
struct Size {
    int width = 0, height = 0, bits = 0, xDpi = 0, yDpi = 0;
};

// What the service says the image will be (the dry run of -n).
Size Planned(const Result& r) {
    Size s;
    std::sscanf(r.err.c_str(), "lumiscan: would scan %d x %d pixels, %d bits, at %d x %d dpi", &s.width,
                &s.height, &s.bits, &s.xDpi, &s.yDpi);
    return s;
}

Size Identify(const std::string& path) {
    Size s;
    std::string out = test::Run(
        "identify -units PixelsPerInch -format '%w %h %[fx:round(resolution.x)] "
        "%[fx:round(resolution.y)]\\n' '" +
        path + "[0]'");
    std::istringstream(out) >> s.width >> s.height >> s.xDpi >> s.yDpi;
    return s;
}

int PdfPages(const std::string& path) {
    QPDF pdf;
    pdf.processFile(path.c_str());
    return static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
}

TEST_F(ToolTest, EveryFormatAndModeReadsBackAtTheSizeAndResolutionAskedFor) {
    // -x and -y are the width and height, not the far corner: the area is 30 x 20 mm starting 5 mm
    // in from the left and the top.
    const char* area = "--resolution 75 -l 5 -t 5 -x 30 -y 20";
    for (const char* mode : {"Color", "Gray", "Lineart", "Halftone"}) {
        Result dry = Tool(std::string("-n --mode ") + mode + " " + area);
        ASSERT_EQ(dry.status, 0) << dry.err;
        const Size planned = Planned(dry);
        ASSERT_GT(planned.width, 0) << dry.err;
        // 30 x 20 mm at 75 dpi, give or take the service's rounding (and halftone's
        // whole pattern cells).
        EXPECT_NEAR(planned.width, 30 / 25.4 * 75, 8) << mode;
        // 20 mm at 75 dpi are 59.06 lines, so 59 and 60 pass.
        EXPECT_NEAR(planned.height, 20 / 25.4 * 75, 1) << mode;
        for (const char* format : {"pnm", "tiff", "png", "jpeg", "bmp", "pdf"}) {
            SCOPED_TRACE(std::string(mode) + " " + format);
            const std::string file = std::string("scan-") + mode + "." + format;
            // No --format is given, so the extension of the file is all that names the format.
            Result r = Tool(std::string("--mode ") + mode + " " + area + " -o " + file);
            ASSERT_EQ(r.status, 0) << r.err;
            if (std::string(format) == "pdf") {
                EXPECT_EQ(PdfPages(Path(file)), 1);
                continue;  // no PDF reader in ImageMagick here; the encoder tests read PDF pixels
            }
            Size got = Identify(Path(file));
            // Compared exactly, without a tolerance: the dry run has to announce the very size the
            // real scan delivers.
            EXPECT_EQ(got.width, planned.width);
            EXPECT_EQ(got.height, planned.height);
            if (std::string(format) != "pnm") {  // Netpbm has no resolution
                EXPECT_EQ(got.xDpi, 75);
                EXPECT_EQ(got.yDpi, 75);
            }
        }
    }
}

TEST_F(ToolTest, PixelsAreSquareAt1200Dpi) {
    Result r = Tool("--resolution 1200 -x 12 -y 8 -o fine.tiff");
    ASSERT_EQ(r.status, 0) << r.err;
    Size got = Identify(Path("fine.tiff"));
    EXPECT_EQ(got.xDpi, 1200);
    EXPECT_EQ(got.yDpi, 1200);
    // 12 mm are 566.9 pixels and 8 mm are 378.0 lines. A scan with different resolutions across
    // and down would miss one of the two by far more than 2.
    EXPECT_NEAR(got.width, 12 / 25.4 * 1200, 2);
    EXPECT_NEAR(got.height, 8 / 25.4 * 1200, 2);
}

TEST_F(ToolTest, MillimetresSelectTheSamePixelsAsInchesGivenToTheService) {
    struct Case {
        const char* mode;
        int modeNumber;
    };
    for (Case c : {Case{"Color", 0}, Case{"Lineart", 2}}) {
        SCOPED_TRACE(c.mode);
        Result tool = Tool(std::string("--mode ") + c.mode +
                           " --resolution 100 -l 25.4 -t 12.7 -x 50.8 -y 38.1 -o area.pnm");
        ASSERT_EQ(tool.status, 0) << tool.err;
        Result service = RunCommand(Env() + LUMISCAN_SERVICE_SCAN " " + std::to_string(c.modeNumber) +
                                    " 100 1 0.5 3 2 > reference.pnm");
        ASSERT_EQ(service.status, 0) << service.err;
        const std::string a = ReadFile(Path("area.pnm")), b = ReadFile(Path("reference.pnm"));
        EXPECT_GT(a.size(), 1000u);
        EXPECT_TRUE(a == b) << a.size() << " vs " << b.size() << " bytes";
    }
}

TEST_F(ToolTest, StandardOutputGetsTheBytesOfTheFile) {
    for (const char* format : {"png", "tiff", "pdf"}) {
        SCOPED_TRACE(format);
        // The name file.out says nothing about the format and standard output has no name, so
        // --format is needed for both.
        const std::string args = std::string("--resolution 50 -x 40 -y 30 --format ") + format;
        ASSERT_EQ(Tool(args + " -o file.out").status, 0);
        // Output sent through cat is a pipe, which cannot seek; a redirection straight to a file
        // could. The encoder therefore cannot go back to fill in a header.
        Result piped = Tool(args + " | cat > piped.out");
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(ReadFile(Path("piped.out")), ReadFile(Path("file.out")));
    }
}

TEST_F(ToolTest, BatchOfThreeMakesThreeFilesOrOneThreePageFile) {
    Result files = Tool("--resolution 50 -x 20 -y 20 --batch=page%02d.png --batch-count 3");
    ASSERT_EQ(files.status, 0) << files.err;
    for (const char* name : {"page01.png", "page02.png", "page03.png"})
        EXPECT_TRUE(Exists(Path(name))) << name;
    EXPECT_FALSE(Exists(Path("page04.png")));

    ASSERT_EQ(Tool("--resolution 50 -x 20 -y 20 --batch --batch-count 3 -o book.pdf").status, 0);
    EXPECT_EQ(PdfPages(Path("book.pdf")), 3);
    ASSERT_EQ(Tool("--resolution 50 -x 20 -y 20 --batch --batch-count 3 -o book.tiff").status, 0);
    EXPECT_EQ(test::Run("identify '" + Path("book.tiff") + "' | wc -l"), "3\n");
}

TEST_F(ToolTest, ScanFailingHalfWayKeepsTheOldFileAndTheLinesItHas) {
    for (const char* name : {"page.png", "page.jpeg", "page.tiff"}) {
        SCOPED_TRACE(name);
        std::FILE* old = std::fopen(Path(name).c_str(), "w");
        std::fputs("the older file", old);
        std::fclose(old);
        Result r =
            Tool(std::string("--resolution 150 -o ") + name, "LUMIKIT_VIRTUAL_FAULTS=unplug-at-line=1500");
        EXPECT_EQ(r.status, 9) << r.err;
        EXPECT_NE(r.err.find("transfer from the scanner failed after"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(Path(name)), "the older file");
        const std::string partial = std::string("page.partial.") + (name + 5);
        EXPECT_NE(r.err.find("kept in " + partial), std::string::npos) << r.err;
        Size kept = Identify(Path(partial));
        EXPECT_GT(kept.height, 100);
        EXPECT_EQ(kept.width, 1275);
    }
    // Nothing but the partial files and the old ones: no temporary file left behind.
    int pages = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        pages += e.path().filename().string().rfind("page.", 0) == 0;
    EXPECT_EQ(pages, 6);
}

TEST_F(ToolTest, PreviewGivesThePreviewTheEffectAndAThumbnail) {
    Result r = Tool("preview --prefix glass --mode Gray --format tiff");
    ASSERT_EQ(r.status, 0) << r.err;
    Size preview = Identify(Path("glass.tiff")), effect = Identify(Path("glass-effect.tiff")),
         thumb = Identify(Path("glass-thumbnail.tiff"));
    EXPECT_GT(preview.width, 100);
    EXPECT_EQ(effect.width, preview.width);
    // Integer division: for an odd preview width the thumbnail is expected to be rounded down.
    EXPECT_EQ(thumb.width, preview.width / 2);
    // The effect shows the grey mode (in colour pixels); the preview stays in colour.
    EXPECT_EQ(test::Run("identify -format '%[type]' '" + Path("glass-effect.tiff") + "'"), "Grayscale");
    EXPECT_EQ(test::Run("identify -format '%[type]' '" + Path("glass.tiff") + "'"), "TrueColor");
}

TEST_F(ToolTest, AutoAreaScansOnlyTheDocumentFound) {
    // A light page, 2 to 6 inches across, on a black glass.
    ASSERT_EQ(test::Run("convert -size 170x234 xc:black -fill white -draw 'rectangle 40,50 119,169' BMP3:'" +
                        Path("glass.bmp") + "' && echo ok"),
              "ok\n");
    Result r = Tool("--auto-area --resolution 100 -o found.png",
                    "LUMIKIT_VIRTUAL_GLASS=glass.bmp LUMIKIT_VIRTUAL_GLASS_DPI=20");
    ASSERT_EQ(r.status, 0) << r.err;
    Size found = Identify(Path("found.png"));
    // 4 inches at 100 dpi are 400 pixels. One glass pixel covers 5 scan pixels, so the tolerance
    // of 8 is less than two glass pixels.
    EXPECT_NEAR(found.width, 400, 8) << r.err;
    EXPECT_NEAR(found.height, 600, 8) << r.err;  // the page's lines, not to the end of the glass
}

// The skew of the light page in a scan, in degrees (positive: its upper edge rises to
// the right), from straight lines through its left and right edges over the middle rows,
// where the lid still shows on both sides of it.
double MeasuredSkew(const std::string& path) {
    const Size size = Identify(path);
    const std::string grey = test::Run("convert '" + path + "' -colorspace Gray -depth 8 gray:-");
    // 99 stands for an image that could not be read. It is far from every angle the tests accept,
    // so they fail instead of passing on a zero.
    if (size.width <= 0 || grey.size() != static_cast<size_t>(size.width) * size.height) return 99;
    double sum = 0;
    for (int side : {0, 1}) {
        // Sums for a least-squares line with x as a function of y. The edges are nearly upright,
        // so this way round their slope stays small.
        double n = 0, sy = 0, sx = 0, syy = 0, sxy = 0;
        for (int y = size.height * 3 / 10; y < size.height * 7 / 10; ++y) {
            const unsigned char* line = reinterpret_cast<const unsigned char*>(grey.data()) + y * size.width;
            // Each row is searched inwards from its own side. Both loops stop at the image border,
            // so a row without an edge does not read outside the line.
            int x = side == 0 ? 0 : size.width - 1;
            const int step = side == 0 ? 1 : -1;
            // Past the white that fills in beyond the scanned area, across the lid.
            while (x >= 0 && x < size.width && line[x] >= 120) x += step;
            while (x >= 0 && x < size.width && line[x] < 120) x += step;
            n += 1, sy += y, sx += x, syy += double(y) * y, sxy += double(x) * y;
        }
        // The slope is the sideways shift per line, and its arc tangent is the skew. At 3 degrees
        // the slope is 0.052, about 5 pixels over 100 lines.
        sum += std::atan((n * sxy - sx * sy) / (n * syy - sy * sy)) * 180 / M_PI;
    }
    // The mean of both edges evens out the rounding of each to whole pixels.
    return sum / 2;
}

// The share of an image's pixels darker than the middle grey.
double DarkShare(const std::string& path) {
    const std::string grey = test::Run("convert '" + path + "' -colorspace Gray -depth 8 gray:-");
    if (grey.empty()) return 1;
    const long dark =
        std::count_if(grey.begin(), grey.end(), [](char c) { return static_cast<unsigned char>(c) < 120; });
    return static_cast<double>(dark) / static_cast<double>(grey.size());
}

TEST_F(ToolTest, DeskewStraightensATurnedPage) {
    constexpr double kDegrees = 3.0;
    constexpr int kGlassDpi = 50;
    const long W = 425, H = 585;  // the glass, 8.5 x 11.7 inches
    std::vector<unsigned char> glass(static_cast<size_t>(W * H * 3));
    lumikit::testing::SkewedPage{200, 260, 250, 330, kDegrees}.Paint(glass.data(), W, H, W * 3, false);
    {
        std::FILE* f = std::fopen(Path("glass.ppm").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "P6\n%ld %ld\n255\n", W, H);
        std::fwrite(glass.data(), 1, glass.size(), f);  // grey, so byte order does not matter
        std::fclose(f);
    }
    ASSERT_EQ(test::Run("convert '" + Path("glass.ppm") + "' BMP3:'" + Path("glass.bmp") + "' && echo ok"),
              "ok\n");
    const std::string env =
        "LUMIKIT_VIRTUAL_GLASS=glass.bmp LUMIKIT_VIRTUAL_GLASS_DPI=" + std::to_string(kGlassDpi);

    Result plain = Tool("--virtual --auto-area --resolution 75 -o plain.png", env);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NEAR(MeasuredSkew(Path("plain.png")), kDegrees, 0.5) << plain.err;

    for (const char* mode : {"Color", "Gray"}) {
        SCOPED_TRACE(mode);
        Result r =
            Tool(std::string("--virtual --auto-area --deskew --resolution 75 --mode ") + mode + " -o out.png",
                 env);
        ASSERT_EQ(r.status, 0) << r.err;
        // The page alone, 250 x 330 glass pixels at 75 dpi: straight, so no wedge of the
        // dark lid is left at its edges (a page turned the wrong way would show twice the
        // wedges of the plain scan).
        const Size out = Identify(Path("out.png"));
        EXPECT_NEAR(out.width, 250 * 75 / kGlassDpi, 6);
        EXPECT_NEAR(out.height, 330 * 75 / kGlassDpi, 6);
        EXPECT_LT(DarkShare(Path("out.png")), 0.01) << r.err;
        EXPECT_GT(DarkShare(Path("plain.png")), 0.05);
    }

    Result lineArt = Tool("--deskew --mode Lineart -o x.png", env);
    EXPECT_EQ(lineArt.status, 2) << lineArt.err;
    EXPECT_NE(lineArt.err.find("--deskew straightens colour and grey scans"), std::string::npos)
        << lineArt.err;
}

TEST_F(ToolTest, EachFailureNamesItsCauseWithItsExitCode) {
    struct Case {
        const char* name;
        std::string args, env;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"bad value", "--resolution abc", "", 2, "--resolution"},
        {"unknown option", "--colour", "", 2, "--colour"},
        {"flag value too large", "-n --rgb-correction=11111111111111111111111111111111", "", 2,
         "too large a number"},
        {"unknown filter", "-n --filter Fuzzy", "", 2, "None|Average|Blur|Sharp|Edge Enhance|DeScreen"},
        {"out of range", "-n --resolution 5000", "", 3, "from 50dpi to 1200dpi"},
        {"area off the glass", "-n -l 300", "", 3, "-l 300mm is out of range"},
        {"tone out of range", "-n --brightness 150", "", 3, "from -100 to 100"},
        {"no scanner", "-n", "LUMIKIT_DEVICE=usb LIBUSB_DEBUG=0", 4, "no scanner connected"},
        {"carriage not home", "-n", "LUMIKIT_VIRTUAL_FAULTS=never-home", 6, "did not reach its home"},
        {"model not in the settings", "-n", "LUMIKIT_VIRTUAL_MODEL=6", 7, "model is not in the settings"},
        {"output not writable", "-o no/such/folder/x.png", "", 10, "cannot write no/such/folder/x.png"},
        {"output is a folder", "-o .", "", 10, "cannot write ."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Tool(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Next:"), std::string::npos) << r.err;
    }
}

// The lock file lies in the folder that Env sets as XDG_RUNTIME_DIR, and its name must be the one
// the port uses. env passes its settings through flock to the tool, so both meet at the same file.
TEST_F(ToolTest, BusyScannerNamesTheProgramHoldingIt) {
    // flock(1) holds the port's lock file while the tool runs.
    Result r = RunCommand(Env() + "flock '" + dir.path + "/lumikit-SH_QzDrvr32.lock' " LUMISCAN_TOOL " -n");
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("in use by another program: flock (pid"), std::string::npos) << r.err;
}

TEST_F(ToolTest, HelpAndVersionGoToStandardOutput) {
    Result help = Tool("--help");
    // The text is looked for in out, not err, so it can be piped; its list of exit codes must
    // agree with the status 10 expected for an output that cannot be written.
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--resolution"), std::string::npos);
    EXPECT_NE(help.out.find("10  the output cannot be written"), std::string::npos);
    Result version = Tool("-V");
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 matches only at the start, so the version line has to begin with the
    // program's name.
    EXPECT_EQ(version.out.rfind("lumiscan ", 0), 0u);
}

TEST_F(ToolTest, ListsTheVirtualScannerOnlyWhenAskedFor) {
    Result virt = Tool("-L");
    EXPECT_EQ(virt.status, 0);
    EXPECT_NE(virt.out.find("device `virtual:"), std::string::npos) << virt.out;
    EXPECT_NE(virt.out.find("Korvane"), std::string::npos) << virt.out;
    // The setting replaces the virtual device from Env. Only the absence of the virtual scanner is
    // checked, and the status is left open.
    Result usb = Tool("-L", "LUMIKIT_DEVICE=usb");
    EXPECT_EQ(usb.out.find("virtual:"), std::string::npos) << usb.out;
}

}  // namespace
}  // namespace lumiscan
