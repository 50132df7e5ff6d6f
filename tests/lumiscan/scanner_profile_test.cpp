// The scanner's own profile, made and used on the virtual scanner: the profile fitted to
// the shipped chart brings the chart's patches near their reference colours, holds on a
// chart it never saw, does clearly better than a colour matrix alone on the sensor's
// curved response, and --convert-to srgb gives pixels that a colour-managed reader
// takes for the reference colours. A chart in an IT8.7/2 target's layout, whose reference
// has only the standard's names, and charts laid a few degrees askew give the same
// accuracy, a speck of dust beside them notwithstanding; references and charts that cannot
// give a profile are refused with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <lcms2.h>

#include "chart_finder.h"
#include "icc_profile.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Result;

// The chart lies in the glass's corner; a little more than its size is scanned.
const std::string kChartArea = "-x 130 -y 85 ";

struct Accuracy {
    double mean = -1, max = -1;
};

Accuracy AccuracyOf(const std::string& out) {
    std::smatch m;
    Accuracy a;
    if (std::regex_search(out, m, std::regex("mean CIEDE2000 ([0-9.]+), largest ([0-9.]+)")))
        a.mean = std::stod(m[1]), a.max = std::stod(m[2]);
    return a;
}

// A binary PPM as the tool writes it.
bool ReadPpm(const std::string& bytes, RgbImage& image) {
    std::istringstream in(bytes);
    std::string magic;
    int maxval = 0;
    in >> magic >> image.width >> image.height >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255) return false;
    image.rgb.assign(size_t(image.width) * size_t(image.height) * 3, 0);
    in.read(reinterpret_cast<char*>(image.rgb.data()), std::streamsize(image.rgb.size()));
    return bool(in);
}

// Blackens a square of about 1 mm near the top-left corner of a 24-bit BMP (bottom line
// first): a speck of dust on the glass beside the chart.
void AddSpeck(const std::string& path) {
    std::string bmp = test::ReadFile(path);
    auto le32 = [&](size_t at) {
        return int(uint8_t(bmp[at]) | uint8_t(bmp[at + 1]) << 8 | uint8_t(bmp[at + 2]) << 16);
    };
    const int width = le32(18), height = le32(22), side = std::max(1, int(le32(38) / 1000.0 + 0.5));
    const size_t stride = (size_t(width) * 3 + 3) / 4 * 4;
    for (int y = side; y < 2 * side; ++y)
        for (int x = side; x < 2 * side; ++x)
            for (int k = 0; k < 3; ++k)
                bmp[54 + size_t(height - 1 - y) * stride + size_t(x) * 3 + size_t(k)] = 0;
    std::ofstream(path, std::ios::binary) << bmp;
}

class ScannerProfile : public test::ToolRun {
protected:
    std::string Chart() const { return "LUMIKIT_VIRTUAL_GLASS=data/profile-chart.bmp"; }
    Result Profile(const std::string& args, const std::string& glass = "") const {
        return Tool(kChartArea + "profile " + args, glass.empty() ? Chart() : glass);
    }
    // A chart of the generator's: `name`.bmp and `name`.it8; true when made.
    bool MakeChart(const std::string& args, const std::string& name) const {
        return test::Run(std::string(LUMISCAN_PYTHON) +
                         " " LUMIKIT_SOURCE_DIR "/scripts/make-profile-chart " + args + " '" +
                         Path(name + ".bmp") + "' '" + Path(name + ".it8") + "' && echo ok") == "ok\n";
    }

    // The mean CIEDE2000 of the chart's patches on a 150 dpi scan, its pixels taken as
    // sRGB (as any colour-managed program takes them), from their reference; -1 when the
    // scan or the chart cannot be read.
    double MeanDeltaE(const std::string& ppm) const {
        RgbImage image;
        image.xDpi = image.yDpi = 150;
        ChartReference chart;
        std::string error;
        if (!ReadPpm(test::ReadFile(Path(ppm)), image) ||
            !LoadChartReference(Path("data/profile-chart.it8"), chart, error) ||
            !MeasureChart(image, chart, error))
            return -1;
        cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
        cmsHTRANSFORM toLab =
            cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
        double sum = 0;
        for (const ChartPatch& p : chart.patches) {
            const double rgb[3] = {p.device[0] / 255, p.device[1] / 255, p.device[2] / 255};
            cmsCIELab got{}, want{p.lab[0], p.lab[1], p.lab[2]};
            cmsDoTransform(toLab, rgb, &got, 1);
            sum += cmsCIE2000DeltaE(&want, &got, 1, 1, 1);
        }
        cmsDeleteTransform(toLab);
        cmsCloseProfile(srgb);
        cmsCloseProfile(lab);
        return sum / double(chart.patches.size());
    }
};

TEST_F(ScannerProfile, FittedToTheChartItBringsItsPatchesToTheirReference) {
    const Result made = Profile("--chart data/profile-chart.it8 -o scanner.icc");
    ASSERT_EQ(made.status, 0) << made.err;
    const Accuracy own = AccuracyOf(made.out);
    RecordProperty("mean_delta_e", std::to_string(own.mean));
    RecordProperty("max_delta_e", std::to_string(own.max));
    EXPECT_GE(own.mean, 0) << made.out;
    EXPECT_LT(own.mean, 2.0) << made.out;
    IccProfile written = ReadIccProfile(Path("scanner.icc"));
    EXPECT_EQ(written.error, "");
    EXPECT_EQ(written.space, IccColourSpace::Rgb);

    // The sensor's response is curved: a matrix alone leaves a clearly larger error.
    const Result matrix = Profile("--chart data/profile-chart.it8 --matrix-only -o matrix.icc");
    ASSERT_EQ(matrix.status, 0) << matrix.err;
    const Accuracy matrixOnly = AccuracyOf(matrix.out);
    RecordProperty("matrix_only_mean_delta_e", std::to_string(matrixOnly.mean));
    EXPECT_GT(matrixOnly.mean, 2 * own.mean) << matrix.out;
    EXPECT_GT(matrixOnly.mean, own.mean + 0.5) << matrix.out;

    // A chart of colours the profile was not made from (another glass, values known).
    ASSERT_EQ(test::Run(std::string(LUMISCAN_PYTHON) +
                        " " LUMIKIT_SOURCE_DIR "/scripts/make-profile-chart --random "
                        "--seed 7 '" +
                        Path("unseen.bmp") + "' '" + Path("unseen.it8") + "' && echo ok"),
              "ok\n");
    const Result unseen =
        Profile("--chart unseen.it8 --check scanner.icc", "LUMIKIT_VIRTUAL_GLASS=unseen.bmp");
    ASSERT_EQ(unseen.status, 0) << unseen.err;
    const Accuracy other = AccuracyOf(unseen.out);
    RecordProperty("unseen_mean_delta_e", std::to_string(other.mean));
    EXPECT_GE(other.mean, 0) << unseen.out;
    EXPECT_LT(other.mean, 3.0) << unseen.out;
}

TEST_F(ScannerProfile, AnIt8TargetAndAChartLaidAskewGiveTheSameAccuracy) {
    struct Case {
        const char* chart;  // the generator's options
        const char* says;   // what the tool tells of the angle ("" when square)
        bool speck;         // a speck of dust beside the chart
    } cases[] = {
        {"--it8", "", false},
        {"--it8 --fields lab --angle 3", "lies 3.0 degrees from square", true},
        {"--random --seed 5 --it8 --fields xyz --angle -2", "lies -2.0 degrees from square", false},
        {"--angle -2", "lies -2.0 degrees from square", false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chart + std::string(c.speck ? " with a speck" : ""));
        ASSERT_TRUE(MakeChart(c.chart, "chart"));
        if (c.speck) AddSpeck(Path("chart.bmp"));
        const Result r = Profile("--chart chart.it8 -o chart.icc", "LUMIKIT_VIRTUAL_GLASS=chart.bmp");
        ASSERT_EQ(r.status, 0) << r.err;
        const Accuracy a = AccuracyOf(r.out);
        EXPECT_GE(a.mean, 0) << r.out;
        EXPECT_LT(a.mean, 2.0) << r.out;
        if (*c.says) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
    }
}

TEST_F(ScannerProfile, ConvertedToSrgbThePixelsAreTheReferenceColours) {
    ASSERT_EQ(Profile("--chart data/profile-chart.it8 -o scanner.icc").status, 0);
    const Result r =
        Tool(kChartArea + "--resolution 150 -i scanner.icc --convert-to srgb -o chart.ppm", Chart());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Tool(kChartArea + "--resolution 150 -o raw.ppm", Chart()).status, 0);
    const double converted = MeanDeltaE("chart.ppm"), raw = MeanDeltaE("raw.ppm");
    EXPECT_GE(converted, 0);
    EXPECT_LT(converted, 2.0);
    // The same scan taken as sRGB without the conversion is far off: the profile did the work.
    EXPECT_GT(raw, converted + 5) << raw;
}

TEST_F(ScannerProfile, ChartsThatCannotGiveAProfileSayWhy) {
    std::ofstream(Path("text.it8")) << "not a reference\n";
    std::string noLayout = test::ReadFile(Path("data/profile-chart.it8"));
    noLayout = std::regex_replace(noLayout, std::regex("LUMIKIT_FRAME_MM"), "SOMETHING_ELSE");
    // Without our layout the names must be an IT8.7/2 target's; these greys' are not.
    noLayout = std::regex_replace(noLayout, std::regex("\nGS"), "\nGREY");
    std::ofstream(Path("nolayout.it8")) << noLayout;
    ASSERT_TRUE(MakeChart("--it8 --fields lab", "it8"));
    std::string noColour = test::ReadFile(Path("it8.it8"));
    std::ofstream(Path("nocolour.it8")) << std::regex_replace(noColour, std::regex("LAB_"), "DENSITY_");
    ASSERT_TRUE(MakeChart("--it8 --angle 12", "askew"));
    struct Case {
        const char* args;
        std::string glass;
        int status;
        const char* says;
    } cases[] = {
        {"--chart missing.it8", Chart(), 2, "missing.it8: not a CGATS reference file"},
        {"--chart text.it8", Chart(), 2, "text.it8: not a CGATS reference file"},
        {"--chart nolayout.it8", Chart(), 2, "patch \"GREY00\" is not named as on an IT8.7/2 target"},
        {"--chart nocolour.it8", Chart(), 2, "nocolour.it8: no colour fields (LAB_L, LAB_A, LAB_B or XYZ_X"},
        {"--chart askew.it8", "LUMIKIT_VIRTUAL_GLASS=askew.bmp", 1, "the chart lies 12.0 degrees askew"},
        // The built-in test chart has not the proportion of a target.s patch area.
        {"--chart it8.it8", "LUMIKIT_VIRTUAL_SEED=1", 1, "no IT8.7/2 patch area"},
        {"--chart data/profile-chart.it8 --check data/profile-chart.it8", Chart(), 2, "not an ICC profile"},
        // The built-in test chart lies on the glass instead: no frame of the chart's size.
        {"--chart data/profile-chart.it8", "LUMIKIT_VIRTUAL_SEED=1", 1, "no frame of the chart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Profile(std::string(c.args) + " -o out.icc", c.glass);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(test::Exists(Path("out.icc")));
    }
}

}  // namespace
}  // namespace lumiscan
