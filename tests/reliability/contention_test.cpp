// Several processes share the scanner through the port lock: they take turns for
// hundreds of rounds without a deadlock, never hold it together, and every image is
// right. A holder killed in the middle of a scan frees the scanner for the next, which
// finds the carriage wherever it stopped, sends it home and scans correctly.
//
// Each process drives its own virtual machine (the model lives in the process); the lock
// file, the settings files and the turns are shared as with one real scanner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "reliability/fault_rig.h"

namespace lumikit::testing {
namespace {

class ContentionTest : public FaultRig {
protected:
    static SHScanParam Small() { return Request(1, 50, {1.0, 1.0, 2.0, 1.6}); }

    // One scan through SH_ functions; empty on any failure.
    static std::vector<uint8_t> ScanOnce() {
        SHScanParam p = Small();
        BITMAPINFOHEADER info{};
        int lineBytes = 0;
        if (!SH_ScanInit(&p, &info, &lineBytes, nullptr)) return {};
        std::vector<uint8_t> image, block(size_t(lineBytes) * 8);
        int lines = 0, n = 0;
        while (lines < info.biHeight && (n = SH_Scan(block.data(), 8)) > 0) {
            image.insert(image.end(), block.begin(), block.begin() + long(n) * lineBytes);
            lines += n;
        }
        if (!SH_ScanEnd() || lines != info.biHeight) return {};
        return image;
    }
    // Right: the same size as the reference and, level by level, no further from it than
    // the noise and the lamp's drift between scans allow. A mixed or shifted image is
    // far beyond that.
    static bool Right(const std::vector<uint8_t>& image, const std::vector<uint8_t>& reference) {
        if (image.size() != reference.size() || image.empty()) return false;
        double sum = 0;
        for (size_t i = 0; i < image.size(); ++i) sum += std::abs(int(image[i]) - int(reference[i]));
        return sum / double(image.size()) < 3.0;
    }
    void Note(int fd, char what) {
        const std::string line = std::string(1, what) + " " + std::to_string(getpid()) + "\n";
        ASSERT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
    }

    // `processes` children take the port `rounds` times between them.
    void TakeTurns(int processes, int rounds) {
        Fresh();
        ASSERT_EQ(SH_ConnectScannerAuto(), 1);
        const std::vector<uint8_t> reference = ScanOnce();
        ASSERT_FALSE(reference.empty());
        hwapi::DeviceManager().Disconnect();
        const std::string log = Path("turns.log");
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        std::vector<pid_t> children;
        for (int c = 0; c < processes; ++c) {
            const pid_t pid = fork();
            if (pid == 0) {
                hwapi::ReopenPortLockForTesting();
                int bad = 0;
                for (int r = 0; r < rounds / processes; ++r) {
                    // The lock is not fair: a process that asked again at once could win
                    // every time. An application does something with its image first.
                    usleep(2000);
                    const int token = SH_GetScanPort(120000);
                    if (token == 0) _exit(100);
                    Note(fd, 'B');
                    const bool right = Right(ScanOnce(), reference);
                    Note(fd, 'E');
                    if (!SH_ReleaseScanPort(token)) _exit(101);
                    if (!right) ++bad;
                }
                _exit(bad);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong images (100: port not had, 101: not released)";
        }
        close(fd);
        // The turns never overlap: every begin is followed by the end of the same process.
        std::ifstream in(log);
        char what = 0, open = 0;
        long pid = 0, holder = 0;
        int turns = 0;
        while (in >> what >> pid) {
            if (what == 'B') {
                EXPECT_EQ(open, 0) << "two holders at once";
                open = 1, holder = pid;
            } else {
                EXPECT_EQ(open, 1);
                EXPECT_EQ(pid, holder) << "turn ended by another process";
                open = 0, ++turns;
            }
        }
        EXPECT_EQ(turns, rounds / processes * processes);
    }
};

TEST_F(ContentionTest, TwoProcessesTakeTurns) { TakeTurns(2, 200); }
TEST_F(ContentionTest, FourProcessesTakeTurns) { TakeTurns(4, 120); }

TEST_F(ContentionTest, HolderKilledMidScanFreesTheScanner) {
    Fresh();
    ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    const std::vector<uint8_t> reference = ScanOnce();
    hwapi::DeviceManager().Disconnect();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        hwapi::ReopenPortLockForTesting();
        if (!SH_GetScanPort(10000)) _exit(1);
        SHScanParam p = Small();
        BITMAPINFOHEADER info{};
        int lineBytes = 0;
        if (!SH_ScanInit(&p, &info, &lineBytes, nullptr)) _exit(2);
        std::vector<uint8_t> block(size_t(lineBytes) * 4);
        SH_Scan(block.data(), 4);
        const char c = 'x';
        if (write(ready[1], &c, 1) != 1) _exit(3);
        pause();  // killed here, holding the port with the scan half read
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);

    // The next process: the carriage stands out on the bed where the scan left it.
    hwapi::ReopenPortLockForTesting();
    Scanner().PlaceCarriage(1500);
    const int token = SH_GetScanPort(5000);
    ASSERT_NE(token, 0);
    EXPECT_LE(Scanner().CarriagePosition(), 0.5) << "sent home on connection";
    EXPECT_TRUE(Right(ScanOnce(), reference));
    EXPECT_NE(SH_ReleaseScanPort(token), 0);
}

}  // namespace
}  // namespace lumikit::testing
