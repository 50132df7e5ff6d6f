// The daemon's HTTP side: the eSCL endpoints, the browser page and its small JSON
// endpoints, behind the checks every request passes (the client's network, the name it
// calls the daemon by, the origin of a page that wants to change something).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "allow_list.h"
#include "host_names.h"
#include "http_server.h"
#include "job_manager.h"
#include "mdns.h"
#include "preset_jobs.h"
#include "scan_backend.h"
#include "scanner_service.h"

namespace lumiscand {

struct ServerOptions {
    std::vector<std::string> listen = {"127.0.0.1"};
    int port = 8090;  // 0: any free port
    std::string wwwDir;
    std::vector<std::string> names;  // host names besides the listen addresses
    JobLimits limits;
    HttpLimits http;
    std::vector<DaemonPreset> presets;  // the page's preset buttons, folders already checked
    std::string ocr;                    // the languages every PDF's text is read in; empty: none
};

class Server : private HttpService {
public:
    // Serves every scanner the source lists, each under an eSCL root of its own: the
    // first at /eSCL (where clients look without being told), the others at
    // /eSCL/<short name>. `identity` holds the first one's uuid (the others' are made
    // from it) and the make and model the configuration names, if it does.
    Server(ScannerSource& source, ScannerInfo identity, AllowList allow, ServerOptions options);
    // One scanner, always there.
    Server(ScanBackend& backend, ScannerInfo identity, AllowList allow, ServerOptions options);
    ~Server() override;

    // Lists the scanners again: a new one gets a service, one gone loses its service (the
    // first service stays, Down, until a scanner is back). Tells the listener when the
    // services changed.
    void Rescan();
    // The services as they are announced on the network.
    std::vector<AnnouncedService> Announcements();
    // Heard on the thread that calls Rescan.
    void OnServicesChanged(std::function<void()> listener) { m_servicesChanged = std::move(listener); }

    // Reads the first scanner's description (again, if it failed before); what kept it
    // from that. The daemon serves either way and says so in its answers.
    ScanError RefreshScanner();
    // Binds the listening sockets; the port actually bound (useful with port 0), or -1
    // with `error` saying why.
    int Bind(std::string& error);
    // Serves until Stop().
    void Run();
    void Stop();
    ScannerInfo Scanner();
    // A name the daemon is known by on the network, accepted from then on.
    void AddHostName(const std::string& name) { m_names.Add(name); }
    // Answers one request given as the bytes a client sent, as if from `remoteAddr`, with
    // every route and check of the network side; returns the bytes of the answer. Lets
    // the request parsing be exercised without a socket.
    std::string AnswerRequest(const std::string& request, const std::string& remoteAddr);

    using Service = std::shared_ptr<ScannerService>;
    using Handler = HttpResponse (Server::*)(const HttpRequest&, const std::smatch&);
    using ScannerHandler = HttpResponse (Server::*)(ScannerService&, const HttpRequest&, const std::smatch&);
    struct Route {
        const char* method;
        std::regex path;
        Handler handler;
    };
    struct ScannerRoute {
        const char* method;
        std::regex path;  // below the scanner's eSCL root
        ScannerHandler handler;
    };

private:
    Server(std::unique_ptr<ScannerSource> own, ScannerSource* source, ScannerInfo identity, AllowList allow,
           ServerOptions options);
    bool AllowsPeer(const std::string& address) const override;
    std::optional<HttpResponse> Screen(const HttpRequest& head) override;
    HttpResponse Answer(const HttpRequest& request) override;
    std::optional<HttpResponse> AnswerScanner(const HttpRequest& request, const std::string& path,
                                              bool& known);

    HttpResponse Page(const HttpRequest&, const std::smatch&);
    HttpResponse Style(const HttpRequest&, const std::smatch&);
    HttpResponse Script(const HttpRequest&, const std::smatch&);
    HttpResponse JobProgress(const HttpRequest&, const std::smatch&);
    HttpResponse ScannerState(const HttpRequest&, const std::smatch&);
    HttpResponse ScannerList(const HttpRequest&, const std::smatch&);
    HttpResponse PresetList(const HttpRequest&, const std::smatch&);
    HttpResponse PresetScan(const HttpRequest&, const std::smatch&);
    HttpResponse PresetJob(const HttpRequest&, const std::smatch&);
    HttpResponse Capabilities(ScannerService&, const HttpRequest&, const std::smatch&);
    HttpResponse Status(ScannerService&, const HttpRequest&, const std::smatch&);
    HttpResponse PostJob(ScannerService&, const HttpRequest&, const std::smatch&);
    HttpResponse NextDocument(ScannerService&, const HttpRequest&, const std::smatch&);
    HttpResponse ImageInfo(ScannerService&, const HttpRequest&, const std::smatch&);
    HttpResponse DeleteJob(ScannerService&, const HttpRequest&, const std::smatch&);

    bool LoadPage();
    std::string BaseUrl(const HttpRequest& request) const;
    std::vector<Service> Services();
    Service Primary();
    Service BySlug(const std::string& slug);
    ServiceIdentity IdentityOf(const ScannerEntry& entry, bool primary) const;  // with m_servicesMutex held
    Service Make(const ScannerEntry& entry, bool primary);
    bool Bind(const ScannerEntry& entry, std::vector<Service>& retired);
    std::string FreeSlug(const std::string& device) const;  // with m_servicesMutex held

    std::unique_ptr<ScannerSource> m_ownSource;  // for the one-backend form
    ScannerSource& m_source;
    ScannerInfo m_identity;  // uuid and names fixed by the configuration
    AllowList m_allow;
    ServerOptions m_options;
    HostNames m_names;
    std::vector<Route> m_routes;
    std::vector<ScannerRoute> m_scannerRoutes;
    std::mutex m_rescanMutex;         // one rescan at a time
    std::mutex m_servicesMutex;       // guards the list; each service guards itself
    std::vector<Service> m_services;  // the first is the one at /eSCL
    std::function<void()> m_servicesChanged;
    std::string m_page, m_style, m_script;
    int m_port = -1;
    std::unique_ptr<PresetJobs> m_presets;
    std::unique_ptr<HttpServer> m_http;  // last: stopped before the services go
};

}  // namespace lumiscand
