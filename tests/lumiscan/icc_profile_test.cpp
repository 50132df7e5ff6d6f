// The encoders' colour profiles: the built-in ones are valid and stable bytes, and a
// profile a user gives is read, checked and matched against the scan's pixels.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "icc_profile.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::TempDir;

// An empty vector gives an empty file. The stream is a temporary, so it is flushed and closed when
// the statement ends, and the file can be read back straight after the call.
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(IccProfile, BuiltInProfilesAreValidVersion2WithAFixedDate) {
    struct Case {
        const std::vector<unsigned char>& bytes;
        IccColourSpace space;
        const char* description;
    } cases[] = {{SrgbProfile(), IccColourSpace::Rgb, "sRGB IEC61966-2.1"},
                 {GreyGamma22Profile(), IccColourSpace::Grey, "Grey gamma 2.2"}};
    for (const Case& c : cases) {
        IccProfile p = ParseIccProfile(c.bytes, "built-in");
        EXPECT_EQ(p.error, "");
        EXPECT_EQ(p.space, c.space);
        EXPECT_EQ(p.description, c.description);
        // Stops the test here if the profile is no longer than the 128-byte ICC header, because
        // the checks below index into that header.
        ASSERT_GT(c.bytes.size(), 128u);
        EXPECT_EQ(c.bytes[8], 2) << "major version";
        // The declared size is the size; the date is the fixed one, not today's.
        unsigned size = unsigned(c.bytes[0]) << 24 | c.bytes[1] << 16 | c.bytes[2] << 8 | c.bytes[3];
        EXPECT_EQ(size, c.bytes.size());
        // ICC numbers are big-endian, so the year is high byte first: 7 and 224 give 7 * 256 + 224
        // = 2016.
        EXPECT_EQ(c.bytes[24] << 8 | c.bytes[25], 2016);
    }
    // Addresses are compared, not contents: the default must be the very same built-in object, not
    // an equal copy. Depths 8 and 1 share the grey one.
    EXPECT_EQ(&DefaultProfileFor(24), &SrgbProfile());
    EXPECT_EQ(&DefaultProfileFor(8), &GreyGamma22Profile());
    EXPECT_EQ(&DefaultProfileFor(1), &GreyGamma22Profile());
}

TEST(IccProfile, ProfileFilesThatCannotBeUsedAreRefusedWithTheirName) {
    TempDir dir;
    // 200 bytes keep the whole 128-byte header and the start of the tag table, so the header still
    // declares the full size while the data it points to is gone.
    std::vector<unsigned char> cut(SrgbProfile().begin(), SrgbProfile().begin() + 200);
    std::vector<unsigned char> text{'h', 'e', 'l', 'l', 'o'};
    WriteBytes(dir.path + "/empty.icc", {});
    WriteBytes(dir.path + "/cut.icc", cut);
    WriteBytes(dir.path + "/text.icc", text);
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {{"missing.icc", "cannot open"},
                 {"empty.icc", "empty"},
                 {"cut.icc", ""},  // a header whose tags lie past the end
                 {"text.icc", "not an ICC profile"}};
    for (const Case& c : cases) {
        IccProfile p = ReadIccProfile(dir.path + "/" + c.name);
        // Finding the file's name also proves that the error is not empty, so a profile wrongly
        // accepted fails here.
        EXPECT_NE(p.error.find(c.name), std::string::npos) << p.error;
        EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
    }
    // The counterpart to the refusals: a sound profile read from disk must come back byte for
    // byte.
    WriteBytes(dir.path + "/good.icc", SrgbProfile());
    IccProfile good = ReadIccProfile(dir.path + "/good.icc");
    EXPECT_EQ(good.error, "");
    EXPECT_EQ(good.bytes, SrgbProfile());
}

TEST(IccProfile, TheProfileMustFitTheScansPixels) {
    IccProfile rgb = ParseIccProfile(SrgbProfile(), "rgb");
    IccProfile grey = ParseIccProfile(GreyGamma22Profile(), "grey");
    struct Case {
        const IccProfile& profile;
        int bits;
        bool fits;
    } cases[] = {{rgb, 24, true}, {rgb, 8, false}, {rgb, 1, false},
                 {grey, 8, true}, {grey, 1, true}, {grey, 24, false}};
    // An empty answer means the profile fits, otherwise it holds the reason. One-bit scans count
    // as grey, so they take the grey profile and refuse the RGB one.
    for (const Case& c : cases) {
        std::string why = CheckProfileFits(c.profile, c.bits);
        EXPECT_EQ(why.empty(), c.fits) << c.profile.description << " " << c.bits << ": " << why;
    }
    EXPECT_NE(CheckProfileFits(rgb, 8).find("grey scan needs a grey profile"), std::string::npos);
}

}  // namespace
}  // namespace lumiscan
