// The scanner port shared between processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hwapi/hwapi_fixture.h"

namespace lumikit::testing {
namespace {

// A second process that takes the port and reports over a pipe.
class Holder {
public:
    // With `release`, the holder gives the port back when told to; otherwise it dies
    // holding it.
    explicit Holder(bool release) {
        if (pipe(m_toChild) != 0 || pipe(m_toParent) != 0) return;
        m_pid = fork();
        if (m_pid != 0) return;
        // Child: its own lock file description, its own connection.
        hwapi::ReopenPortLockForTesting();
        const int token = SH_GetScanPort(2000);
        const char got = token != 0 ? 'A' : 'F';
        (void)!write(m_toParent[1], &got, 1);
        if (!release || token == 0) _exit(0);
        char go = 0;
        (void)!read(m_toChild[0], &go, 1);
        const char released = SH_ReleaseScanPort(token) ? 'R' : 'F';
        (void)!write(m_toParent[1], &released, 1);
        _exit(0);
    }
    ~Holder() {
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    char Next() {
        char c = 0;
        return read(m_toParent[0], &c, 1) == 1 ? c : 0;
    }
    void Go() { (void)!write(m_toChild[1], "g", 1); }
    void Wait() {
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    int m_toChild[2] = {-1, -1};
    int m_toParent[2] = {-1, -1};
    pid_t m_pid = -1;
};

TEST_F(HwapiTest, SecondProcessWaitsForTheHolder) {
    Holder holder(true);
    ASSERT_EQ(holder.Next(), 'A');
    EXPECT_EQ(SH_GetScanPort(200), 0);
    EXPECT_EQ(Device(), nullptr);  // nothing connected without the port

    holder.Go();
    ASSERT_EQ(holder.Next(), 'R');
    const int token = SH_GetScanPort(2000);
    ASSERT_NE(token, 0);
    EXPECT_EQ(SH_GetConnectionMode(), 5);

    EXPECT_EQ(SH_ReleaseScanPort(0), 0);  // a wrong token changes nothing
    EXPECT_EQ(SH_GetConnectionMode(), 5);
    EXPECT_NE(SH_ReleaseScanPort(token), 0);
    EXPECT_EQ(Device(), nullptr);
    EXPECT_EQ(SH_ReleaseScanPort(token), 0);  // not held any more
}

TEST_F(HwapiTest, HolderThatDiesDoesNotBlock) {
    Holder holder(false);
    ASSERT_EQ(holder.Next(), 'A');
    holder.Wait();
    const int token = SH_GetScanPort(2000);
    ASSERT_NE(token, 0);
    EXPECT_NE(SH_ReleaseScanPort(token), 0);
}

TEST_F(HwapiTest, FailedConnectionGivesThePortBack) {
    Scanner().Unplug();
    EXPECT_EQ(SH_GetScanPort(100), 0);
    Plug(virt::VirtualScannerConfig::Defaults());  // for the other process
    Holder holder(true);
    EXPECT_EQ(holder.Next(), 'A');  // the other process gets it at once
    holder.Go();
    EXPECT_EQ(holder.Next(), 'R');
}

}  // namespace
}  // namespace lumikit::testing
