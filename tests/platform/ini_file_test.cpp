/*
 * Exercises INI handling on two levels: IniText, which finds, lists and changes entries in a text
 * held in memory, and the IniGetInt, IniGetString and IniWriteString functions, which work on a
 * path. The text tests are mostly tables of inputs with exact results, since Set has to leave
 * unrelated bytes alone. The file tests write a small file into a temporary directory, call the
 * functions and then look at the contents, the mode and the directory itself.
 */
#include "platform/ini_file.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "platform/test_tempdir.h"

namespace lumikit::platform {
namespace {

using lumikit::testing::ReadFile;
using lumikit::testing::TempDir;
using lumikit::testing::WriteFile;

struct FindCase {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    // No value means the key was not found, which is different from a key whose value is empty.
    std::optional<std::string> expected;
};

TEST(IniText, FindsValuesInTrickyTexts) {
    const std::string longJunk(200000, 'j');
    const std::string longValue(100000, 'v');
    // Duplicate sections are searched in order until the key turns up, so y is found in the second
    // [A]. "[B" without its bracket does not end section A, so the x after it still belongs to A.
    // The binary case passes its length of 18, because building the string from the literal alone
    // would stop at the first NUL.
    const FindCase cases[] = {
        {"names ignore case", "[Scanner Info]\nOptical_Res=600\n", "scanner INFO", "OPTICAL_res", "600"},
        {"blanks around names and value", "  [ A ]  \n  x  =  two words  \n", "A", "x", "two words"},
        {"CRLF lines", "[A]\r\nx=1\r\ny=2\r\n", "A", "x", "1"},
        {"no final newline", "[A]\nx=1\ny=last", "A", "y", "last"},
        {"first duplicate key wins", "[A]\nx=1\nx=2\n", "A", "x", "1"},
        {"first duplicate section wins", "[A]\nx=1\n[A]\nx=3\n", "A", "x", "1"},
        {"later duplicate section still read", "[A]\nx=1\n[B]\n[A]\ny=4\n", "A", "y", "4"},
        {"key of another section", "[B]\nx=1\n[A]\ny=2\n", "A", "x", std::nullopt},
        {"key before any section", "x=1\n[A]\n", "A", "x", std::nullopt},
        {"missing section", "[A]\nx=1\n", "B", "x", std::nullopt},
        {"comment line is no key", "[A]\n;x=1\n# x=2\nx=3\n", "A", "x", "3"},
        {"enclosing quotes dropped", "[A]\nx=\" q \"\n", "A", "x", " q "},
        {"empty value", "[A]\nx=\n", "A", "x", ""},
        {"byte order mark", "\xEF\xBB\xBF[A]\nx=1\n", "A", "x", "1"},
        {"unclosed bracket is no section", "[A]\n[B\nx=1\n", "A", "x", "1"},
        {"very long lines", "[A]\n" + longJunk + "\nx=" + longValue + "\n", "A", "x", longValue},
        {"binary junk", std::string("\0\xff\x01[\x80]\n\0=\0\n[A]\nx=7", 18), "A", "x", "7"},
        {"empty text", "", "A", "x", std::nullopt},
    };
    for (const FindCase& c : cases) {
        EXPECT_EQ(IniText(c.text).Find(c.section, c.key), c.expected) << c.what;
    }
}

// The lines a checker of a hand-written file walks: numbered as an editor numbers them,
// comments and blanks left out, junk kept as such.
TEST(IniText, ListsSectionsKeysAndJunkWithTheirLineNumbers) {
    const auto lines =
        IniText("\xEF\xBB\xBF; intro\r\n[ One ]\r\n\n  key = \"v w\"\nstray words\n# c\n[Two\n=x\nlast=1")
            .Lines();
    using K = IniLine::Kind;
    const std::vector<std::tuple<K, int, std::string, std::string>> expected = {
        {K::Section, 2, "One", ""}, {K::Key, 4, "key", "v w"}, {K::Other, 5, "stray words", ""},
        {K::Other, 7, "[Two", ""},  {K::Key, 8, "", "x"},      {K::Key, 9, "last", "1"},
    };
    // Must hold before the loop, which indexes expected by the position in lines.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(std::make_tuple(lines[i].kind, lines[i].number, lines[i].name, lines[i].value), expected[i])
            << "line " << lines[i].number;
}

TEST(IniText, ParsesIntegersFromLeadingDigits) {
    // Reading stops at the first character that is no digit, and no digits give 0. A leading minus
    // is understood, a plus is not. Values out of range stick at the nearest limit: 2147483648
    // gives INT32_MAX.
    const std::pair<const char*, int32_t> cases[] = {
        {"12abc", 12},
        {"-7", -7},
        {"007", 7},
        {"abc", 0},
        {"-", 0},
        {"+5", 0},
        {"1.9", 1},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", INT32_MAX},
        {"-99999999999999999999", INT32_MIN},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParseProfileInt(text), value) << text;
}

// before and after are complete texts, so a case also fails on a changed blank, line ending or
// neighbouring line.
struct SetCase {
    const char* what;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
};

TEST(IniText, SetChangesOnlyWhatItMust) {
    // A new key goes behind the last entry of its section, ahead of any blank lines, and takes
    // over the CRLF of the text. A last line without a newline gets one first. A new section is
    // set off by a blank line, except in an empty text.
    const SetCase cases[] = {
        {"new file", "", "A", "x", "1", "[A]\nx=1\n"},
        {"replace keeps spelling, spacing and other lines", "; keep me\n[a]\nKey = old\nother=1\n", "A",
         "KEY", "-5", "; keep me\n[a]\nKey = -5\nother=1\n"},
        {"new key after the section's last line, before the blank line, CRLF kept",
         "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n", "A", "z", "3", "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n"},
        {"new key after a last line without newline", "[A]\nx=1", "A", "y", "2", "[A]\nx=1\ny=2\n"},
        {"new key into an empty section", "[A]\n[B]\ny=2\n", "A", "x", "1", "[A]\nx=1\n[B]\ny=2\n"},
        {"new section at the end", "[A]\nx=1", "B", "y", "2", "[A]\nx=1\n\n[B]\ny=2\n"},
        {"duplicate key in a later section is the one read, so the one written", "[A]\nx=1\n[B]\n[A]\ny=2\n",
         "A", "y", "9", "[A]\nx=1\n[B]\n[A]\ny=9\n"},
        {"new key goes to the first of duplicate sections", "[A]\nx=1\n[B]\n[A]\ny=2\n", "A", "z", "3",
         "[A]\nx=1\nz=3\n[B]\n[A]\ny=2\n"},
    };
    for (const SetCase& c : cases) {
        IniText ini(c.before);
        ASSERT_TRUE(ini.Set(c.section, c.key, c.value)) << c.what;
        EXPECT_EQ(ini.Text(), c.after) << c.what;
        // Find must return what Set wrote, so with duplicate sections both have to settle on the
        // same entry.
        EXPECT_EQ(ini.Find(c.section, c.key), std::string(c.value)) << c.what;
    }
}

TEST(IniText, RefusesNamesAndValuesThatWouldChangeTheStructure) {
    const std::string before = "[A]\nx=1\n";
    // Each of these would read back as something else. "1\n[Evil]\nkey=2" would add a section,
    // "x=y" would be cut at the first equals sign, " x" would lose its blank, and ";x" would
    // become a comment.
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"A", "x", "1\n[Evil]\nkey=2"},
        {"A", "x", "1\rz=2"},
        {"A", "x", std::string("a\0b", 3)},
        {"A]\n[B", "x", "1"},
        {"A", "x=y", "1"},
        {"A", "", "1"},
        {"", "x", "1"},
        {"A", " x", "1"},
        {"A", ";x", "1"},
        {"A", "[x]", "1"},
    };
    for (const auto& [section, key, value] : cases) {
        IniText ini(before);
        EXPECT_FALSE(ini.Set(section, key, value)) << section << "/" << key;
        // A refused Set must leave the text untouched, not half changed.
        EXPECT_EQ(ini.Text(), before);
    }
}

TEST(IniFile, ReadsIntegersAndCutTexts) {
    TempDir dir;
    const std::string path = dir.File("model.ini");
    WriteFile(path, "[S]\nn=12abc\nneg=-7\nempty=\ntext=abcdef\n");
    EXPECT_EQ(IniGetInt(path.c_str(), "s", "N", 99), 12);
    EXPECT_EQ(IniGetInt(path.c_str(), "S", "neg", 99), -7);
    // An empty value gives the default, just like a missing key or file, and not 0.
    EXPECT_EQ(IniGetInt(path.c_str(), "S", "empty", 99), 99);
    EXPECT_EQ(IniGetInt(path.c_str(), "S", "missing", 99), 99);
    EXPECT_EQ(IniGetInt(dir.File("absent.ini").c_str(), "S", "n", -3), -3);
    EXPECT_EQ(IniGetInt(dir.path().c_str(), "S", "n", -3), -3);  // a directory is no INI file

    char buf[8];
    std::memset(buf, 'X', sizeof buf);
    // The size counts the terminator, the result does not: 4 bytes hold "abc" and its NUL, and 3
    // is returned.
    EXPECT_EQ(IniGetString(path.c_str(), "S", "text", "dflt", buf, 4), 3u);
    EXPECT_STREQ(buf, "abc");
    // The fill byte just past the given size shows that nothing was written beyond it.
    EXPECT_EQ(buf[4], 'X');
    // The default is cut in the same way as a value from the file: "defaulttext" in 5 bytes
    // becomes "defa".
    EXPECT_EQ(IniGetString(path.c_str(), "S", "none", "defaulttext", buf, 5), 4u);
    EXPECT_STREQ(buf, "defa");
    // One byte has room for the terminator alone.
    EXPECT_EQ(IniGetString(path.c_str(), "S", "text", "d", buf, 1), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(IniFile, WriteReplacesTheFileAtomicallyAndKeepsTheRest) {
    TempDir dir;
    const std::string path = dir.File("model.ini");
    const std::string before = "; tuning of the model\r\n[Calibration]\r\nOffset=3\r\n\r\n[Other]\r\nk=v\r\n";
    WriteFile(path, before);
    // Set explicitly so that the check below can tell whether the replacement file takes over the
    // mode.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Opened before the write, so the descriptor stays with the old file even after another one
    // takes its name.
    int oldFd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(oldFd, 0);

    ASSERT_TRUE(IniWriteString(path.c_str(), "calibration", "Gain", "-12"));
    EXPECT_EQ(ReadFile(path),
              "; tuning of the model\r\n[Calibration]\r\nOffset=3\r\nGain=-12\r\n\r\n[Other]\r\nk=v\r\n");
    EXPECT_EQ(IniGetInt(path.c_str(), "Calibration", "gain", 0), -12);

    // The old file was replaced, not rewritten in place: a reader that had it open
    // still sees the complete old contents.
    char old[256] = {};
    EXPECT_EQ(::pread(oldFd, old, sizeof old, 0), static_cast<ssize_t>(before.size()));
    // The buffer starts zeroed and is larger than the file, so the bytes read are terminated.
    EXPECT_EQ(std::string(old), before);
    ::close(oldFd);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1) << "no temporary file is left behind";
}

TEST(IniFile, WriteCreatesMissingFileFollowsLinksAndRefusesOtherThings) {
    TempDir dir;
    const std::string path = dir.File("new.ini");
    ASSERT_TRUE(IniWriteString(path.c_str(), "A", "x", "1"));
    EXPECT_EQ(ReadFile(path), "[A]\nx=1\n");

    const std::string link = dir.File("link.ini");
    std::filesystem::create_symlink(path, link);
    // Writing through the link must change its target. Putting a new file in place of the link
    // itself would leave new.ini without y.
    ASSERT_TRUE(IniWriteString(link.c_str(), "A", "y", "2"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFile(path), "[A]\nx=1\ny=2\n");

    EXPECT_FALSE(IniWriteString(dir.path().c_str(), "A", "x", "1"));  // a directory
    // Missing parent directories are not created.
    EXPECT_FALSE(IniWriteString(dir.File("no/such/dir.ini").c_str(), "A", "x", "1"));
    EXPECT_FALSE(IniWriteString(path.c_str(), "A", "x", "1\n[B]"));  // refused value
    // None of the refused writes may have touched the existing file.
    EXPECT_EQ(ReadFile(path), "[A]\nx=1\ny=2\n");
    EXPECT_FALSE(IniWriteString(nullptr, "A", "x", "1"));
}

}  // namespace
}  // namespace lumikit::platform
