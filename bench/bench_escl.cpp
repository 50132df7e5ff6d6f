// CPU cost of one page scanned over eSCL on loopback against the same page scanned by
// the command-line tool, in one run. Both scan the virtual scanner; each benchmark's
// time is the processor time the scan cost (the daemon's plus the client's, or the tool
// process's), so the two lines compare directly.
//
//   build/bench/bench_escl --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Measures the processor cost of one page scanned two ways, through a daemon over loopback HTTP
// and through a command-line process. The scratch directory comes first, because its constructor
// sets the environment variables that both spawned programs inherit through environ. The eSCL
// benchmark samples the daemon's and its own thread's processor time around each job, while the
// tool benchmark takes the usage the kernel reports when the child is reaped. Both hand their
// figure over as manual time and record the PNG size, so the outputs can be compared too.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The page: US letter, colour, 150 dpi, PNG.
constexpr double kPageWidthIn = 8.5, kPageHeightIn = 11.0;
constexpr int kDpi = 150;

// A private copy of the shipped settings (a scan writes calibration results back) and
// an empty registry.
struct Scratch {
    fs::path dir;
    Scratch() {
        // The process id in the name keeps concurrent runs apart.
        dir = fs::temp_directory_path() / ("bench-escl-" + std::to_string(getpid()));
        fs::create_directories(dir);
        fs::copy(LUMIKIT_SOURCE_DIR "/data", dir / "data", fs::copy_options::recursive);
        // The 1 overwrites a value already set in the caller's shell, so the children see the
        // private copy.
        setenv("LUMIKIT_DATA_DIR", (dir / "data").c_str(), 1);
        setenv("LUMIKIT_REGISTRY", (dir / "none.db").c_str(), 1);
        setenv("LUMIKIT_DEVICE", "virtual", 1);
    }
    ~Scratch() { fs::remove_all(dir); }
};

// Built on the first call and removed at program exit, so both benchmarks share one directory
// whichever runs first.
Scratch& TheScratch() {
    static Scratch scratch;
    return scratch;
}

double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The second field is the command name in parentheses and may itself hold spaces or
    // parentheses, so parsing starts after the last one, at field 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Fields 14 and 15 count clock ticks: at 100 ticks a second, 113 ticks make 1.13 s, and
    // nothing finer than 10 ms shows.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Counts the calling thread only, which is the one that makes the client's requests.
double ThreadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

class Daemon {
public:
    // Starts the daemon with its standard output on a pipe and waits for its first line to learn
    // the port; on failure the port stays 0, which the caller checks.
    Daemon() {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {LUMISCAND_BINARY, "--virtual", "--no-mdns", "--port", "0", nullptr};
        if (posix_spawn(&m_pid, LUMISCAND_BINARY, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or fgets would never see end of file if the daemon
        // exited without printing.
        close(out[1]);
        char line[256] = {};
        FILE* f = fdopen(out[0], "r");
        if (f && std::fgets(line, sizeof line, f)) {
            std::cmatch m;
            // Takes the digits between a colon and a slash, so ":8080/" gives 8080.
            if (std::regex_search(line, m, std::regex(R"(:(\d+)/)"))) m_port = std::stoi(m[1]);
        }
        if (f) std::fclose(f);
    }
    ~Daemon() {
        // The guard matters: kill with -1 would signal every process this user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

std::string PageSettings() {
    // The region is in 300ths of an inch whatever the scan resolution: 2550 by 3300 for this page.
    const int w = int(kPageWidthIn * 300), h = int(kPageHeightIn * 300);
    return "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
           "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:ScanRegions><pwg:ScanRegion>"
           "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>" +
           std::to_string(w) + "</pwg:Width><pwg:Height>" + std::to_string(h) +
           "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>"
           "<scan:ColorMode>RGB24</scan:ColorMode><scan:XResolution>" +
           std::to_string(kDpi) + "</scan:XResolution><scan:YResolution>" + std::to_string(kDpi) +
           "</scan:YResolution><pwg:DocumentFormat>image/png</pwg:DocumentFormat></scan:ScanSettings>";
}

void BM_PageOverEscl(benchmark::State& state) {
    TheScratch();
    Daemon daemon;
    if (daemon.Port() <= 0) return state.SkipWithError("lumiscand did not start");
    httplib::Client client("127.0.0.1", daemon.Port());
    client.set_read_timeout(600, 0);
    const std::string body = PageSettings();
    long bytes = 0;
    for (auto _ : state) {
        // Sampled after the daemon is up, so its start-up is not counted, whereas the tool's
        // figure includes its own.
        const double before = ProcessCpuSeconds(daemon.Pid()) + ThreadCpuSeconds();
        auto post = client.Post("/eSCL/ScanJobs", body, "text/xml");
        if (!post || post->status != 201) return state.SkipWithError("the job was refused");
        const std::string location = post->get_header_value("Location");
        // Keeps only the path, so an absolute Location works as well as a relative one.
        const std::string path = location.substr(location.find("/eSCL/"));
        auto doc = client.Get((path + "/NextDocument").c_str());
        if (!doc || doc->status != 200) return state.SkipWithError("no document");
        bytes = long(doc->body.size());
        state.SetIterationTime(ProcessCpuSeconds(daemon.Pid()) + ThreadCpuSeconds() - before);
    }
    state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_PageOverEscl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PageByTool(benchmark::State& state) {
    const fs::path out = TheScratch().dir / "page.png";
    // Inches to millimetres: 215.9 by 279.4.
    const std::string width = std::to_string(kPageWidthIn * 25.4),
                      height = std::to_string(kPageHeightIn * 25.4);
    const std::string dpi = std::to_string(kDpi);
    const char* argv[] = {LUMISCAN_BINARY,
                          "--virtual",
                          "--mode",
                          "Color",
                          "--resolution",
                          dpi.c_str(),
                          "-l",
                          "0",
                          "-t",
                          "0",
                          "-x",
                          width.c_str(),
                          "-y",
                          height.c_str(),
                          "--format",
                          "png",
                          "-o",
                          out.c_str(),
                          nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawn(&pid, LUMISCAN_BINARY, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return state.SkipWithError("lumiscan did not start");
        int status = 0;
        rusage u{};
        // Reaps this child and returns its usage alone, so iterations do not add up.
        wait4(pid, &status, 0, &u);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("lumiscan failed");
        state.SetIterationTime(double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6);
    }
    state.counters["png_bytes"] = double(fs::file_size(out));
}
BENCHMARK(BM_PageByTool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
