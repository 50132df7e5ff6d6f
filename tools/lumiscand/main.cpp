// lumiscand: shares the scanners on the network over eSCL, the driverless scan protocol
// every current operating system speaks, each as a service of its own announced with
// DNS-SD, and serves a scanning page for the browser.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "allow_list.h"
#include "mdns.h"
#include "daemon_presets.h"
#include "encoders/ocr_layer.h"
#include "options.h"
#include "platform/state_dir.h"
#include "server.h"
#include "scanner_watch.h"
#include "service_backend.h"

namespace {

// The scanner's UUID must stay the same across restarts (clients remember scanners by
// it) and differ between computers: it is made from the machine's id.
std::string StableUuid() {
    std::string seed = "lumiscand";
    std::ifstream in("/etc/machine-id");
    std::string id;
    if (in >> id) seed += id;
    return lumiscand::NameUuid(seed);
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

bool AllLoopback(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses)
        if (!IsLoopback(a)) return false;
    return true;
}

// The names clients may call this machine by: its host name, and the same in `.local`
// (what mDNS resolves), besides those the configuration adds.
std::vector<std::string> HostNamesOf(const lumiscand::DaemonOptions& options) {
    std::vector<std::string> names = options.names;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && *host) {
        std::string name = host;
        names.push_back(name);
        const auto dot = name.find('.');
        names.push_back(name.substr(0, dot) + ".local");
    }
    return names;
}

// The presets the page offers; a preset that cannot be offered is said and left out.
std::vector<lumiscand::DaemonPreset> PresetsOf(const lumiscand::DaemonOptions& options) {
    bool mustExist = false;
    const std::string file = lumiscand::PresetsFile(options, mustExist);
    if (file.empty()) return {};
    const auto load = lumiscand::LoadDaemonPresets(file, options.outputFolders,
                                                   lumikit::platform::StateDirectory(), !mustExist);
    for (const auto& message : load.refused) std::fprintf(stderr, "lumiscand: %s\n", message.c_str());
    // A preset's OCR languages must be installed, as the daemon's own must.
    std::vector<lumiscand::DaemonPreset> offered;
    for (auto preset : load.presets) {
        std::string& languages = preset.request.ocrLanguages;
        if (!languages.empty()) languages = lumiscan::JoinOcrLanguages({languages});
        if (const std::string why = languages.empty() ? "" : lumiscan::CheckOcrLanguages(languages);
            !why.empty())
            std::fprintf(stderr, "lumiscand: %s: [%s]: ocr: %s; the preset is not offered\n", file.c_str(),
                         preset.name.c_str(), why.c_str());
        else
            offered.push_back(std::move(preset));
    }
    for (const auto& preset : offered)
        std::fprintf(stderr, "lumiscand: preset \"%s\" scans into %s\n", preset.name.c_str(),
                     preset.folder.c_str());
    return offered;
}

lumiscand::ServerOptions ServerOptionsOf(const lumiscand::DaemonOptions& options) {
    lumiscand::ServerOptions s;
    s.presets = PresetsOf(options);
    s.ocr = lumiscan::JoinOcrLanguages({options.ocr});
    s.listen = options.listen;
    s.port = options.port;
    s.wwwDir = options.www.empty() ? DefaultWww() : options.www;
    s.names = HostNamesOf(options);
    s.limits.abandonAfter = std::chrono::seconds(options.jobTimeout);
    s.http.headerTime = options.headerTimeout;
    s.http.bodyTime = options.bodyTimeout;
    s.http.sendTime = options.sendTimeout;
    s.http.connections = options.connections;
    s.http.connectionsPerClient = options.connectionsPerClient;
    return s;
}

std::string UrlOf(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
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
    // A language Tesseract lacks would fail every PDF: say so now, with its package.
    if (!options.ocr.empty()) {
        if (const std::string why = lumiscan::CheckOcrLanguages(lumiscan::JoinOcrLanguages({options.ocr}));
            !why.empty()) {
            std::fprintf(stderr, "lumiscand: --ocr: %s\n", why.c_str());
            return 2;
        }
    }
    if (options.virtualScanner) setenv("LUMIKIT_DEVICE", "virtual", 1);
    if (!AllLoopback(options.listen) && options.allow.empty())
        std::fprintf(stderr,
                     "lumiscand: listening beyond this computer, but only loopback clients are allowed "
                     "until --allow names their networks\n");

    // SIGINT and SIGTERM are taken by one thread that stops the server; a client that
    // hangs up mid-answer must not kill the daemon.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    InterfaceSource source;
    ScannerInfo identity;
    identity.uuid = options.uuid.empty() ? StableUuid() : options.uuid;
    identity.makeAndModel = options.name;
    Server server(source, identity, *allow, ServerOptionsOf(options));

    if (const auto problem = server.RefreshScanner())
        std::fprintf(stderr, "lumiscand: %s Serving anyway; jobs wait for the scanner.\n",
                     problem.message.c_str());
    const int port = server.Bind(error);
    if (port <= 0) {
        std::fprintf(stderr, "lumiscand: %s\n", error.c_str());
        return 1;
    }
    for (const auto& address : options.listen)
        std::printf("lumiscand: serving %s\n", UrlOf(address, port).c_str());
    for (const auto& service : server.Announcements())
        std::printf("lumiscand: scanner \"%s\" at /%s\n", service.name.c_str(), service.resource.c_str());
    std::fflush(stdout);

    std::unique_ptr<Advertiser> advertiser;
    if (options.mdns) {
        Advertisement ad;
        ad.port = port;
        ad.listen = options.listen;
        ad.note = options.note;
        ad.onHostName = [&server](const std::string& name) { server.AddHostName(name); };
        advertiser = Advertiser::Start(ad, server.Announcements());
    }
    // A scanner that comes or goes changes the services announced.
    server.OnServicesChanged([&] {
        if (advertiser) advertiser->Update(server.Announcements());
    });

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.Stop();
    });
    // A scanner plugged in, unplugged or plugged back is met without a restart.
    auto watch = std::make_unique<ScannerWatch>([&server] { server.Rescan(); }, std::chrono::seconds(1));
    server.Run();
    // Run also returns when the listening socket fails; wake the stopper then.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    watch.reset();  // no more changes to announce
    advertiser.reset();
    return 0;
}
