// The virtual scanner's own settings, the glass it scans, and the agreement between
// the machine and the model settings files shipped for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "bus.h"
#include "virtual/glass.h"

namespace lumikit::virt::testing {
namespace {

namespace fs = std::filesystem;

// One text sets the keys together, so it also covers a comment line, spaces around the equals
// sign, an upper-case key and a space after a comma in the fault list.
TEST(VirtualConfig, SettingsAndFaultListsParseOrSayWhyNot) {
    VirtualScannerConfig c;
    std::string error;
    ASSERT_TRUE(VirtualScannerConfig::ParseSettings(
        "# comment\nglass = /tmp/page.bmp\nGLASS_DPI=200\nmodel=3\nhome_input=2\nseed=99\n"
        "line_separation=-6\nframe=on\nfaults=fail-transfer=12, fail-count=3,short-read=64,busy,"
        "never-home,lock-fails,unplug-after=9,unplug-at-line=40,offset-dac=weak\nhost_delay=2.5\njitter=0.5\n"
        "speck=Strip:1200\nflicker=0.03\n",
        c, error))
        << error;
    EXPECT_EQ(c.glassPath, "/tmp/page.bmp");
    EXPECT_EQ(c.glassDpi, 200);
    EXPECT_EQ(c.modelNumber, 3);
    EXPECT_EQ(c.homeInput, 2);
    EXPECT_EQ(c.seed, 99u);
    EXPECT_EQ(c.EffectiveLineSeparation(), -6);
    EXPECT_TRUE(c.chartFrame);
    EXPECT_EQ(c.faults.failTransfer, 12u);
    EXPECT_EQ(c.faults.failTransferCount, 3u);
    EXPECT_EQ(c.faults.shortReadMax, 64u);
    // Bare words in the fault list act as switches, while the other faults carry a value after a
    // second equals sign.
    EXPECT_TRUE(c.faults.stuckBusy && c.faults.neverHome && c.faults.lockFails);
    EXPECT_EQ(c.faults.unplugAfterTransfers, 9u);
    EXPECT_EQ(c.faults.unplugAtLine, 40u);
    EXPECT_EQ(c.faults.offsetDac, VirtualFaults::OffsetDac::Weak);
    EXPECT_EQ(c.hostDelayMs, 2.5);
    EXPECT_EQ(c.jitterLines, 0.5);
    EXPECT_EQ(c.speck, VirtualScannerConfig::Speck::Strip);
    EXPECT_EQ(c.speckColumn, 1200);
    // Exact comparison holds because the text and the literal both become the double nearest to
    // 0.03.
    EXPECT_EQ(c.flicker, 0.03);
    // The artefacts are off unless asked for.
    const VirtualScannerConfig plain;
    EXPECT_EQ(plain.jitterLines, 0);
    EXPECT_EQ(plain.speck, VirtualScannerConfig::Speck::None);
    EXPECT_EQ(plain.flicker, 0);

    // Each string breaks one rule: a number out of range or not a number, an unknown key or fault,
    // a missing equals sign, or a speck without a usable place and column.
    for (const char* bad :
         {"model=8", "home_input=3", "seed=-1", "glass_dpi=5", "frame=maybe", "colour=red", "faults=explode",
          "faults=fail-transfer=0", "faults=offset-dac=loose", "no equals sign", "line_separation=x",
          "host_delay=-1", "jitter=x", "speck=glass", "speck=lid:40", "speck=glass:-3", "flicker=2"}) {
        VirtualScannerConfig d;
        // Cleared so that the message of the previous string cannot satisfy the check below.
        error.clear();
        EXPECT_FALSE(VirtualScannerConfig::ParseSettings(bad, d, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(VirtualConfig, EnvironmentOverridesTheSettingsFile) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("lk-virtual-env-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "virtual.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(file) << "model=4\nseed=5\nhome_input=2\n";
    setenv("LUMIKIT_VIRTUAL_CONFIG", file.c_str(), 1);
    setenv("LUMIKIT_VIRTUAL_SEED", "77", 1);
    setenv("LUMIKIT_VIRTUAL_MODEL", "9", 1);  // refused with a message: the file's value stays
    const VirtualScannerConfig c = VirtualScannerConfig::FromEnvironment();
    // The environment belongs to the whole process, so the variables are removed before later
    // tests can pick them up.
    unsetenv("LUMIKIT_VIRTUAL_CONFIG");
    unsetenv("LUMIKIT_VIRTUAL_SEED");
    unsetenv("LUMIKIT_VIRTUAL_MODEL");
    fs::remove_all(dir);
    EXPECT_EQ(c.modelNumber, 4);
    EXPECT_EQ(c.seed, 77u);
    EXPECT_EQ(c.homeInput, 2);
}

// Reads an INI file into section -> key -> value, names lower-cased.
std::map<std::string, std::map<std::string, std::string>> ReadIni(const fs::path& path) {
    std::map<std::string, std::map<std::string, std::string>> ini;
    // A file that cannot be opened gives an empty map, not an error; callers notice by the missing
    // values.
    std::ifstream in(path);
    std::string line, section;
    auto lower = [](std::string s) {
        // The cast matters because tolower is undefined for negative values other than EOF, which
        // a signed char can hold.
        for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    while (std::getline(in, line)) {
        // Nothing is trimmed, so blanks around the equals sign would become part of the key or
        // value.
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // For "[Scanner Info]" the bracket is found at 13, so 12 characters from index 1 give
            // "scanner info".
            section = lower(line.substr(1, line.find(']') - 1));
        } else if (auto eq = line.find('='); eq != std::string::npos) {
            // The split is at the first equals sign; the value keeps its case, and a repeated key
            // keeps its last value.
            ini[section][lower(line.substr(0, eq))] = line.substr(eq + 1);
        }
    }
    return ini;
}

TEST(VirtualConfig, ShippedModelSettingsDescribeThisMachine) {
    const fs::path data = fs::path(LUMIKIT_SOURCE_DIR) / "data";
    auto lib = ReadIni(data / "qzdrv.ini");
    for (int model : {2, 3}) {
        // The library file maps a model number to the base name of that model's own file. A
        // missing entry reads as an empty string, which the assertion below stops on.
        const std::string key = lib["lm9831"][std::to_string(model)];
        ASSERT_FALSE(key.empty());
        ASSERT_LE(key.size(), 20u);
        auto ini = ReadIni(data / (key + ".ini"));
        EXPECT_EQ(ini["file settings"]["lm9831"], "9831");
        auto& info = ini["scanner info"];
        // stoi throws on an empty string, so a missing key fails the test too.
        EXPECT_EQ(std::stoi(info["crystal_frequency"]), int(MachineFacts::kCrystalHz));
        EXPECT_EQ(std::stoi(info["optical_resolution"]), MachineFacts::kOpticalDpi);
        EXPECT_EQ(std::stoi(info["motor_steps_per_inch"]), MachineFacts::kStepsPerInch);
        EXPECT_EQ(std::stoi(info["total_pixels"]), MachineFacts::kTotalPixels);
        EXPECT_EQ(std::stoi(info["x_start_of_scan"]), MachineFacts::kXStart);
        EXPECT_EQ(std::stoi(info["y_start_of_scan"]), MachineFacts::kYStart);
        EXPECT_EQ(std::stoi(info["ram_size"]), MachineFacts::kRamKb);
        EXPECT_EQ(std::stod(info["scanner_length"]), MachineFacts::kBedLengthIn);
        EXPECT_EQ(std::stoi(info["image_pixel_width"]), int(MachineFacts::kBedWidthIn * 600));
        VirtualScannerConfig c;
        c.modelNumber = model;
        // Only the model number is set here, so the separation compared is the one the
        // configuration gives for that model.
        EXPECT_EQ(std::stoi(ini["sensor settings"]["line_separation"]), c.EffectiveLineSeparation());
        EXPECT_EQ(std::stoi(ini["paper sensor"]["home_sensor"]), c.homeInput);
    }
}

TEST(VirtualConfig, GroundTruthFollowsTheBedLayoutAndTheChart) {
    VirtualScannerConfig c;
    c.chartFrame = true;
    Configure(c);
    VirtualScanner* v = ActiveScanner();
    const ChartGeometry g = v->Chart();
    const RectIn box = g.blackBox;
    // Arguments are x and y in inches, then the channel; 0.01 inch either side of the left edge
    // tells box from paper.
    EXPECT_LT(v->Reflectance(box.left + 0.01, box.top + 0.01, 1), 0.1);
    EXPECT_NEAR(v->Reflectance(box.left - 0.01, box.top + 0.01, 1), g.paperWhite, 1e-6);
    EXPECT_NEAR(v->Reflectance(g.greySteps[3].left + 0.1, g.greySteps[3].top + 0.1, 0), g.greyReflectance[3],
                1e-6);
    EXPECT_NEAR(v->Reflectance(g.colourPatches[0].left + 0.1, g.colourPatches[0].top + 0.1, 0),
                g.colourReflectance[0][0], 1e-6);
    EXPECT_LT(v->Reflectance(g.frameOuter.left + 0.01, 3.0, 2), 0.1);
    EXPECT_GT(v->Reflectance(4.0, -0.3, 1), 0.9);   // calibration strip
    EXPECT_LT(v->Reflectance(4.0, -0.05, 1), 0.1);  // black band before the origin
    EXPECT_GT(v->Reflectance(4.0, 11.3, 1), 0.8);   // lid beyond the page
    EXPECT_LT(v->Reflectance(-0.1, 5.0, 1), 0.2);   // bed frame left of the glass
    // The carriage reference: the leading row sees glass y = (steps - 360) / 600.
    EXPECT_DOUBLE_EQ(v->RowGlassY(960, 2), 1.0);
    // Row 0 trails the leading row by 16 lines of 1/600 inch, so it sees y = 0.9733 when row 2
    // sees 1.0.
    EXPECT_DOUBLE_EQ(v->RowGlassY(960, 0), 1.0 - 16 / 600.0);
}

// A BMP laid on the glass: the scanner sees its pixels at the stated resolution.
TEST(VirtualConfig, ABmpOnTheGlassLiesThereAtItsResolution) {
    const fs::path dir = fs::temp_directory_path() / ("lk-virtual-bmp-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "page.bmp";
    // BMP rows are padded to a multiple of four bytes; 600 already is one, but another width may
    // need padding.
    const int w = 200, h = 100, stride = w * 3;  // 2 x 1 inch at 100 dpi, bottom-up
    std::vector<uint8_t> bmp(54 + stride * h, 0);
    // Stores the low byte first, as BMP requires: 3937 (0x0F61) becomes 61 0F 00 00.
    auto put32 = [&](int at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bmp[at + k] = uint8_t(v >> (8 * k));
    };
    bmp[0] = 'B', bmp[1] = 'M';
    put32(2, uint32_t(bmp.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    bmp[26] = 1, bmp[28] = 24;
    // Horizontal pixels per metre: 3937 x 0.0254 = 99.9998 dpi.
    put32(38, 3937);
    for (int row = 0; row < h; ++row)  // file row 0 is the bottom of the page
        for (int x = 0; x < w; ++x) {
            // Turns the file row into a row from the top: file row 59 is page row 40, the first
            // dark one.
            const bool dark = x >= 50 && (h - 1 - row) >= 40;  // from x 0.5, y 0.4 inch on
            uint8_t* p = &bmp[54 + row * stride + x * 3];
            p[0] = p[1] = p[2] = dark ? 0 : 255;
            // BMP stores blue first, so this clears blue, which the scanner reports as channel 2.
            if (!dark) p[0] = 0;  // yellowish white: no blue
        }
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(bmp.data()), bmp.size());

    VirtualScannerConfig c;
    c.glassPath = file.string();
    Configure(c);
    VirtualScanner* v = ActiveScanner();
    // The page must already be loaded by Configure, since the file is gone before the first
    // reading.
    fs::remove_all(dir);
    // Full white in the file reads as 0.9, not 1.
    EXPECT_NEAR(v->Reflectance(0.2, 0.2, 0), 0.9, 1e-6);
    EXPECT_NEAR(v->Reflectance(0.2, 0.2, 2), 0.0, 1e-6);
    EXPECT_NEAR(v->Reflectance(0.6, 0.5, 1), 0.0, 1e-6);
    // Pixel 49 is the last light column, right beside the dark area.
    EXPECT_NEAR(v->Reflectance(0.49, 0.5, 1), 0.9, 1e-6);
    EXPECT_GT(v->Reflectance(0.6, 1.5, 1), 0.8);  // past the page: the lid
    // Exact equality needs the stored resolution taken as a round 100 dpi; 99.9998 would give
    // slightly more than 2 inches.
    EXPECT_EQ(v->Chart().pageWidth, 2.0);

    // A broken file leaves the chart on the glass (and says so on stderr).
    c.glassPath = (dir / "missing.bmp").string();
    Configure(c);
    // This point is inside the chart's black box but beyond the 2 x 1 inch page, where the lid
    // would read light.
    EXPECT_LT(ActiveScanner()->Reflectance(4.5, 4.5, 1), 0.1);
}

}  // namespace
}  // namespace lumikit::virt::testing
