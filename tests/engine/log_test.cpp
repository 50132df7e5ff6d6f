/*
 * Checks the engine log on real files: when a line is written, when the file is truncated or
 * appended to, and what a failed write returns. Whether the next line is the first is state shared
 * by the whole process, so it is reset before each test. The log's name is relative, so each test
 * also moves into a temporary directory and reads the file back from there.
 */
#include "engine/log.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/syscalls.h"
#include "platform/test_tempdir.h"

namespace lumikit::engine {
namespace {

using lumikit::testing::ReadFile;
using lumikit::testing::TempDir;
using lumikit::testing::WriteFile;

// The log is written in the current directory: each test runs in its own, and the
// process-wide "first line" state is reset as if the process had just started.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
        ResetEngineLogForTesting();
    }
    // Runs before the members are destroyed, so the process has left m_dir by the time its
    // destructor runs.
    void TearDown() override { std::filesystem::current_path(m_oldCwd); }

    TempDir m_dir;
    std::filesystem::path m_oldCwd;
};

TEST_F(LogTest, SwitchedOffWritesNothing) {
    // Shows that the dump callback is not even called while logging is off, so a costly dump costs
    // nothing then.
    bool dumped = false;
    EXPECT_EQ(WriteEngineLog(0, "CLM9831::SetScanParam()",
                             [&] {
                                 dumped = true;
                                 return std::string("dump");
                             }),
              0);
    EXPECT_FALSE(std::filesystem::exists(kLogFileName));
    EXPECT_FALSE(dumped);
}

TEST_F(LogTest, FirstLineTruncatesLaterLinesAppend) {
    WriteFile(kLogFileName, "a previous run\n");
    EXPECT_EQ(WriteEngineLog(1, "first"), 1);
    EXPECT_EQ(WriteEngineLog(-1, "100% %s %n"), 1);  // the text is data, not a format
    EXPECT_EQ(WriteEngineLog(1, "ConnectScanner()::Scanner not in INI List\r\n"), 1);
    // A line break is added even to text that ends in its own, hence the blank line at the end.
    EXPECT_EQ(ReadFile(kLogFileName), "first\n100% %s %n\nConnectScanner()::Scanner not in INI List\r\n\n");
}

TEST_F(LogTest, DumpFollowsTheLine) {
    EXPECT_EQ(WriteEngineLog(1, "CLM9831::SetupRegisters", [] { return std::string("Reg[0x07] = 0x00\n"); }),
              1);
    // An empty dump adds nothing, not even a blank line.
    EXPECT_EQ(WriteEngineLog(1, "unreadable registers", [] { return std::string(); }), 1);
    EXPECT_EQ(ReadFile(kLogFileName), "CLM9831::SetupRegisters\nReg[0x07] = 0x00\nunreadable registers\n");
}

TEST_F(LogTest, UnopenableFileReturnsZeroAndTheNextLineStillStartsAfresh) {
    // A directory under the log's name cannot be opened for writing. The failure must not use up
    // the first-line state, or "stale" would survive below.
    std::filesystem::create_directory(kLogFileName);
    EXPECT_EQ(WriteEngineLog(1, "lost"), 0);
    std::filesystem::remove(kLogFileName);
    WriteFile(kLogFileName, "stale\n");
    EXPECT_EQ(WriteEngineLog(1, "kept"), 1);
    EXPECT_EQ(ReadFile(kLogFileName), "kept\n");
}

TEST_F(LogTest, AFullDiskIsReportedAndLaterLinesAppend) {
    EXPECT_EQ(WriteEngineLog(1, "first"), 1);
    {
        platform::ScopedSyscallFault full({platform::Syscall::Write, 1, true, ENOSPC, ""});
        EXPECT_EQ(WriteEngineLog(1, "lost"), 0);
    }
    // The fault ended with its scope. The file was already started, so this line must append and
    // keep "first".
    EXPECT_EQ(WriteEngineLog(1, "after"), 1);
    EXPECT_EQ(ReadFile(kLogFileName), "first\nafter\n");
}

}  // namespace
}  // namespace lumikit::engine
