// The daemon's HTTP side: the eSCL endpoints, the browser page and its small JSON
// endpoints, behind the checks every request passes (the client's network, the name it
// calls the daemon by, the origin of a page that wants to change something).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "allow_list.h"
#include "host_names.h"
#include "http_server.h"
#include "job_manager.h"
#include "scan_backend.h"

namespace lumiscand {

struct ServerOptions {
    std::vector<std::string> listen = {"127.0.0.1"};
    int port = 8090;  // 0: any free port
    std::string wwwDir;
    std::vector<std::string> names;  // host names besides the listen addresses
    JobLimits limits;
    HttpLimits http;
};

class Server : private HttpService {
public:
    Server(ScanBackend& backend, ScannerInfo identity, AllowList allow, ServerOptions options);
    ~Server() override;

    // Reads the scanner's description (again, if it failed before); what kept it from
    // that. The daemon serves either way and says so in its answers.
    ScanError RefreshScanner();
    // Binds the listening sockets; the port actually bound (useful with port 0), or -1
    // with `error` saying why.
    int Bind(std::string& error);
    // Serves until Stop().
    void Run();
    void Stop();
    ScannerInfo Scanner();
    // A scanner has appeared (read its description anew when next needed) or is gone
    // (the status says Down until one is back).
    void ScannerChanged(bool present);
    // A name the daemon is known by on the network, accepted from then on.
    void AddHostName(const std::string& name) { m_names.Add(name); }
    // Answers one request given as the bytes a client sent, as if from `remoteAddr`, with
    // every route and check of the network side; returns the bytes of the answer. Lets
    // the request parsing be exercised without a socket.
    std::string AnswerRequest(const std::string& request, const std::string& remoteAddr);

    using Handler = HttpResponse (Server::*)(const HttpRequest&, const std::smatch&);
    struct Route {
        const char* method;
        std::regex path;
        Handler handler;
    };

private:
    bool AllowsPeer(const std::string& address) const override;
    std::optional<HttpResponse> Screen(const HttpRequest& head) override;
    HttpResponse Answer(const HttpRequest& request) override;

    HttpResponse Page(const HttpRequest&, const std::smatch&);
    HttpResponse Style(const HttpRequest&, const std::smatch&);
    HttpResponse Script(const HttpRequest&, const std::smatch&);
    HttpResponse Capabilities(const HttpRequest&, const std::smatch&);
    HttpResponse Status(const HttpRequest&, const std::smatch&);
    HttpResponse PostJob(const HttpRequest&, const std::smatch&);
    HttpResponse NextDocument(const HttpRequest&, const std::smatch&);
    HttpResponse ImageInfo(const HttpRequest&, const std::smatch&);
    HttpResponse DeleteJob(const HttpRequest&, const std::smatch&);
    HttpResponse JobProgress(const HttpRequest&, const std::smatch&);
    HttpResponse ScannerState(const HttpRequest&, const std::smatch&);

    bool LoadPage();
    std::string BaseUrl(const HttpRequest& request) const;
    void Outcome(const ScanError& error);  // how the last scan went
    ScanError Condition();                 // what is known of the scanner now

    ScanBackend& m_backend;
    ScannerInfo m_identity;  // uuid and names fixed by the configuration
    AllowList m_allow;
    ServerOptions m_options;
    HostNames m_names;
    std::vector<Route> m_routes;
    std::mutex m_scannerMutex;
    bool m_haveScanner = false;
    ScanError m_condition;
    std::chrono::steady_clock::time_point m_probed;
    ScannerInfo m_scanner;
    std::string m_page, m_style, m_script;
    int m_port = -1;
    std::unique_ptr<JobManager> m_jobs;
    std::unique_ptr<HttpServer> m_http;  // last: stopped before the jobs go
};

}  // namespace lumiscand
