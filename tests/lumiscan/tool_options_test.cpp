// The command line as a user of the standard scanning tool expects it: batch names, the
// output "-" and devices, formats it does not write, ranges named in their own terms,
// options that do not apply in the mode, and the work a scan does first (a preview for
// --equalize and --auto-area, also for -n).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../service/skewed_page.h"
#include "batch_pattern.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Exists;
using test::ReadFile;
using test::Result;

class ToolOptions : public test::ToolRun {
protected:
    // A glass image of `width` x `height` pixels at `dpi` with a light page turned by
    // `degrees` on a background of level `lid`.
    std::string GlassWithPage(long width, long height, const lumikit::testing::SkewedPage& page,
                              unsigned char lid) const {
        std::vector<unsigned char> glass(static_cast<size_t>(width * height * 3));
        page.Paint(glass.data(), width, height, width * 3, false, 225, lid);
        std::FILE* f = std::fopen(Path("glass.ppm").c_str(), "wb");
        if (!f) return "";
        std::fprintf(f, "P6\n%ld %ld\n255\n", width, height);
        std::fwrite(glass.data(), 1, glass.size(), f);
        std::fclose(f);
        return test::Run("convert '" + Path("glass.ppm") + "' BMP3:'" + Path("glass.bmp") + "' && echo ok");
    }
};

// What -n says the scan will be: width and height.
std::pair<int, int> Planned(const Result& r) {
    int w = 0, h = 0;
    const size_t at = r.err.find("would scan ");
    if (at != std::string::npos) std::sscanf(r.err.c_str() + at, "would scan %d x %d", &w, &h);
    return {w, h};
}

// -n tells the size a user reckons: millimetres times the resolution, to the nearest
// pixel, wherever the area starts, at resolutions the scanner enlarges to, and in
// halftone across the whole glass.
TEST_F(ToolOptions, DryRunCountsPixelsToTheNearest) {
    struct Case {
        const char* args;
        int width, height;
    };
    const Case cases[] = {
        {"--resolution 300 -l 0.1 -t 0.1 -x 25.4 -y 25.4", 300, 300},
        {"--resolution 1200 -x 25.4 -y 25.4", 1200, 1200},
        {"--resolution 50 -l 5 -t 5 -x 50.8 -y 50.8", 100, 100},
        {"--resolution 150", 1275, 1755},
        {"--resolution 150 --mode Halftone", 1275, 1755},
    };
    for (const Case& c : cases) {
        const Result r = Tool(std::string("-n ") + c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(Planned(r), std::make_pair(c.width, c.height)) << c.args << ": " << r.err;
    }
}

TEST(BatchPattern, TakesExactlyOneIntegerConversion) {
    struct Case {
        const char* pattern;
        const char* page7;  // nullptr: refused
    };
    const Case cases[] = {
        {"out%d.pnm", "out7.pnm"},
        {"%i.png", "7.png"},
        {"p%03u.tif", "p007.tif"},
        {"%-3d|.png", "7  |.png"},
        {"100%%-%d.png", "100%-7.png"},
        {"%.2d.png", "07.png"},
        {"%x.png", nullptr},
        {"%s.png", nullptr},
        {"p%%d.png", nullptr},
        {"%d-%d.png", nullptr},
        {"plain.png", nullptr},
        {"%ld.png", nullptr},
        {"%n.png", nullptr},
        {"%9999d.png", nullptr},
        {"end%", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::string why;
        auto pattern = BatchPattern::Parse(c.pattern, &why);
        ASSERT_EQ(pattern.has_value(), c.page7 != nullptr) << why;
        if (pattern) {
            EXPECT_EQ(pattern->Name(7), c.page7);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST_F(ToolOptions, MistakesOnTheCommandLineAreRefusedBeforeScanning) {
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"-n --batch=%x.png", 2, "'%x' is not a page number"},
        {"-n --batch=%s.png", 2, "'%s' is not a page number"},
        {"-n --batch=p%%d.png", 2, "it has no page number"},
        {"-n --batch=%d%d.png", 2, "numbers the page twice"},
        {"-n --batch=%u.gif", 2, "does not write .gif files"},
        {"-n -o x.gif", 2, "does not write .gif files"},
        {"-n --resolution 0", 3, "--resolution 0dpi is out of range. Next: give a resolution above 0 dpi"},
        {"-n --resolution -5", 3, "--resolution -5dpi is out of range. Next: give a resolution above 0 dpi"},
        {"-n -l -5", 3, "-l -5mm is out of range. Next: give 0 mm or more"},
        {"-n -t -1", 3, "-t -1mm is out of range. Next: give 0 mm or more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_FALSE(Exists(Path("x.gif")));
}

TEST_F(ToolOptions, OptionsThatDoNotApplyInTheModeAreWarnedAbout) {
    struct Case {
        std::string args;
        const char* warning;  // nullptr: no warning at all
    };
    const Case cases[] = {
        {"--threshold 90", "--threshold applies to --mode Lineart only, not --mode Color"},
        {"--halftone-pattern Diamond --mode Gray", "--halftone-pattern applies to --mode Halftone only"},
        {"--channel Red", "--channel applies to --mode Gray, Lineart and Halftone only"},
        {"--mode Gray --rgb-correction", "--rgb-correction applies to --mode Color only"},
        {"--mode Lineart --brightness 10", "--brightness applies to --mode Color, Gray and Halftone only"},
        {"--mode Lineart --equalize", "--equalize applies to --mode Color, Gray and Halftone only"},
        {"--batch-count 3", "--batch-count applies with --batch only"},
        {"--mode Lineart --threshold 90 --channel Red", nullptr},
        {"--mode Halftone --halftone-pattern Diamond --brightness 10", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Tool("-n " + c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.warning) {
            EXPECT_NE(r.err.find(std::string("warning: ") + c.warning), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ToolOptions, DashIsStandardOutputAndDevicesAreWrittenAsTheyAre) {
    const std::string area = "--resolution 50 -x 20 -y 20 --format png";
    const Result dash = Tool(area + " -o - | cat > piped.png");
    ASSERT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(ReadFile(Path("piped.png")).substr(1, 3), "PNG");
    EXPECT_FALSE(Exists(Path("-")));
    const Result null = Tool(area + " -o /dev/null");
    EXPECT_EQ(null.status, 0) << null.err;
}

TEST_F(ToolOptions, BatchNamesAreOutNumberedWithTheToolsExtensions) {
    ASSERT_EQ(Tool("--resolution 50 -x 10 -y 10 --batch --batch-count 2").status, 0);
    EXPECT_TRUE(Exists(Path("out1.pnm")));
    EXPECT_TRUE(Exists(Path("out2.pnm")));
    ASSERT_EQ(Tool("--resolution 50 -x 10 -y 10 --format tiff --batch --batch-start 5").status, 0);
    EXPECT_TRUE(Exists(Path("out5.tif")));
    const Result i = Tool("--resolution 50 -x 10 -y 10 --batch=%i.png --batch-count 2");
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_TRUE(Exists(Path("1.png")) && Exists(Path("2.png"))) << i.err;
}

// The spread of the grey levels of an image, 0..1.
double Spread(const std::string& path) {
    double deviation = 0;
    std::sscanf(test::Run("identify -format '%[fx:standard_deviation]' '" + path + "'").c_str(), "%lf",
                &deviation);
    return deviation;
}

TEST_F(ToolOptions, EqualizeSpreadsTheLevelsOfThePreviewedArea) {
    for (const char* mode : {"Gray", "Color"}) {
        SCOPED_TRACE(mode);
        const std::string args = std::string("--mode ") + mode + " --resolution 50";
        ASSERT_EQ(Tool(args + " -o plain.png").status, 0);
        const Result r = Tool(args + " --equalize -o equalized.png");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(ReadFile(Path("plain.png")), ReadFile(Path("equalized.png")));
        // The chart is mostly white: spread out, its levels cover far more of the range.
        EXPECT_GT(Spread(Path("equalized.png")), Spread(Path("plain.png")) + 0.05);
    }
}

TEST_F(ToolOptions, AutoAreaDryRunTellsTheAreaFound) {
    ASSERT_EQ(GlassWithPage(170, 234, {80, 110, 80, 120, 0}, 0), "ok\n");
    const Result r = Tool("-n --auto-area --resolution 100",
                          "LUMIKIT_VIRTUAL_GLASS=glass.bmp LUMIKIT_VIRTUAL_GLASS_DPI=20");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto [w, h] = Planned(r);
    EXPECT_NEAR(w, 400, 8) << r.err;  // 4 x 6 inches at 100 dpi, not the whole glass
    EXPECT_NEAR(h, 600, 8) << r.err;
}

TEST_F(ToolOptions, AutoAreaOnALightLidSaysItIsNotSureAndTurnsNothing) {
    // A page at -3 degrees on a lid of 14 % grey, just above the level the area finder
    // takes for the lid.
    ASSERT_EQ(GlassWithPage(425, 585, {200, 260, 250, 330, -3}, 36), "ok\n");
    const std::string env = "LUMIKIT_VIRTUAL_GLASS=glass.bmp LUMIKIT_VIRTUAL_GLASS_DPI=50";
    const Result whole = Tool("-n --resolution 50", env);
    const Result r = Tool("--auto-area --resolution 50 -o page.png", env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cannot be told from the lid"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("document found"), std::string::npos) << r.err;
    const Result dry = Tool("-n --auto-area --resolution 50", env);
    EXPECT_EQ(Planned(dry), Planned(whole)) << dry.err;
    // --deskew measures the page's own edges against the lid round it, and finds the page
    // on that lid all the same: turned back and cut to its 250 x 330 pixels.
    const Result straight = Tool("--deskew --resolution 50 -o straight.png", env);
    ASSERT_EQ(straight.status, 0) << straight.err;
    EXPECT_EQ(straight.err.find("cannot be told"), std::string::npos) << straight.err;
    const size_t turned = straight.err.find("turned ");
    ASSERT_NE(turned, std::string::npos) << straight.err;
    EXPECT_NEAR(std::atof(straight.err.c_str() + turned + 7), -3.0, 0.3) << straight.err;
    const std::string size = test::Run("identify -format '%w %h' '" + Path("straight.png") + "'");
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%d %d", &w, &h), 2) << size;
    EXPECT_NEAR(w, 250, 3);
    EXPECT_NEAR(h, 330, 3);
}

}  // namespace
}  // namespace lumiscan
