// Where the daemon's presets may write: a folder is allowed when it is, or lies below, an
// allowed one after links and ".." are resolved; a name next to an allowed folder that
// merely begins the same is not below it. And the request a preset makes of a scanner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon_presets.h"
#include "preset_jobs.h"

namespace lumiscand {
namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumiscand-folders-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = fs::canonical(pattern).string();
        for (const char* d : {"consume/sub", "consume-evil", "outside"})
            fs::create_directories(root + "/" + d);
        fs::create_directory_symlink(root + "/outside", root + "/consume/out");
        fs::create_directory_symlink(root + "/consume/sub", root + "/in");
    }
    void TearDown() override { fs::remove_all(root); }
    std::string root;
};

TEST_F(Folders, OnlyBelowTheAllowedOnes) {
    struct Case {
        const char* folder;
        const char* real;  // nullptr: refused
    };
    const Case cases[] = {
        {"/consume", "/consume"},         {"/consume/", "/consume"}, {"/consume/sub", "/consume/sub"},
        {"/in", "/consume/sub"},  // a link into an allowed folder is that folder
        {"/consume/../outside", nullptr}, {"/consume/out", nullptr},  // a link out of it is not
        {"/consume-evil", nullptr},       {"/outside", nullptr},     {"/missing", nullptr},
    };
    const std::vector<std::string> roots = {root + "/consume"};
    for (const Case& c : cases) {
        std::string why;
        const auto got = AllowedFolder(root + c.folder, roots, why);
        ASSERT_EQ(got.has_value(), c.real != nullptr) << c.folder << ": " << why;
        if (got)
            EXPECT_EQ(*got, root + c.real) << c.folder;
        else
            EXPECT_FALSE(why.empty()) << c.folder;
    }
}

TEST(PresetRequest, FitsTheGlassAndTheOfferedResolutions) {
    ScannerInfo info;
    info.maxWidth = 2550, info.maxHeight = 3510;  // 8.5 x 11.7 inches
    info.resolutions = {50, 75, 100, 150, 300, 600};
    struct Case {
        int x, y, width, height, dpi;
        int wantWidth, wantHeight, wantDpi;  // 0: refused
    };
    const Case cases[] = {
        {0, 0, 2480, 3508, 100, 2480, 3508, 100},  // A4
        {0, 0, 0, 0, 0, 2550, 3510, 300},          // the whole glass, at 300 dpi by default
        {300, 300, 0, 0, 50, 2250, 3210, 50},      // from an offset to the edges
        {0, 0, 2551, 3300, 300, 2550, 3300, 300},  // Letter a rounding step wider than the glass
        {0, 0, 2550, 4200, 300, 0, 0, 0},          // Legal
        {0, 0, 2480, 3508, 200, 0, 0, 0},          // not offered
    };
    for (const Case& c : cases) {
        DaemonPreset preset;
        preset.request.xOffset = c.x, preset.request.yOffset = c.y;
        preset.request.width = c.width, preset.request.height = c.height;
        preset.resolution = c.dpi;
        std::string why;
        const ScanRequest r = PresetRequest(preset, info, why);
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " +
                     std::to_string(c.dpi));
        ASSERT_EQ(why.empty(), c.wantDpi != 0) << why;
        if (!why.empty()) continue;
        EXPECT_EQ(r.width, c.wantWidth);
        EXPECT_EQ(r.height, c.wantHeight);
        EXPECT_EQ(r.xResolution, c.wantDpi);
    }
}

}  // namespace
}  // namespace lumiscand
