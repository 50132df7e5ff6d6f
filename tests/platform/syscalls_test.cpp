// The system-call seam, and the file writers held to a failing system through it: a full
// disk, an unwritable folder, a failing fsync or rename never cost the old file, never
// leave a temporary file behind, and a replaced file keeps its permission bits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/ini_file.h"
#include "platform/staged_file.h"
#include "platform/state_dir.h"
#include "platform/syscalls.h"
#include "platform/test_tempdir.h"

namespace lumikit::testing {
namespace {

namespace fs = std::filesystem;
using platform::ScopedSyscallFault;
using platform::Syscall;
using platform::SyscallFault;
namespace sys = platform::sys;

// Counts direct entries only, hidden ones included, so a leftover temporary file shows whatever
// its name.
size_t EntryCount(const fs::path& dir) {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
// gives 0, so a match with any other mode also proves the file exists.
unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A rule reads call[@prefix]:count[+]:error. The prefix may itself hold colons: in
// "open@/a:b/:2:5" the count is 2, the error 5 and the path "/a:b/".
TEST(Syscalls, TheEnvironmentFormParsesOrSaysWhy) {
    struct Case {
        const char* rules;
        bool ok;
        Syscall call;
        unsigned nth;
        // Set by the '+' after the count: the call with that number fails and so do those after
        // it.
        bool andLater;
        // Written as an errno name or as a plain number.
        int error;
        const char* prefix;
    } cases[] = {
        {"write:3:ENOSPC", true, Syscall::Write, 3, false, ENOSPC, ""},
        {"open@/srv/out/:1+:EACCES", true, Syscall::Open, 1, true, EACCES, "/srv/out/"},
        {"open@/a:b/:2:5", true, Syscall::Open, 2, false, 5, "/a:b/"},  // ':' in the path
        {"fsync:1:EIO", true, Syscall::Fsync, 1, false, EIO, ""},
        {"rename:10+:EXDEV", true, Syscall::Rename, 10, true, EXDEV, ""},
        {"write:0:ENOSPC", false, Syscall::Open, 0, false, 0, ""},  // counts start at 1
        {"write:3", false, Syscall::Open, 0, false, 0, ""},         // no errno
        {"writ:3:ENOSPC", false, Syscall::Open, 0, false, 0, ""},   // no such call
        {"write:3:ENOTANERRNO", false, Syscall::Open, 0, false, 0, ""},
        {"write:x:ENOSPC", false, Syscall::Open, 0, false, 0, ""},
        {"open@:1:EACCES", false, Syscall::Open, 0, false, 0, ""},  // empty prefix
        {"", true, Syscall::Open, 0, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        std::string why;
        auto faults = platform::ParseSyscallFaults(c.rules, &why);
        ASSERT_EQ(faults.has_value(), c.ok);
        if (!c.ok) {
            // The reason must quote the rejected rule, so that whoever set it can find it.
            EXPECT_NE(why.find(c.rules), std::string::npos);
            continue;
        }
        // An empty text is valid and gives no rules, so there is no front() to look at.
        if (*c.rules == '\0') {
            EXPECT_TRUE(faults->empty());
            continue;
        }
        ASSERT_EQ(faults->size(), 1u);
        const SyscallFault& f = faults->front();
        EXPECT_EQ(f.call, c.call);
        EXPECT_EQ(f.nth, c.nth);
        EXPECT_EQ(f.andLater, c.andLater);
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(f.pathPrefix, c.prefix);
    }
    // Commas separate rules, and the argument for the reason may be left out.
    auto two = platform::ParseSyscallFaults("write:3:ENOSPC,fsync:1+:EIO");
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].call, Syscall::Fsync);
}

TEST(Syscalls, TheNthCallFailsOnceOrFromThenOn) {
    TempDir dir;
    // Opened directly, before a rule is in force; the descriptor serves all the scopes below.
    const int fd = ::open(dir.File("f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    {
        // Of the three writes in this scope "a" passes, "b" is the second and fails, and "c"
        // passes again because andLater is false.
        ScopedSyscallFault fault({Syscall::Write, 2, false, ENOSPC, ""});
        EXPECT_EQ(sys::Write(fd, "a", 1), 1);
        // Cleared so that the ENOSPC below can only come from the failing write.
        errno = 0;
        EXPECT_EQ(sys::Write(fd, "b", 1), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(sys::Write(fd, "c", 1), 1);
        EXPECT_EQ(sys::Fsync(fd), 0) << "other kinds are not touched";
        // Counts the failures injected, not the calls made: three writes, one failure.
        EXPECT_EQ(platform::InjectedSyscallFailures(Syscall::Write), 1u);
    }
    {
        // Counting starts afresh with each scope: "d" is write number 1 here, although three
        // writes went before it.
        ScopedSyscallFault fault({Syscall::Write, 2, true, EIO, ""});
        EXPECT_EQ(sys::Write(fd, "d", 1), 1);
        EXPECT_EQ(sys::Write(fd, "e", 1), -1);
        EXPECT_EQ(sys::Write(fd, "f", 1), -1);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(sys::Write(fd, "g", 1), 1) << "cleared with the scope";
    ::close(fd);
    // Of the seven letters "b", "e" and "f" met a rule and are missing; the others are there in
    // order.
    EXPECT_EQ(ReadFile(dir.File("f")), "acdg") << "a failed call writes nothing";
}

// A write has only a descriptor, so the seam must know which path it was opened with. That is why
// both files are opened through sys::Open here.
TEST(Syscalls, APathPrefixLimitsTheRuleAlsoForDescriptors) {
    TempDir dir;
    fs::create_directory(dir.path() / "full");
    // The slash at the end limits the rule to what lies inside the folder. The rule concerns
    // writes alone, so both opens succeed.
    ScopedSyscallFault fault({Syscall::Write, 1, true, ENOSPC, (dir.path() / "full/").string()});
    const int other = sys::Open(dir.File("other").c_str(), O_WRONLY | O_CREAT, 0600);
    const int full = sys::Open(dir.File("full/f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    ASSERT_GE(full, 0);
    EXPECT_EQ(sys::Write(other, "x", 1), 1);
    EXPECT_EQ(sys::Write(full, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    sys::Close(other);
    sys::Close(full);
}

// Every step of the writer failing in turn: the old file stays whole, nothing is left
// beside it, and the writer says it failed.
TEST(AtomicWriter, AnyFailingStepKeepsTheOldFileAndLeavesNothing) {
    // The counts follow the writer's order of calls: it opens and closes the old file to read it
    // before it opens the new one. Another open or close put in front would move the fault to a
    // different step.
    const SyscallFault steps[] = {
        {Syscall::Open, 2, false, EACCES, ""},   // an unwritable folder (the 1st open reads)
        {Syscall::Write, 1, false, ENOSPC, ""},  // a full disk
        {Syscall::Fchmod, 1, false, EPERM, ""}, {Syscall::Fsync, 1, false, EIO, ""},
        {Syscall::Close, 2, false, EIO, ""},  // the 1st closes the read    {Syscall::Rename, 1, false, EXDEV,
                                              // ""},
    };
    for (const SyscallFault& step : steps) {
        SCOPED_TRACE(platform::SyscallName(step.call));
        TempDir dir;
        const std::string path = dir.File("model.ini");
        WriteFile(path, "[S]\nk=old\n");
        {
            // The rule ends with this scope, so the checks after it look at the folder without
            // faults.
            ScopedSyscallFault fault(step);
            EXPECT_FALSE(platform::IniWriteString(path.c_str(), "S", "k", "new"));
            // Shows that the write failed because of this step and not for some other reason.
            EXPECT_EQ(platform::InjectedSyscallFailures(step.call), 1u);
        }
        EXPECT_EQ(ReadFile(path), "[S]\nk=old\n");
        // The one entry is model.ini itself; a forgotten temporary file would make it two.
        EXPECT_EQ(EntryCount(dir.path()), 1u);
    }
}

TEST(AtomicWriter, AReplacedFileKeepsItsMode) {
    TempDir dir;
    const std::string path = dir.File("out.bin");
    // 0444 shows that a read-only file can be replaced too: a rename needs write permission on the
    // folder, not on the file. A failure prints the mode in decimal, 0600 as 384.
    for (unsigned mode : {0600u, 0640u, 0444u}) {
        SCOPED_TRACE(mode);
        // Writes into the existing file, which needs write permission; the chmod ending each round
        // gives it back, whatever mode comes next.
        WriteFile(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(platform::ReplaceFileAtomically(path, "new"));
        EXPECT_EQ(ReadFile(path), "new");
        EXPECT_EQ(Mode(path), mode);

        // The same replacement in separate steps, in the order Create, Write, Commit. It starts
        // from the file just replaced, so the mode has to survive twice.
        platform::StagedFile staged;
        ASSERT_TRUE(staged.Create(path));
        ASSERT_TRUE(staged.Write("staged"));
        ASSERT_TRUE(staged.Commit());
        EXPECT_EQ(ReadFile(path), "staged");
        EXPECT_EQ(Mode(path), mode);
        ::chmod(path.c_str(), 0600);
    }
    // A new file gets the usual mode, not one of a file replaced before.
    const mode_t old = ::umask(022);
    ASSERT_TRUE(platform::ReplaceFileAtomically(dir.File("fresh"), "x"));
    ::umask(old);
    // 0666 without the bits of the umask 022 set above is 0644; the fixed umask makes this
    // independent of the user's own.
    EXPECT_EQ(Mode(dir.File("fresh")), 0644u);
}

TEST(AtomicWriter, AStateFolderThatCannotBeMadeGivesNoPath) {
    TempDir dir;
    fs::create_directory(dir.path() / "data");
    WriteFile(dir.File("data/model.ini"), "[S]\nk=1\n");
    // Declared after the TempDir, so the variables are restored before the folder they name is
    // removed.
    ScopedEnv data("LUMIKIT_DATA_DIR", dir.File("data").c_str());
    ScopedEnv state("LUMIKIT_STATE_DIR", dir.File("state").c_str());
    {
        // Every mkdir fails from the first on, so trying again or making a parent folder first
        // does not help.
        ScopedSyscallFault fault({Syscall::Mkdir, 1, true, EACCES, ""});
        // The empty string stands for "no path"; a caller must check for it before opening
        // anything.
        EXPECT_EQ(platform::StateWritePath(dir.File("data/model.ini")), "");
        // The write has to fail here and not fall back to the shipped file.
        EXPECT_FALSE(platform::IniWriteString(dir.File("data/model.ini").c_str(), "S", "k", "2"));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "state"));
    EXPECT_EQ(ReadFile(dir.File("data/model.ini")), "[S]\nk=1\n") << "the shipped file is never written";
}

// Run only by the test below, in a child process that has LUMIKIT_FAULT_SYSCALL set.
TEST(Syscalls, DISABLED_ChildUnderTheEnvironmentRule) {
    const char* dir = std::getenv("SYSCALLS_TEST_DIR");
    ASSERT_NE(dir, nullptr);
    const std::string path = std::string(dir) + "/full/out";
    EXPECT_FALSE(platform::ReplaceFileAtomically(path, "x"));
    // One failure although the rule covers every later write as well: the writer gives up at the
    // first.
    EXPECT_EQ(platform::InjectedSyscallFailures(Syscall::Write), 1u);
    // The same process and the same rule, but a path outside the prefix, so this one succeeds.
    EXPECT_TRUE(platform::ReplaceFileAtomically(std::string(dir) + "/other", "x"));
}

TEST(Syscalls, TheEnvironmentFormReachesAProcess) {
    TempDir dir;
    fs::create_directory(dir.path() / "full");
    const std::string rule = "write@" + dir.File("full/") + ":1+:ENOSPC";
    // /proc/<pid>/exe is this test binary. The number is written out because /proc/self, looked up
    // in the shell's child, would mean the shell. Both variables are set for the child alone.
    const std::string command =
        "SYSCALLS_TEST_DIR='" + dir.path().string() + "' LUMIKIT_FAULT_SYSCALL='" + rule + "' /proc/" +
        std::to_string(::getpid()) +
        "/exe --gtest_also_run_disabled_tests"
        " --gtest_filter=Syscalls.DISABLED_ChildUnderTheEnvironmentRule >/dev/null 2>&1";
    // Zero needs the shell to have started the binary and its checks to have passed; the output is
    // discarded, so run the child test by hand to see which one failed.
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "full/out"));
    EXPECT_EQ(EntryCount(dir.path() / "full"), 0u);
    // Proves that the child test really ran: a filter that matches no test can also end with
    // status 0.
    EXPECT_TRUE(fs::exists(dir.path() / "other"));
}

}  // namespace
}  // namespace lumikit::testing
