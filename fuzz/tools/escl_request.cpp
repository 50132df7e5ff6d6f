// A network client's request to the daemon, as the bytes it sends: request line, path and
// query, headers and body (ScanSettings XML among them) go through every route and limit
// of the daemon, on a scanner stand-in. Every answer must be a well-formed HTTP answer; a
// Location must point at a job of this daemon and nothing else; a client outside the
// allowed networks must never get a success.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "server.h"

namespace {

using namespace lumiscand;

// Describes a flatbed like the daemon's own backend does and "scans" a few bytes at once.
class StandIn : public ScanBackend {
public:
    ScanError ReadScannerInfo(ScannerInfo& info) override {
        info.makeAndModel = "Stand-in";
        info.resolutions = {75, 150, 300, 600};
        info.maxWidth = 2550;
        info.maxHeight = 3510;
        return {};
    }
    ScanError Scan(const ScanRequest& request, const ScannerInfo&, int fd, ScanObserver& observer) override {
        observer.Started(
            {request.width * request.xResolution / 300, request.height * request.yResolution / 300, 0});
        observer.Progress(1);
        return write(fd, "doc", 3) == 3 ? "" : "write failed";
    }
};

Server& Daemon() {
    static StandIn backend;
    static std::unique_ptr<Server> server = [] {
        std::string error;
        ServerOptions options;
        options.wwwDir = "/nonexistent";
        // Jobs end at once when nobody fetches them, so the next input finds the scanner free.
        options.limits.abandonAfter = std::chrono::milliseconds(1);
        options.limits.documentWait = std::chrono::milliseconds(0);
        auto allow = AllowList::Parse("192.168.1.0/24", error);
        if (!allow) std::abort();
        return std::make_unique<Server>(backend, ScannerInfo{}, *allow, options);
    }();
    return *server;
}

int Status(const std::string& answer) {
    static const std::regex statusLine(R"(^HTTP/1\.[01] ([1-5][0-9][0-9]) [^\r\n]*\r\n)");
    std::smatch m;
    if (!std::regex_search(answer, m, statusLine)) std::abort();
    return std::stoi(m[1]);
}

void CheckLocation(const std::string& answer) {
    const size_t at = answer.find("\r\nLocation: ");
    if (at == std::string::npos) return;
    const size_t from = at + 12, to = answer.find("\r\n", from);
    static const std::regex job(
        R"(^(http://([A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]+)?)?/eSCL/ScanJobs/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)");
    if (!std::regex_match(answer.substr(from, to - from), job)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 128 * 1024) return 0;
    const std::string request(reinterpret_cast<const char*>(data), size);
    Server& daemon = Daemon();
    const std::string inside = daemon.AnswerRequest(request, "192.168.1.20");
    if (!inside.empty()) {
        Status(inside);
        CheckLocation(inside);
    }
    const std::string outside = daemon.AnswerRequest(request, "203.0.113.9");
    if (!outside.empty() && Status(outside) < 300) std::abort();
    return 0;
}
