// The daemon's HTTP side: the eSCL endpoints, the browser page and its small JSON
// progress endpoint, with the safety limits every request gets.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "allow_list.h"
#include "job_manager.h"
#include "scan_backend.h"

namespace httplib {
class Server;
}

namespace lumiscand {

struct ServerOptions {
    std::string listen = "127.0.0.1";
    int port = 8090;  // 0: any free port
    std::string wwwDir;
    JobLimits limits;
};

class Server {
public:
    Server(ScanBackend& backend, ScannerInfo identity, AllowList allow, ServerOptions options);
    ~Server();

    // Reads the scanner's description (again, if it failed before). False while no
    // scanner answers; the daemon still serves and says so in its answers.
    bool RefreshScanner(std::string& error);
    // Binds the listening socket; the port actually bound (useful with port 0), or -1.
    int Bind();
    // Serves until Stop().
    void Run();
    void Stop();
    ScannerInfo Scanner();
    // Answers one request given as the bytes a client sent, as if from `remoteAddr`, with
    // every route and limit of the network side; returns the bytes of the answer. Lets
    // the request parsing be exercised without a socket.
    std::string AnswerRequest(const std::string& request, const std::string& remoteAddr);

private:
    void Routes();
    bool LoadPage();
    std::string AdminUri(const std::string& host) const;

    ScanBackend& m_backend;
    ScannerInfo m_identity;  // uuid and names fixed by the configuration
    AllowList m_allow;
    ServerOptions m_options;
    std::unique_ptr<httplib::Server> m_http;
    std::unique_ptr<JobManager> m_jobs;
    std::mutex m_scannerMutex;
    bool m_haveScanner = false;
    std::string m_scannerError;
    ScannerInfo m_scanner;
    std::string m_page, m_style, m_script;
    int m_port = -1;
};

}  // namespace lumiscand
