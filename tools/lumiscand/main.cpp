// lumiscand: shares the scanner on the network over eSCL, the driverless scan protocol
// every current operating system speaks, announces it with DNS-SD, and serves a
// scanning page for the browser.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "allow_list.h"
#include "mdns.h"
#include "options.h"
#include "server.h"
#include "service_backend.h"

namespace {

// The scanner's UUID must stay the same across restarts (clients remember scanners by
// it) and differ between computers: it is made from the machine's id.
std::string StableUuid() {
    std::string seed = "lumiscand";
    std::ifstream in("/etc/machine-id");
    std::string id;
    if (in >> id) seed += id;
    // Two FNV-1a hashes with different offsets give the 128 bits.
    auto fnv = [&](uint64_t h) {
        for (unsigned char c : seed) h = (h ^ c) * 1099511628211ULL;
        return h;
    };
    const uint64_t a = fnv(14695981039346656037ULL), b = fnv(0x6c62272e07bb0142ULL);
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-5%03x-%04x-%012llx", unsigned(a >> 32),
                  unsigned(a >> 16) & 0xFFFF, unsigned(a) & 0xFFF, unsigned((b >> 48) & 0x3FFF) | 0x8000,
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return text;
}

std::string DefaultWww() {
    if (const char* data = std::getenv("LUMIKIT_DATA_DIR"); data && *data) {
        const std::string dir = std::string(data) + "/www";
        if (std::ifstream(dir + "/index.html")) return dir;
    }
    return LUMISCAND_WWW_DIR;
}

bool IsLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lumiscand;
    DaemonOptions options;
    std::string error;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        if (error.empty()) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "lumiscand: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    auto allow = AllowList::Parse(options.allow, error);
    if (!allow) {
        std::fprintf(stderr, "lumiscand: --allow: %s\n", error.c_str());
        return 2;
    }
    if (options.virtualScanner) setenv("LUMIKIT_DEVICE", "virtual", 1);
    if (!IsLoopback(options.listen) && options.allow.empty())
        std::fprintf(stderr,
                     "lumiscand: listening on %s, but only loopback clients are allowed until "
                     "--allow names their networks\n",
                     options.listen.c_str());

    // SIGINT and SIGTERM are taken by one thread that stops the server; a client that
    // hangs up mid-answer must not kill the daemon.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    ServiceBackend backend;
    ScannerInfo identity;
    identity.uuid = options.uuid.empty() ? StableUuid() : options.uuid;
    identity.makeAndModel = options.name;
    ServerOptions serverOptions;
    serverOptions.listen = options.listen;
    serverOptions.port = options.port;
    serverOptions.wwwDir = options.www.empty() ? DefaultWww() : options.www;
    serverOptions.limits.abandonAfter = std::chrono::seconds(options.jobTimeout);
    Server server(backend, identity, *allow, serverOptions);

    if (!server.RefreshScanner(error))
        std::fprintf(stderr, "lumiscand: %s Serving anyway; jobs wait for the scanner.\n", error.c_str());
    const int port = server.Bind();
    if (port <= 0) {
        std::fprintf(stderr, "lumiscand: cannot listen on %s port %d\n", options.listen.c_str(),
                     options.port);
        return 1;
    }
    const bool v6 = options.listen.find(':') != std::string::npos;
    std::printf("lumiscand: serving http://%s%s%s:%d/\n", v6 ? "[" : "", options.listen.c_str(),
                v6 ? "]" : "", port);
    std::fflush(stdout);

    std::unique_ptr<Advertiser> advertiser;
    if (options.mdns) {
        ScannerInfo info = server.Scanner();
        if (info.makeAndModel.empty()) info = identity;
        Advertisement ad;
        ad.name = info.makeAndModel.empty() ? "lumikit scanner" : info.makeAndModel;
        ad.port = port;
        ad.loopbackOnly = IsLoopback(options.listen);
        ad.note = options.note;
        advertiser = Advertiser::Start(ad, info);
    }

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.Stop();
    });
    server.Run();
    // Run also returns when the listening socket fails; wake the stopper then.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    advertiser.reset();
    return 0;
}
