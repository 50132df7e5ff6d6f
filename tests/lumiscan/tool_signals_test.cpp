// How a scan ends when it is stopped: a signal at the batch prompt keeps the finished
// pages of a book and leaves no temporary file; a file size limit is a write error with
// its cause; the temporary files of killed runs are removed by the next run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qpdf/JSON.hh>  // first: clang wants the type complete
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Exists;
using test::ReadFile;
using test::Result;

int PdfPages(const std::string& path) {
    QPDF pdf;
    pdf.processFile(path.c_str());
    return static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
}

class ToolSignals : public test::ToolRun {
protected:
    // Starts the tool with a pipe on its standard input and its standard error in a file;
    // with `output`, its standard output is a pipe too, whose read end `output` receives.
    pid_t Start(const std::string& args, int* input, int* output = nullptr) {
        int fds[2], out[2] = {-1, -1};
        if (pipe(fds) != 0 || (output && pipe(out) != 0)) return -1;
        // Env() is "cd DIR && env ...": the tool replaces the shell, so that `pid` is the tool's.
        const std::string command = Env() + LUMISCAN_TOOL " " + args + " 2>'" + Path("stderr") + "'";
        const std::string shell = "cd '" + dir.path + "' && exec " + command.substr(command.find("env "));
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            if (output) {
                dup2(out[1], 1);
                close(out[0]);
                close(out[1]);
            }
            execl("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        *input = fds[1];
        if (output) {
            close(out[1]);
            *output = out[0];
        }
        return pid;
    }

    // Waits (a minute at most) until the tool's standard error holds `text`.
    bool WaitFor(const std::string& text) {
        for (int i = 0; i < 6000; ++i) {
            if (ReadFile(Path("stderr")).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int Wait(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int Temporaries() const {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            n += e.path().filename().string().find(".tmp-") != std::string::npos;
        return n;
    }
};

TEST_F(ToolSignals, SignalAtThePromptKeepsTheFinishedPagesOfABook) {
    struct Case {
        int signal;
        const char* name;
    };
    for (const Case c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Path("book.partial.pdf"));
        std::filesystem::remove(Path("stderr"));
        int input = -1;
        const pid_t pid = Start("--resolution 50 -x 30 -y 30 --batch --batch-prompt -o book.pdf", &input);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(write(input, "\n", 1), 1);  // page 1
        ASSERT_TRUE(WaitFor("Place document no. 2")) << ReadFile(Path("stderr"));
        kill(pid, c.signal);
        EXPECT_EQ(Wait(pid), 128 + c.signal);
        close(input);
        const std::string err = ReadFile(Path("stderr"));
        EXPECT_NE(err.find(std::string("interrupted by ") + c.name), std::string::npos) << err;
        EXPECT_NE(err.find("kept in book.partial.pdf"), std::string::npos) << err;
        EXPECT_TRUE(Exists(Path("book.partial.pdf")));
        EXPECT_FALSE(Exists(Path("book.pdf")));
        EXPECT_EQ(PdfPages(Path("book.partial.pdf")), 1);
        EXPECT_EQ(Temporaries(), 0);
    }
}

TEST_F(ToolSignals, SignalInTheMiddleOfAPageStopsAtTheNextBlock) {
    // Standard output is a pipe this test reads only once the image has begun: the tool
    // is then in the middle of the page, held by the full pipe.
    int input = -1, output = -1;
    const pid_t pid = Start("--resolution 300", &input, &output);
    ASSERT_GT(pid, 0);
    char first = 0;
    ASSERT_EQ(read(output, &first, 1), 1);
    kill(pid, SIGTERM);
    char buf[65536];
    while (read(output, buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(Wait(pid), 128 + SIGTERM);
    close(input);
    close(output);
    const std::string err = ReadFile(Path("stderr"));
    EXPECT_NE(err.find("interrupted by SIGTERM after "), std::string::npos) << err;
    EXPECT_NE(err.find(" lines"), std::string::npos) << err;
    EXPECT_EQ(Temporaries(), 0);
}

TEST_F(ToolSignals, FileSizeLimitIsAWriteErrorThatSaysSo) {
    // 64 KB of file: far less than a page.
    const Result r =
        test::RunCommand("ulimit -f 64; " + Env() + LUMISCAN_TOOL " --resolution 300 -o big.pnm");
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("ulimit -f"), std::string::npos) << r.err;
    EXPECT_EQ(Temporaries(), 0);
}

TEST_F(ToolSignals, NextRunRemovesTheTemporariesOfKilledRuns) {
    // A process that ran and is gone.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    Wait(gone);
    const std::string id = std::to_string(gone);
    std::filesystem::create_directories(Path("state"));
    const std::string stale[] = {Path("scan.png.tmp-" + id + "-0"), Path("other.pdf.tmp-" + id + "-3"),
                                 Path("state/PictaroM470C.ini.tmp-" + id + "-1")};
    // Files of a running process (this one) and names of another form stay.
    const std::string kept[] = {Path("live.png.tmp-" + std::to_string(getpid()) + "-0"),
                                Path("notes.tmp-x-1"), Path("scan.png.tmp")};
    for (const auto* list : {&stale, &kept})
        for (const std::string& path : *list) std::fclose(std::fopen(path.c_str(), "w"));
    const Result r = Tool("--resolution 50 -x 10 -y 10 -o scan.png");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& path : stale) EXPECT_FALSE(Exists(path)) << path;
    for (const std::string& path : kept) EXPECT_TRUE(Exists(path)) << path;
}

}  // namespace
}  // namespace lumiscan
