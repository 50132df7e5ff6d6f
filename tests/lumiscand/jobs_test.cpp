// The daemon's HTTP answers and job life cycle, on a scanner stand-in whose scans the
// test holds and releases, so a running job can be met at every stage.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <unistd.h>

#include "server.h"

namespace lumiscand {
namespace {

// A scan blocks in Scan until the test calls Release or the server asks it to stop through the
// observer. The counters are atomic because the test polls them while a scan may run on another
// thread.
class HeldBackend : public ScanBackend {
public:
    ScanError ReadScannerInfo(ScannerInfo& info) override {
        info.makeAndModel = "Stand-in";
        info.resolutions = {75, 150, 300};
        info.maxWidth = 2550;
        info.maxHeight = 3510;
        return {};
    }
    ScanError Scan(const ScanRequest& request, const ScannerInfo&, int fd, ScanObserver& observer) override {
        // Regions are in 1/300 inch, so pixels are units times resolution over 300: 3510 at 150
        // dpi gives 1755.
        const int height = request.height * request.yResolution / 300;
        observer.Started({request.width * request.xResolution / 300, height, 0});
        ++started;
        for (;;) {
            {
                // The lock covers only the look at the flag. Held through Progress or the sleep,
                // it would keep Release waiting.
                std::unique_lock lock(m_mutex);
                if (m_released) break;
            }
            // A false return is the request to stop. It is polled about every 2 ms, and stopped is
            // counted before Scan returns, so whoever waits for the scan to end finds the count up
            // to date.
            if (!observer.Progress(0)) {
                ++stopped;
                return "The scan was stopped.";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // failure has no lock of its own: set it before Release, whose mutex orders the write
        // before this read, and change it again only when no scan is running.
        if (!failure.empty()) return failure;
        // The height goes into the text so that a test can tell from the document which resolution
        // reached the backend. An empty return means success.
        const std::string doc = "document " + std::to_string(height);
        return write(fd, doc.data(), doc.size()) == ssize_t(doc.size()) ? "" : "write failed";
    }
    // The flag stays set, so later scans run straight through until Release(false).
    void Release(bool on = true) {
        std::lock_guard lock(m_mutex);
        m_released = on;
    }
    std::atomic<int> started{0}, stopped{0};
    std::string failure;

private:
    std::mutex m_mutex;
    bool m_released = false;
};

class Daemon : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port. Bind has to come before Run, because it returns
    // the number the client connects to.
    void Start(JobLimits limits) {
        std::string error;
        ServerOptions options;
        options.port = 0;
        options.wwwDir = LUMIKIT_SOURCE_DIR "/data/www";
        options.limits = limits;
        server = std::make_unique<Server>(backend, ScannerInfo{}, *AllowList::Parse("", error), options);
        const int port = server->Bind(error);
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server->Run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(30, 0);
    }
    // The order matters: a held scan is released first so that it can end, Stop makes Run return,
    // and the thread is joined because destroying a joinable std::thread ends the program.
    void TearDown() override {
        backend.Release();
        if (server) server->Stop();
        if (thread.joinable()) thread.join();
    }
    // Posts scan settings and returns the job's path, cut from the Location header from
    // "/eSCL/ScanJobs/" on, or an empty string if there is none. It uses EXPECT because gtest's
    // fatal ASSERT works only in functions returning void.
    std::string Post(const std::string& inner = "", int expect = 201) {
        const std::string body =
            "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
            "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">" +
            inner + "</scan:ScanSettings>";
        auto res = client->Post("/eSCL/ScanJobs", body, "text/xml");
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, expect) << res->body;
        const std::string location = res->get_header_value("Location");
        const auto at = location.find("/eSCL/ScanJobs/");
        return at == std::string::npos ? std::string() : location.substr(at);
    }
    // Gives -1 when no answer came, which no HTTP status can equal.
    int Status(const std::string& path) {
        auto res = client->Get(path.c_str());
        return res ? res->status : -1;
    }
    // Reads the first job state in the status document; 14 is the length of the opening tag. Empty
    // when no job is listed.
    std::string JobState() {
        auto res = client->Get("/eSCL/ScannerStatus");
        if (!res) return {};
        const auto a = res->body.find("<pwg:JobState>");
        return a == std::string::npos ? "" : res->body.substr(a + 14, res->body.find('<', a + 14) - a - 14);
    }

    HeldBackend backend;
    std::unique_ptr<Server> server;
    std::thread thread;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(Daemon, JobRunsToOneDocumentThenNoMore) {
    Start({});
    // No region is sent, so the whole glass is scanned: 2550 x 3510 at 150 dpi gives 1275 x 1755,
    // the numbers expected below.
    const std::string job =
        Post("<scan:XResolution>150</scan:XResolution><scan:YResolution>150</scan:YResolution>");
    ASSERT_FALSE(job.empty());
    EXPECT_NE(client->Get("/eSCL/ScannerStatus")->body.find("<pwg:State>Processing</pwg:State>"),
              std::string::npos);
    backend.Release();
    auto doc = client->Get((job + "/NextDocument").c_str());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->status, 200);
    EXPECT_EQ(doc->body, "document 1755");
    EXPECT_EQ(doc->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(Status(job + "/NextDocument"), 404);
    auto info = client->Get((job + "/ScanImageInfo").c_str());
    ASSERT_TRUE(info);
    EXPECT_NE(info->body.find("<scan:ActualWidth>1275</scan:ActualWidth>"), std::string::npos);
    // The job is complete once the server has seen the last byte go out.
    std::string state = JobState();
    // Polls for about a second, since the client can have the whole body before the server marks
    // the job completed.
    for (int i = 0; i < 500 && state != "Completed"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state = JobState();
    }
    EXPECT_EQ(state, "Completed");
    EXPECT_NE(client->Get("/eSCL/ScannerStatus")->body.find("<pwg:State>Idle</pwg:State>"),
              std::string::npos);
}

TEST_F(Daemon, SecondJobIsBusyAndCancelFreesTheScanner) {
    Start({});
    const std::string first = Post();
    ASSERT_FALSE(first.empty());
    Post("", 503);
    // The job is accepted before its scan need have begun. Deleting it too early could end it
    // without Scan ever running, and stopped would stay 0.
    for (int i = 0; i < 1000 && backend.started == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(backend.started.load(), 1);
    auto del = client->Delete(first.c_str());
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
    EXPECT_EQ(backend.stopped.load(), 1);  // the scan itself was stopped before the answer
    EXPECT_EQ(JobState(), "Canceled");
    EXPECT_EQ(Status(first + "/NextDocument"), 404);
    EXPECT_EQ(client->Delete(first.c_str())->status, 404);
    EXPECT_EQ(client->Delete("/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000")->status, 404);

    const std::string second = Post();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    backend.Release();
    EXPECT_EQ(Status(second + "/NextDocument"), 200);
}

TEST_F(Daemon, PageStillBeingScannedAnswers503) {
    JobLimits limits;
    // With the scan held, NextDocument gives up after 50 ms and answers 503. The job survives
    // that, so the same request succeeds after the release.
    limits.documentWait = std::chrono::milliseconds(50);
    Start(limits);
    const std::string job = Post();
    auto res = client->Get((job + "/NextDocument").c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_FALSE(res->get_header_value("Retry-After").empty());
    backend.Release();
    EXPECT_EQ(Status(job + "/NextDocument"), 200);
}

TEST_F(Daemon, AbandonedJobIsEndedAndFreesTheScanner) {
    JobLimits limits;
    limits.abandonAfter = std::chrono::milliseconds(150);
    Start(limits);
    // The scan may finish at once, so what runs out here is the 150 ms for fetching the page, not
    // the scan. The poll below allows about four seconds.
    backend.Release();
    const std::string job = Post();
    // Nobody fetches the page: after the time-out the job is over and a new one starts.
    std::string state;
    for (int i = 0; i < 200 && state != "Aborted"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = JobState();
    }
    EXPECT_EQ(state, "Aborted");
    EXPECT_EQ(Status(job + "/NextDocument"), 404);
    EXPECT_FALSE(Post().empty());
}

TEST_F(Daemon, FailedScanIsReportedInWordsOnceAndTheDaemonGoesOn) {
    Start({});
    backend.failure = "The carriage did not reach home.";
    backend.Release();
    const std::string job = Post();
    auto res = client->Get((job + "/NextDocument").c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_NE(res->body.find("carriage did not reach home"), std::string::npos);
    // The failure is told once; after that the job has nothing more to give.
    EXPECT_EQ(Status(job + "/NextDocument"), 404);
    backend.failure.clear();
    EXPECT_EQ(Status(Post() + "/NextDocument"), 200);
}

// Each refusal needs its own status and a body that is not empty, and a normal job must still work
// afterwards. The wide region asks for 100000 units on a glass of 2550. The large body is 204800
// spaces, which is no valid XML either, yet 413 is expected, so its size has to be judged first.
TEST_F(Daemon, BadRequestsAreRefusedAndServingGoesOn) {
    Start({});
    backend.Release();
    struct Case {
        const char* what;
        std::string body;
        int status;
    } cases[] = {
        {"malformed XML", "<scan:ScanSettings><oops", 400},
        {"absurd region",
         "<scan:ScanSettings xmlns:scan=\"s\" xmlns:pwg=\"p\"><pwg:ScanRegions><pwg:ScanRegion><pwg:Width>"
         "100000</pwg:Width></pwg:ScanRegion></pwg:ScanRegions></scan:ScanSettings>",
         400},
        {"oversized body", std::string(200 * 1024, ' '), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = client->Post("/eSCL/ScanJobs", c.body, "text/xml");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_FALSE(res->body.empty());
    }
    // Covers an unknown job id, paths that climb out of the web folder, plain and with %2e for the
    // dot, and the folder's own name, since its files are served from the root.
    for (const char* path :
         {"/eSCL/ScanJobs/not-a-job/NextDocument", "/../../etc/passwd", "/www/app.js", "/%2e%2e/etc/passwd"})
        EXPECT_EQ(Status(path), 404) << path;
    EXPECT_EQ(Status("/app.js"), 200);
    EXPECT_EQ(Status(Post() + "/NextDocument"), 200);
}

}  // namespace
}  // namespace lumiscand
