#include "engine/settings.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/test_tempdir.h"

namespace lumikit::engine {
namespace {

using lumikit::testing::ReadFile;
using lumikit::testing::TempDir;
using lumikit::testing::WriteFile;
using platform::Registry;

constexpr char kRoot[] = "Software\\Korvane\\Pictaro\\M470\\PX470\\";

// A real registry file and a real model INI file in a fresh directory; the registry
// path is pointed at the file for the duration of the test.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(m_ini,
                  "[Sensor Settings]\nLine_Separation=8\nSensor_Type=CCD\n"
                  "[Calibration]\nRed_Offset=-4\nSpeed=11.7 ips\n");
    }

    std::string Key(const char* section) const { return std::string(kRoot) + section; }

    TempDir m_dir;
    const std::string m_registryPath = m_dir.File("registry.db");
    const std::string m_ini = m_dir.File("PX470.ini");
    lumikit::testing::ScopedEnv m_env{"LUMIKIT_REGISTRY", m_registryPath.c_str()};
    Registry m_registry{m_registryPath};
};

TEST_F(SettingsTest, SectionWithoutRegistryKeyComesFromTheIniFile) {
    const char* ini = m_ini.c_str();
    EXPECT_EQ(GetSettingInt(kRoot, "sensor settings", "line_separation", 0, ini), 8);
    EXPECT_EQ(GetSettingInt(kRoot, "Calibration", "Red_Offset", 0, ini), -4);
    EXPECT_EQ(GetSettingInt(kRoot, "Calibration", "Absent", 77, ini), 77);
    EXPECT_EQ(GetSettingInt(kRoot, "Calibration", "Red_Offset", 5, m_dir.File("none.ini").c_str()), 5);
    char text[kTextValueSize];
    EXPECT_EQ(GetSettingString(kRoot, "Sensor Settings", "Sensor_Type", "CIS", text, sizeof text, ini), 3u);
    EXPECT_STREQ(text, "CCD");
    EXPECT_DOUBLE_EQ(GetSettingDouble(kRoot, "Calibration", "Speed", "1.0", ini), 11.7);
    EXPECT_DOUBLE_EQ(GetSettingDouble(kRoot, "Calibration", "Length", "1.5", ini), 1.5);
    EXPECT_DOUBLE_EQ(GetSettingDouble(kRoot, "Sensor Settings", "Sensor_Type", "1.0", ini), 0.0);
    EXPECT_FALSE(std::filesystem::exists(m_registryPath)) << "lookups never create the registry";
}

TEST_F(SettingsTest, RegistryKeyHidesTheIniFileEvenWhenTheValueIsMissing) {
    ASSERT_TRUE(m_registry.SetDword(Key("Sensor Settings"), "Other", 1));
    const char* ini = m_ini.c_str();
    EXPECT_EQ(GetSettingInt(kRoot, "Sensor Settings", "Line_Separation", 12, ini), 12);
    char text[kTextValueSize];
    GetSettingString(kRoot, "Sensor Settings", "Sensor_Type", "CIS", text, sizeof text, ini);
    EXPECT_STREQ(text, "CIS");
    EXPECT_EQ(GetSettingInt(kRoot, "SENSOR SETTINGS", "other", 0, ini), 1);
    // Other sections still come from the INI file.
    EXPECT_EQ(GetSettingInt(kRoot, "Calibration", "Red_Offset", 0, ini), -4);
}

TEST_F(SettingsTest, ValueOfTheWrongTypeGivesTheDefault) {
    const std::string key = Key("Calibration");
    ASSERT_TRUE(m_registry.SetString(key, "Red_Offset", "12"));
    ASSERT_TRUE(m_registry.SetDword(key, "Mode", 3));
    ASSERT_TRUE(m_registry.SetString(key, "Long", std::string(30, 'L')));
    ASSERT_TRUE(m_registry.SetString(key, "Fits", std::string(9, 'F')));
    const char* ini = m_ini.c_str();

    EXPECT_EQ(GetSettingInt(kRoot, "Calibration", "Red_Offset", 99, ini), 99);
    char text[10];
    EXPECT_EQ(GetSettingString(kRoot, "Calibration", "Mode", "Color", text, sizeof text, ini), 5u);
    EXPECT_STREQ(text, "Color");
    // A text that does not fit the buffer with its NUL is not read.
    EXPECT_EQ(GetSettingString(kRoot, "Calibration", "Long", "dflt", text, sizeof text, ini), 4u);
    EXPECT_STREQ(text, "dflt");
    EXPECT_EQ(GetSettingString(kRoot, "Calibration", "Fits", "dflt", text, sizeof text, ini), 9u);
    EXPECT_EQ(std::string(text), std::string(9, 'F'));
    // A default longer than the buffer is cut, never overflows it.
    EXPECT_EQ(GetSettingString(kRoot, "Calibration", "Absent", "0123456789abc", text, sizeof text, ini), 9u);
    EXPECT_STREQ(text, "012345678");
}

TEST_F(SettingsTest, WritesGoWhereReadsComeFrom) {
    const char* ini = m_ini.c_str();
    // No registry key for the section: the INI file is written, and the registry file
    // is not even created.
    WriteSettingInt(kRoot, "Calibration", "Red_Offset", -123, ini);
    WriteSettingInt(kRoot, "Calibration", "Green_Offset", INT32_MIN, ini);
    WriteSettingString(kRoot, "New Section", "Name", "PX470", ini);
    EXPECT_FALSE(std::filesystem::exists(m_registryPath));
    EXPECT_EQ(GetSettingInt(kRoot, "Calibration", "Red_Offset", 0, ini), -123);
    EXPECT_EQ(GetSettingInt(kRoot, "Calibration", "Green_Offset", 0, ini), INT32_MIN);
    EXPECT_NE(ReadFile(m_ini).find("Red_Offset=-123\n"), std::string::npos);
    char text[kTextValueSize];
    GetSettingString(kRoot, "new section", "name", "", text, sizeof text, ini);
    EXPECT_STREQ(text, "PX470");

    // With a registry key the registry is written, the INI file is left alone.
    ASSERT_TRUE(m_registry.CreateKey(Key("Calibration")));
    const std::string iniBefore = ReadFile(m_ini);
    WriteSettingInt(kRoot, "Calibration", "Red_Offset", -7, ini);
    WriteSettingString(kRoot, "Calibration", "Blue_Offset", "5", ini);
    EXPECT_EQ(ReadFile(m_ini), iniBefore);
    EXPECT_EQ(GetSettingInt(kRoot, "Calibration", "Red_Offset", 0, ini), -7);
    EXPECT_EQ(m_registry.QueryValue(Key("Calibration"), "Red_Offset")->dword, static_cast<uint32_t>(-7));
    // An integer written as text lands as text, which the integer lookup does not accept.
    EXPECT_EQ(GetSettingInt(kRoot, "Calibration", "Blue_Offset", 42, ini), 42);
    EXPECT_EQ(GetSettingInt(kRoot, "Calibration", "Blue_Offset", 42, m_dir.File("other.ini").c_str()), 42);

    // The store never creates a section key.
    EXPECT_FALSE(m_registry.KeyExists(Key("New Section")));
}

TEST(EngineRoot, KeepsWhatIsSetAndRefusesOverlongRoots) {
    const std::string before = EngineRoot();
    EXPECT_STREQ(kBaseRoot, "Software\\Korvane\\Pictaro\\M470\\");
    ASSERT_TRUE(SetEngineRoot("Software\\Korvane\\Pictaro\\M470\\PX470\\"));
    EXPECT_STREQ(EngineRoot(), "Software\\Korvane\\Pictaro\\M470\\PX470\\");
    EXPECT_FALSE(SetEngineRoot(std::string(kKeyPathSize, 'r').c_str()));
    EXPECT_STREQ(EngineRoot(), "Software\\Korvane\\Pictaro\\M470\\PX470\\");
    ASSERT_TRUE(SetEngineRoot(before.c_str()));
}

TEST(DriverIni, PathIsBesideTheLibraryOrInTheDataDirectoryWhateverItsLength) {
    lumikit::testing::ScopedEnv env("LUMIKIT_DATA_DIR", "/opt/lumikit/data/");
    EXPECT_EQ(DriverIniPath(), "/opt/lumikit/data/qzdrv.ini");

    const std::string deep = "/" + std::string(300, 'd');
    env.Set(deep.c_str());
    EXPECT_EQ(DriverIniPath(), deep + "/qzdrv.ini") << "no length limit inside the library";

    // Without the override: the directory of the file holding the library code, which
    // in this test program is the program itself.
    env.Set(nullptr);
    const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
    const std::string dir = exe.substr(0, exe.rfind('/') + 1);
    EXPECT_EQ(DriverIniPath(), dir + "qzdrv.ini");

    EXPECT_EQ(SiblingFilePath(DriverIniPath().c_str(), "PX470.ini"), dir + "PX470.ini");
    EXPECT_EQ(SiblingFilePath((deep + "/qzdrv.ini").c_str(), "PX470.ini"), deep + "/PX470.ini");
    EXPECT_EQ(SiblingFilePath("qzdrv.ini", "PX470.ini"), "");
}

}  // namespace
}  // namespace lumikit::engine
