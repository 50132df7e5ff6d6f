/*
 * Tests a lock that is known by name and backed by a file in the runtime directory. The tests
 * cover how a name becomes a file path, how holders in one process wait and nest, and what happens
 * when a holding process is killed. Waits that must time out run on a VirtualClock.
 */
#include "platform/named_lock.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/test_tempdir.h"

namespace lumikit::platform {
namespace {

using lumikit::testing::TempDir;

// Every test gets its own lock directory, so tests running in parallel never meet.
class NamedLockTest : public ::testing::Test {
protected:
    TempDir m_dir;
    // Has to come after m_dir: members are built in this order, so the path exists when it is
    // read, and the variable is restored before the folder goes.
    lumikit::testing::ScopedEnv m_env{"XDG_RUNTIME_DIR", m_dir.path().c_str()};
};

TEST_F(NamedLockTest, LockFileStaysInTheLockDirectory) {
    const std::string dir = m_dir.path().string() + "/";
    EXPECT_EQ(NamedLock::LockFilePath("SH_QzDrvr32"), dir + "lumikit-SH_QzDrvr32.lock");
    for (const char* name : {"../../etc/passwd", "..", "a/b", "/abs", "x\ny", ""}) {
        std::string path = NamedLock::LockFilePath(name);
        ASSERT_EQ(path.compare(0, dir.size(), dir), 0) << name;
        EXPECT_EQ(path.find('/', dir.size()), std::string::npos) << name;
        // Starts at the slash that ends `dir`, so a file name beginning with two dots is found as
        // well.
        EXPECT_EQ(path.find("/..", dir.size() - 1), std::string::npos) << name;
    }
    // Names that sanitise alike still name different locks.
    EXPECT_NE(NamedLock::LockFilePath("a/b"), NamedLock::LockFilePath("a_b"));
    EXPECT_NE(NamedLock::LockFilePath("a/b"), NamedLock::LockFilePath("a.b"));
    // Linux file systems commonly limit a file name to 255 bytes, so a name of 1000 has to be
    // shortened.
    EXPECT_LT(NamedLock::LockFilePath(std::string(1000, 'n')).size(), dir.size() + 255);
}

TEST_F(NamedLockTest, SecondHolderTimesOutUntilTheFirstReleases) {
    NamedLock first("SH_QzDrvr32");
    NamedLock second("sh_qzdrvr32 other");
    NamedLock same("SH_QzDrvr32");
    ASSERT_TRUE(first.Lock(0));
    EXPECT_TRUE(second.Lock(0)) << "other names are other locks";

    VirtualClock clock;  // the wait polls and sleeps without costing real time
    EXPECT_FALSE(same.Lock(2000, &clock));
    EXPECT_GE(clock.TickCount(), 2000u);
    EXPECT_FALSE(same.IsHeld());

    // Locks are counted: two successful calls need two Unlock calls, and a third returns false.
    EXPECT_TRUE(first.Lock(0)) << "the holder may take it again";
    EXPECT_TRUE(first.Unlock());
    EXPECT_FALSE(same.Lock(0)) << "still held once";
    EXPECT_TRUE(first.Unlock());
    EXPECT_FALSE(first.Unlock());
    EXPECT_TRUE(same.Lock(0));
    EXPECT_TRUE(same.Unlock());
}

TEST_F(NamedLockTest, LockOfADeadProcessIsDropped) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NamedLock lock("SH_QzDrvr32");
        char ok = lock.Lock(0) ? 1 : 0;
        (void)::write(ready[1], &ok, 1);
        ::pause();  // holds the lock until killed
        ::_exit(0);
    }
    char ok = 0;
    // Blocks until the child has tried the lock; otherwise the parent could take it first.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);

    NamedLock lock("SH_QzDrvr32");
    VirtualClock clock;
    EXPECT_FALSE(lock.Lock(100, &clock)) << "another process holds it";

    ::kill(child, SIGKILL);
    int status = 0;
    // kill returns before the process is gone, so its end is awaited before the lock is tried.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(lock.Lock(0));
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace lumikit::platform
