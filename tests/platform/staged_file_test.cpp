// Files written beside their target and moved into place only when complete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lumikit/file.h"
#include "platform/staged_file.h"
#include "platform/test_tempdir.h"

namespace lumikit::testing {
namespace {

namespace fs = std::filesystem;
using platform::StagedFile;

// Counts what lies directly in the folder, which reveals a temporary file without knowing its
// name.
size_t EntryCount(const fs::path& dir) {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The text goes in through a separate handle opened by path, so Create must already have made the
// file. A failed assertion only leaves this helper, not the calling test.
void WriteThrough(const StagedFile& staged, const std::string& text) {
    CFile f(staged.TempPath().c_str(), CFile::modeWrite);
    ASSERT_TRUE(f.Write(text.data(), uint32_t(text.size())));
}

TEST(StagedFile, TargetChangesOnlyOnCommit) {
    TempDir dir;
    const std::string target = dir.File("scan.bmp");
    WriteFile(target, "old");
    {
        StagedFile staged;
        ASSERT_TRUE(staged.Create(target));
        WriteThrough(staged, "new");
        EXPECT_EQ(ReadFile(target), "old");
        // The two entries are the target and the temporary file beside it.
        EXPECT_EQ(EntryCount(dir.path()), 2u);
    }  // dropped without commit
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(EntryCount(dir.path()), 1u);

    StagedFile staged;
    ASSERT_TRUE(staged.Create(target));
    WriteThrough(staged, "new");
    ASSERT_TRUE(staged.Commit());
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(EntryCount(dir.path()), 1u);

    // After a commit the same object can stage another file. CommitAs moves it to a different
    // name, so the target keeps "new".
    ASSERT_TRUE(staged.Create(target));
    WriteThrough(staged, "part");
    ASSERT_TRUE(staged.CommitAs(dir.File("scan.partial.bmp")));
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(ReadFile(dir.File("scan.partial.bmp")), "part");
}

TEST(StagedFile, RefusesTargetsThatCannotBecomeAFile) {
    TempDir dir;
    WriteFile(dir.File("file"), "x");
    fs::create_directory(dir.path() / "folder");
    // In order: no name, an existing folder, a missing parent, a parent that is a regular file,
    // and a file system in which no file can be created.
    for (const std::string& target : {std::string(), dir.File("folder"), dir.File("missing/scan.bmp"),
                                      dir.File("file/scan.bmp"), std::string("/proc/scan.bmp")}) {
        SCOPED_TRACE(target);
        StagedFile staged;
        EXPECT_FALSE(staged.Create(target));
        EXPECT_TRUE(staged.TempPath().empty());
    }
    // Only "file" and "folder", so the failed attempts left nothing behind.
    EXPECT_EQ(EntryCount(dir.path()), 2u);
}

TEST(StagedFile, ReserveGivesTheExactLengthReadingZero) {
    TempDir dir;
    StagedFile staged;
    ASSERT_TRUE(staged.Create(dir.File("scan.bmp")));
    ASSERT_TRUE(staged.Reserve(5000));
    // The last call decides: 5000 and then 300 gives 300 bytes, not the larger size.
    ASSERT_TRUE(staged.Reserve(300));  // a smaller size later shortens it
    ASSERT_TRUE(staged.Commit());
    EXPECT_EQ(ReadFile(dir.File("scan.bmp")), std::string(300, '\0'));
}

TEST(StagedFile, ALinkIsReplacedThroughWhatItPointsAt) {
    TempDir dir;
    WriteFile(dir.File("real.bmp"), "old");
    fs::create_symlink(dir.File("real.bmp"), dir.path() / "link.bmp");
    StagedFile staged;
    ASSERT_TRUE(staged.Create(dir.File("link.bmp")));
    WriteThrough(staged, "new");
    ASSERT_TRUE(staged.Commit());
    // The temporary file must replace real.bmp; moved onto the link's own path, it would take the
    // link's place and leave real.bmp with "old".
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.bmp"));
    EXPECT_EQ(ReadFile(dir.File("real.bmp")), "new");
}

}  // namespace
}  // namespace lumikit::testing
