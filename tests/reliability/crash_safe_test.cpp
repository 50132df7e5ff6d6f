// Files the system writes survive the writer being killed at any moment: a writer is
// forked and killed with SIGKILL at random points of its work, many times per kind of
// file, and the file under its name is then always the old one or the new one, whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "platform/ini_file.h"
#include "platform/registry.h"
#include "reliability/fault_rig.h"
#include "service/service_state.h"

namespace lumikit::testing {
namespace {

class CrashSafeTest : public FaultRig {
protected:
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Put(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // The shipped settings back, as a calibration writes some of them.
    void RestoreSettings() {
        for (auto& [name, text] : m_shipped) WriteFile(name, text);
    }
    // Old or the one new content every finished writer leaves.
    static std::function<std::string(bool)> OldOrNew(const std::string& path, const std::string& old,
                                                     std::string& fresh) {
        return [&path, &old, &fresh](bool finished) -> std::string {
            const std::string now = Slurp(path);
            if (finished && fresh.empty()) fresh = now;
            if (now == old || now == fresh) return {};
            return "neither the old file nor the new one (" + std::to_string(now.size()) + " bytes)";
        };
    }

    // Runs `writer` in a child `trials` times, killing it after a random delay spread
    // over the time one undisturbed run takes; `check` judges the files after each.
    // `reset` restores the old state before each trial.
    void KillTrials(int trials, const std::function<void()>& reset, const std::function<void()>& writer,
                    const std::function<std::string(bool finished)>& check) {
        auto fork_writer = [&]() {
            const pid_t pid = fork();
            if (pid == 0) {
                writer();
                _exit(0);
            }
            return pid;
        };
        // Runs to the end: how long the work takes, and that it ends in the new state. The
        // shortest of three, so that one run slowed by a busy machine does not spread the
        // kills past the end of the work.
        int status = 0;
        long span = 0;
        for (int run = 0; run < 3; ++run) {
            reset();
            const auto t0 = std::chrono::steady_clock::now();
            const pid_t first = fork_writer();
            ASSERT_EQ(waitpid(first, &status, 0), first);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            const long took =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                    .count();
            span = run == 0 ? took : std::min(span, took);
            ASSERT_EQ(check(true), "");
        }

        std::mt19937 random(12345);
        int killedEarly = 0;
        for (int t = 0; t < trials; ++t) {
            reset();
            const pid_t pid = fork_writer();
            const long delay = std::uniform_int_distribution<long>(0, std::max<long>(span, 1))(random);
            timespec ts{delay / 1000000, (delay % 1000000) * 1000};
            nanosleep(&ts, nullptr);
            kill(pid, SIGKILL);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!finished) ++killedEarly;
            const std::string problem = check(finished);
            ASSERT_EQ(problem, "") << "trial " << t << ", killed after " << delay << " us";
        }
        // Enough trials must really interrupt the writer, or the test proves nothing (how
        // many depends on how busy the machine is).
        EXPECT_GT(killedEarly, trials / 10);
    }
};

TEST_F(CrashSafeTest, IniWriteBack) {
    // A settings file of some size, and a write-back that grows one value a lot.
    const std::string path = Path("crash.ini");
    std::string old = "[Calibration]\n";
    for (int i = 0; i < 400; ++i) old += "Key" + std::to_string(i) + "=" + std::to_string(i * 7) + "\n";
    const std::string value(60000, 'x');
    std::string fresh;
    KillTrials(
        200, [&] { Put(path, old); },
        [&] { platform::IniWriteString(path.c_str(), "Calibration", "Key200", value); },
        [&](bool finished) -> std::string {
            const std::string now = Slurp(path);
            if (finished && fresh.empty()) fresh = now;
            if (now == old || now == fresh) return {};
            return "a mix of old and new (" + std::to_string(now.size()) + " bytes)";
        });
}

TEST_F(CrashSafeTest, RegistryWrites) {
    // Each write is one SQLite transaction in the rollback-journal mode: a writer killed
    // in the middle leaves a hot journal that the next connection rolls back. The value
    // reads back as before or as written, and the other values stay.
    const std::string path = Path("crash-registry.db");
    const std::string key = "Software\\Korvane\\Pictaro\\M470\\Calibration";
    const std::string big(200000, 'v');
    KillTrials(
        200,
        [&] {
            std::filesystem::remove(path);
            std::filesystem::remove(path + "-journal");
            platform::Registry r(path);
            ASSERT_TRUE(r.SetString(key, "Text", "old"));
            ASSERT_TRUE(r.SetDword(key, "Keep", 42));
        },
        [&] { platform::Registry(path).SetString(key, "Text", big); },
        [&](bool finished) -> std::string {
            platform::Registry r(path);
            const auto text = r.QueryValue(key, "Text");
            const auto keep = r.QueryValue(key, "Keep");
            if (!keep || keep->dword != 42) return "the other value was lost";
            if (!text) return "the value was lost";
            if (text->text == big) return {};
            if (text->text == "old" && !finished) return {};
            return "value neither old nor new (" + std::to_string(text->text.size()) + " bytes)";
        });
}

TEST_F(CrashSafeTest, ScanToFile) {
    // A scan to a file that already holds an older scan: killed at any point, the file
    // under the name is the older scan or the whole new one.
    const std::string path = Path("scan.bmp");
    const std::string older = "BM older scan, kept whole until the new one is complete";
    short status = 0;
    std::string fresh;
    KillTrials(
        200,
        [&] {
            Put(path, older);
            Fresh();
        },
        [&] {
            if (!SS_ConnectScannerAuto()) _exit(3);
            ScanStruct s{};
            SS_GetDefaultScanStruct(&status, &s);
            s.sh.nScanMode = 1;
            s.sh.nResolution = 75;
            s.sh.fLeft = 1.0f, s.sh.fTop = 1.0f, s.sh.fRight = 2.0f, s.sh.fBottom = 2.0f;
            if (!SS_Scan2File(path.c_str(), &s, 4096)) _exit(4);
        },
        [&](bool finished) -> std::string {
            const std::string now = Slurp(path);
            if (finished && fresh.empty()) fresh = now;
            if (now == older || now == fresh) return {};
            return "neither the older scan nor the new one (" + std::to_string(now.size()) + " bytes)";
        });
}

TEST_F(CrashSafeTest, BlackReference) {
    // The black calibration replaces the reference an earlier one left. The process
    // connects once, which measures the black strip; each writer is a child of that
    // moment and writes the reference it holds, as the calibration ends.
    ShipSoftwareBlackCalibration();
    Fresh();
    ASSERT_TRUE(SS_ConnectScannerAuto());
    const std::string path = service::ServiceFilePath("Bw.bmp");
    ASSERT_FALSE(path.empty());
    const std::string older = "BM an older black reference, kept whole until the new one is complete";
    std::string fresh;
    KillTrials(
        200,
        [&] {
            RestoreSettings();
            Put(path, older);
        },
        [&] {
            // Written over and over, so that a random kill mostly lands inside a write.
            for (int i = 0; i < 20; ++i)
                if (!service::WriteBlackReference(path)) _exit(3);
        },
        OldOrNew(path, older, fresh));
    EXPECT_NE(fresh, older);
    hwapi::DeviceManager().Disconnect();
}

TEST_F(CrashSafeTest, ToolOutput) {
    // lumiscan -o over an older scan: killed at any point, the name holds the older
    // scan or the whole new one, never the start of a new one.
    const std::string tool = LUMIKIT_BINARY_DIR "/tools/lumiscan/lumiscan";
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool;
    const std::string path = Path("out.png");
    const std::string older = "an older scan, kept whole until the new one is complete";
    std::string fresh;
    KillTrials(
        200,
        [&] {
            RestoreSettings();
            Put(path, older);
        },
        [&] {
            execl(tool.c_str(), "lumiscan", "--virtual", "--mode", "Gray", "--resolution", "75", "-l", "20",
                  "-t", "20", "-x", "30", "-y", "30", "-o", path.c_str(), static_cast<char*>(nullptr));
            _exit(5);
        },
        OldOrNew(path, older, fresh));
    EXPECT_EQ(fresh.compare(0, 4, "\x89PNG"), 0);
}

TEST_F(CrashSafeTest, ToolOutputOnAFullDiskOrAFolderThatTakesNoFile) {
    // Through the system-call seam, which holds also for root: the scan fails with the
    // output's exit code and the older file is all the folder holds.
    const std::string tool = LUMIKIT_BINARY_DIR "/tools/lumiscan/lumiscan";
    const std::string dir = Path("out");
    std::filesystem::create_directory(dir);
    const std::string path = dir + "/scan.png";
    for (const char* rule : {"write@%s/:1+:ENOSPC", "open@%s/:1+:EACCES", "rename@%s/:1+:EACCES"}) {
        SCOPED_TRACE(rule);
        RestoreSettings();
        Put(path, "older");
        char rules[512];
        std::snprintf(rules, sizeof rules, rule, dir.c_str());
        const std::string command = "LUMIKIT_FAULT_SYSCALL='" + std::string(rules) + "' '" + tool +
                                    "' --virtual --mode Gray --resolution 75 -l 20 -t 20 -x 30 -y 30 -o '" +
                                    path + "' >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 10);
        EXPECT_EQ(Slurp(path), "older");
        EXPECT_EQ(
            std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()),
            1);
    }
}

}  // namespace
}  // namespace lumikit::testing
