/*
 * Tests a registry of keys and typed values kept in one database file. Most tests point a Registry
 * at a file in a TempDir, write through SetDword or SetString and read back through the query and
 * list calls. Others change the file behind the object's back, fill it with garbage or write to it
 * from two processes, since the file and not the object holds the shared state. CapturedMessages
 * records what is reported to the user meanwhile.
 */
#include "platform/registry.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/message_sink.h"
#include "platform/test_tempdir.h"

namespace lumikit::platform {
namespace {

using lumikit::testing::ReadFile;
using lumikit::testing::TempDir;
using lumikit::testing::WriteFile;

// Queried types are compared as plain numbers, so the enumerators are cast once here.
constexpr uint32_t kDword = static_cast<uint32_t>(RegType::Dword);
constexpr uint32_t kSz = static_cast<uint32_t>(RegType::Sz);

// Collects what the library would show in message boxes.
class CapturedMessages {
public:
    // The sink keeps a pointer to this object, so the object must stay where it is while the sink
    // is installed.
    CapturedMessages() {
        m_previous = SetMessageSink([this](std::string_view text) { m_texts.emplace_back(text); });
    }
    // Runs before m_texts is destroyed, so no message can reach a list that is gone.
    ~CapturedMessages() { SetMessageSink(m_previous); }
    const std::vector<std::string>& texts() const { return m_texts; }

private:
    MessageSink m_previous;
    std::vector<std::string> m_texts;
};

TEST(Registry, MissingFileIsEmptyAndLookupsDoNotCreateIt) {
    TempDir dir;
    Registry reg(dir.File("registry.db"));
    CapturedMessages messages;
    EXPECT_FALSE(reg.KeyExists("Software\\Korvane"));
    EXPECT_FALSE(reg.QueryValue("Software\\Korvane", "x"));
    EXPECT_TRUE(reg.ListKeys().empty());
    EXPECT_TRUE(reg.ListValues("Software\\Korvane").empty());
    EXPECT_FALSE(reg.DeleteKey("Software\\Korvane"));
    EXPECT_FALSE(std::filesystem::exists(reg.Path()));
    // A missing file is an ordinary empty registry and is not reported, unlike a corrupt one.
    EXPECT_TRUE(messages.texts().empty());
}

TEST(Registry, PathComesFromTheEnvironmentAtEachUse) {
    TempDir dir;
    lumikit::testing::ScopedEnv env("LUMIKIT_REGISTRY", dir.File("a.db").c_str());
    EXPECT_EQ(Registry().Path(), dir.File("a.db"));
    env.Set(dir.File("b.db").c_str());
    EXPECT_EQ(Registry().Path(), dir.File("b.db"));
    env.Set(nullptr);
    EXPECT_EQ(Registry().Path(), "/var/lib/lumikit/registry.db");
}

TEST(Registry, KeysAndValuesIgnoreCaseAndKeepTheirTypes) {
    TempDir dir;
    Registry reg(dir.File("registry.db"));
    const std::string key = "Software\\Korvane\\Pictaro\\M470\\Model\\Calibration";
    // As a signed number this is -7; all 32 bits have to come back unchanged.
    ASSERT_TRUE(reg.SetDword(key, "RedOffset", 0xFFFFFFF9u));
    ASSERT_TRUE(reg.SetString(key, "Mode", "Lineart"));
    ASSERT_TRUE(reg.SetString(key + "\\", "empty", ""));

    // Creating a key creates the keys above it, as in a registry hive.
    EXPECT_TRUE(reg.KeyExists("software\\KORVANE\\pictaro\\m470\\model"));
    EXPECT_TRUE(reg.KeyExists("Software\\Korvane\\Pictaro\\M470\\Model\\"));
    // Paths match by whole components, so the beginning of "M470" is not a key.
    EXPECT_FALSE(reg.KeyExists("Software\\Korvane\\Pictaro\\M47"));

    auto dword = reg.QueryValue("SOFTWARE\\korvane\\PICTARO\\m470\\MODEL\\calibration", "redoffset");
    ASSERT_TRUE(dword);
    EXPECT_EQ(dword->type, kDword);
    EXPECT_EQ(dword->dword, 0xFFFFFFF9u);
    auto text = reg.QueryValue(key, "MODE");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->type, kSz);
    EXPECT_EQ(text->text, "Lineart");
    EXPECT_EQ(reg.QueryValue(key, "Empty")->text, "");
    EXPECT_FALSE(reg.QueryValue(key, "Absent"));

    // Setting an existing value in another spelling replaces it.
    ASSERT_TRUE(reg.SetDword(key, "MODE", 3));
    EXPECT_EQ(reg.QueryValue(key, "mode")->type, kDword);
    // The three are RedOffset, Mode and empty: the trailing backslash led to the same key, and
    // "MODE" did not add a fourth value.
    EXPECT_EQ(reg.ListValues(key).size(), 3u);
}

TEST(Registry, ReadsFollowTheFileWhenItIsReplacedOrRemoved) {
    TempDir dir;
    const std::string path = dir.File("registry.db");
    Registry reg(path);
    ASSERT_TRUE(reg.SetDword("Old", "x", 1));
    ASSERT_TRUE(reg.KeyExists("Old"));
    ASSERT_TRUE(Registry(dir.File("other.db")).SetDword("New", "x", 2));
    // Puts another file under the same path in one step. `reg` has just read the old one and must
    // not go on answering from it.
    std::filesystem::rename(dir.File("other.db"), path);
    EXPECT_FALSE(reg.KeyExists("Old"));
    EXPECT_EQ(reg.QueryValue("New", "x")->dword, 2u);
    std::filesystem::remove(path);
    EXPECT_FALSE(reg.KeyExists("New"));
}

TEST(Registry, DeleteKeyTakesItsSubtreeOnly) {
    TempDir dir;
    Registry reg(dir.File("registry.db"));
    ASSERT_TRUE(reg.SetDword("Root\\A\\Deep", "x", 1));
    ASSERT_TRUE(reg.SetDword("Root\\A", "y", 2));
    ASSERT_TRUE(reg.SetDword("Root\\AB", "z", 3));  // shares the text prefix, not the path
    // The list holds every level below the given key but not the key itself, in the spelling first
    // stored. A subkey follows its parent directly; a byte order of these spellings would put
    // "Root\\AB" before "Root\\A\\Deep", because B (0x42) is less than the backslash (0x5C).
    EXPECT_EQ(reg.ListKeys("root"), (std::vector<std::string>{"Root\\A", "Root\\A\\Deep", "Root\\AB"}));

    ASSERT_TRUE(reg.DeleteKey("ROOT\\a"));
    EXPECT_FALSE(reg.KeyExists("Root\\A"));
    EXPECT_FALSE(reg.KeyExists("Root\\A\\Deep"));
    EXPECT_FALSE(reg.QueryValue("Root\\A", "y"));
    EXPECT_EQ(reg.QueryValue("Root\\AB", "z")->dword, 3u);
    EXPECT_EQ(reg.ListKeys(), (std::vector<std::string>{"Root", "Root\\AB"}));

    EXPECT_TRUE(reg.DeleteValue("Root\\AB", "Z"));
    EXPECT_FALSE(reg.DeleteValue("Root\\AB", "z"));
    // A key outlives its last value.
    EXPECT_TRUE(reg.KeyExists("Root\\AB"));
}

TEST(Registry, CorruptFileReadsEmptyIsReportedOnceAndIsNotOverwritten) {
    TempDir dir;
    const std::string path = dir.File("registry.db");
    std::string garbage;
    // As 131 is odd, each run of 256 bytes contains every byte value once, beginning with 7 and
    // 138, so the content is the same on every run.
    for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) & 0xFF);
    WriteFile(path, garbage);

    CapturedMessages messages;
    Registry reg(path);
    EXPECT_FALSE(reg.KeyExists("Software"));
    EXPECT_FALSE(reg.QueryValue("Software", "x"));
    EXPECT_TRUE(reg.ListKeys().empty());
    // The write has to fail, because starting afresh from an empty registry would replace the old
    // bytes.
    EXPECT_FALSE(reg.SetDword("Software", "x", 1));
    // Four calls have met the bad file by now, but only one message may appear, and it names the
    // path.
    ASSERT_EQ(messages.texts().size(), 1u);
    EXPECT_NE(messages.texts()[0].find(path), std::string::npos);
    EXPECT_EQ(ReadFile(path), garbage);
}

TEST(Registry, WritesFromTwoProcessesAreAllKept) {
    TempDir dir;
    const std::string path = dir.File("registry.db");
    constexpr int kEach = 15;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Test failures noted in the child would not reach the parent, so the result travels in the
    // exit status. _exit also skips the destructors, so the child's copy of `dir` does not delete
    // the folder the parent still uses.
    if (child == 0) {
        Registry reg(path);
        bool ok = true;
        for (int i = 0; i < kEach; ++i) ok &= reg.SetDword("Shared\\Child", "v" + std::to_string(i), i);
        ::_exit(ok ? 0 : 1);
    }
    Registry reg(path);
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(reg.SetDword("Shared\\Parent", "v" + std::to_string(i), i));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // If a writer put back contents read before the other's change, values would be lost and one
    // of the counts would fall below 15.
    EXPECT_EQ(reg.ListValues("Shared\\Child").size(), static_cast<size_t>(kEach));
    EXPECT_EQ(reg.ListValues("Shared\\Parent").size(), static_cast<size_t>(kEach));
    EXPECT_EQ(reg.ListKeys("Shared").size(), 2u);
}

}  // namespace
}  // namespace lumikit::platform
