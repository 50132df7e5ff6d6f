#include "server.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "escl_xml.h"

namespace lumiscand {
namespace {

constexpr const char* kUuid = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";
constexpr auto kProbeEvery = std::chrono::seconds(3);

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return bool(in) || in.eof();
}

HttpResponse Words(int status, const std::string& message) {
    HttpResponse r;
    r.status = status;
    r.body = message + "\n";
    return r;
}

HttpResponse Content(const std::string& body, const char* type) {
    HttpResponse r;
    r.body = body;
    r.contentType = type;
    return r;
}

HttpResponse Xml(const std::string& body) { return Content(body, "text/xml; charset=utf-8"); }

HttpResponse Busy(int status, const std::string& message, const char* retryAfter) {
    HttpResponse r = Words(status, message);
    if (status == 503) r.headers.emplace_back("Retry-After", retryAfter);
    return r;
}

// What a client is told when the scanner cannot take a job: a scanner that is missing or
// held by another program may be back soon (503, try again); broken settings or
// mechanics need a person (500).
int StatusFor(ScanProblem problem) {
    return problem == ScanProblem::Absent || problem == ScanProblem::BusyElsewhere ? 503 : 500;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

bool Safe(const std::string& method) { return method == "GET" || method == "HEAD"; }

// Every answer: never cached (they describe the scanner now), never sniffed.
HttpResponse Decorated(HttpResponse r) {
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

}  // namespace

Server::Server(ScanBackend& backend, ScannerInfo identity, AllowList allow, ServerOptions options)
    : m_backend(backend),
      m_identity(std::move(identity)),
      m_allow(std::move(allow)),
      m_options(std::move(options)),
      m_names(m_options.names, m_options.listen),
      m_jobs(std::make_unique<JobManager>(backend, m_options.limits,
                                          [this](const ScanError& error) { Outcome(error); })),
      m_http(std::make_unique<HttpServer>(static_cast<HttpService&>(*this), m_options.http)) {
    if (!LoadPage())
        std::fprintf(stderr, "lumiscand: the browser page is not in %s; serving eSCL only\n",
                     m_options.wwwDir.c_str());
    const std::string job = std::string("/eSCL/ScanJobs/") + kUuid;
    m_routes = {
        {"GET", std::regex("/"), &Server::Page},
        {"GET", std::regex("/style\\.css"), &Server::Style},
        {"GET", std::regex("/app\\.js"), &Server::Script},
        {"GET", std::regex("/eSCL/ScannerCapabilities"), &Server::Capabilities},
        {"GET", std::regex("/eSCL/ScannerStatus"), &Server::Status},
        {"POST", std::regex("/eSCL/ScanJobs"), &Server::PostJob},
        {"GET", std::regex(job + "/NextDocument"), &Server::NextDocument},
        {"GET", std::regex(job + "/ScanImageInfo"), &Server::ImageInfo},
        {"DELETE", std::regex(job), &Server::DeleteJob},
        // The page follows a scan's progress and the scanner's state here: eSCL itself
        // has no such reports.
        {"GET", std::regex(std::string("/lumiscand/jobs/") + kUuid), &Server::JobProgress},
        {"GET", std::regex("/lumiscand/status"), &Server::ScannerState},
    };
}

Server::~Server() {
    m_http->Stop();
    m_jobs->Quit();  // wakes the answers waiting for a page, so the workers can finish
    m_http.reset();
    m_jobs.reset();  // ends a running job before the backend goes away
}

bool Server::LoadPage() {
    const std::string dir = m_options.wwwDir + "/";
    return ReadFile(dir + "index.html", m_page) && ReadFile(dir + "style.css", m_style) &&
           ReadFile(dir + "app.js", m_script);
}

ScannerInfo Server::Scanner() {
    std::lock_guard lock(m_scannerMutex);
    return m_scanner;
}

ScanError Server::RefreshScanner() {
    std::lock_guard lock(m_scannerMutex);
    if (m_haveScanner) return {};
    ScannerInfo info = m_identity;
    m_probed = std::chrono::steady_clock::now();
    m_condition = m_backend.ReadScannerInfo(info);
    if (m_condition) return m_condition;
    if (!m_identity.makeAndModel.empty()) info.makeAndModel = m_identity.makeAndModel;
    info.uuid = m_identity.uuid;
    m_scanner = info;
    m_haveScanner = true;
    return {};
}

void Server::ScannerChanged(bool present) {
    std::lock_guard lock(m_scannerMutex);
    m_probed = std::chrono::steady_clock::now();
    // The description read before stays good for the scanner plugged back.
    if (!present)
        m_condition = {ScanProblem::Absent, "No scanner is connected."};
    else if (m_condition.problem == ScanProblem::Absent)
        m_condition = {};
}

void Server::Outcome(const ScanError& error) {
    if (error.problem == ScanProblem::Failed || error.problem == ScanProblem::Stopped) return;
    std::lock_guard lock(m_scannerMutex);
    m_condition = error;
    m_probed = std::chrono::steady_clock::now();
}

ScanError Server::Condition() {
    {
        std::lock_guard lock(m_scannerMutex);
        // A scanner that was missing or held elsewhere is looked at again now and then
        // while the page asks, so the page sees it come back.
        if (!m_condition || std::chrono::steady_clock::now() - m_probed < kProbeEvery || m_jobs->Busy())
            return m_condition;
        if (m_haveScanner) {
            ScannerInfo info = m_scanner;
            m_probed = std::chrono::steady_clock::now();
            m_condition = m_backend.ReadScannerInfo(info);
            return m_condition;
        }
    }
    return RefreshScanner();
}

int Server::Bind(std::string& error) {
    m_port = m_http->Bind(m_options.listen, m_options.port, error);
    m_names.SetPort(m_port);
    return m_port;
}

std::string Server::AnswerRequest(const std::string& request, const std::string& remoteAddr) {
    return m_http->AnswerBytes(request, remoteAddr,
                               m_options.listen.empty() ? "127.0.0.1" : m_options.listen[0]);
}

void Server::Run() { m_http->Run(); }

void Server::Stop() {
    if (m_http) m_http->Stop();
}

bool Server::AllowsPeer(const std::string& address) const { return m_allow.Allows(address); }

std::optional<HttpResponse> Server::Screen(const HttpRequest& head) {
    const auto host = head.Header("Host");
    if (!host && head.version >= 11) return Decorated(Words(400, "The request names no host."));
    // A name that is not the daemon's own: a page elsewhere has pointed its name here.
    if (host && !m_names.Accepts(*host, head.localAddr))
        return Decorated(Words(421, "This scanner does not answer to that host name."));
    if (!Safe(head.method)) {
        const auto origin = head.Header("Origin");
        if (origin && !m_names.OwnOrigin(*origin, head.localAddr))
            return Decorated(Words(403, "Requests from other web pages are refused."));
    }
    // Nothing here takes a PUT or PATCH; without a body there is nothing to wait for.
    if (head.method == "PUT" || head.method == "PATCH")
        return Decorated(head.hasBody ? Words(405, "That method is not offered here.")
                                      : Words(400, "A PUT or PATCH request needs a body."));
    return std::nullopt;
}

HttpResponse Server::Answer(const HttpRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    bool known = false;
    for (const auto& route : m_routes) {
        std::smatch match;
        if (!std::regex_match(path, match, route.path)) continue;
        known = true;
        if (request.method == route.method) return Decorated((this->*route.handler)(request, match));
    }
    return Decorated(known ? Words(405, "That method is not offered here.") : Words(404, "Not found."));
}

std::string Server::BaseUrl(const HttpRequest& request) const {
    // The Host has passed the screen: it is one of the daemon's own names.
    if (const auto host = request.Header("Host")) return "http://" + *host;
    const bool v6 = request.localAddr.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + request.localAddr + "]" : request.localAddr) + ":" +
           std::to_string(m_port);
}

HttpResponse Server::Page(const HttpRequest&, const std::smatch&) {
    if (m_page.empty()) return Words(404, "The browser page is not installed.");
    HttpResponse r = Content(m_page, "text/html; charset=utf-8");
    r.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self'; img-src 'self' blob:; object-src 'none'; frame-ancestors 'none'");
    return r;
}

HttpResponse Server::Style(const HttpRequest&, const std::smatch&) {
    return m_style.empty() ? Words(404, "Not found.") : Content(m_style, "text/css; charset=utf-8");
}

HttpResponse Server::Script(const HttpRequest&, const std::smatch&) {
    return m_script.empty() ? Words(404, "Not found.") : Content(m_script, "text/javascript; charset=utf-8");
}

HttpResponse Server::Capabilities(const HttpRequest& request, const std::smatch&) {
    if (const auto problem = RefreshScanner()) return Busy(StatusFor(problem.problem), problem.message, "5");
    return Xml(CapabilitiesXml(Scanner(), BaseUrl(request) + "/"));
}

HttpResponse Server::Status(const HttpRequest&, const std::smatch&) {
    const ScanError condition = Condition();
    bool have;
    {
        std::lock_guard lock(m_scannerMutex);
        have = m_haveScanner;
    }
    const bool stopped = !have || condition.problem == ScanProblem::Absent ||
                         condition.problem == ScanProblem::Settings ||
                         condition.problem == ScanProblem::Mechanics;
    // Down is the state of a device that is not there at all.
    const char* state = m_jobs->Busy()                             ? "Processing"
                        : condition.problem == ScanProblem::Absent ? "Down"
                        : stopped                                  ? "Stopped"
                                                                   : "Idle";
    return Xml(StatusXml(state, m_jobs->Summaries()));
}

HttpResponse Server::PostJob(const HttpRequest& request, const std::smatch&) {
    if (const auto problem = RefreshScanner()) return Busy(StatusFor(problem.problem), problem.message, "5");
    const ScannerInfo info = Scanner();
    const SettingsResult settings = ParseScanSettings(request.body, info);
    if (settings.status != 200) return Words(settings.status, settings.message);
    // A client that gave up while its request waited must not hold the scanner.
    if (request.clientGone()) {
        std::fprintf(stderr, "lumiscand: a job request from %s was not started: the client has gone\n",
                     request.remoteAddr.c_str());
        return Words(400, "The client has gone.");
    }
    const auto answer = m_jobs->Submit(settings.request, info);
    if (answer.status != 201) return Busy(answer.status, answer.message, "5");
    HttpResponse r = Words(201, "The job is created.");
    r.headers.emplace_back("Location", BaseUrl(request) + "/eSCL/ScanJobs/" + answer.message);
    const std::string uuid = answer.message;
    r.done = [this, uuid](bool sent) {
        if (!sent) m_jobs->Drop(uuid);
    };
    return r;
}

HttpResponse Server::NextDocument(const HttpRequest&, const std::smatch& match) {
    const std::string uuid = match[1];
    auto doc = m_jobs->TakeDocument(uuid);
    if (doc.answer.status != 200) return Busy(doc.answer.status, doc.answer.message, "2");
    if (doc.spool->Size() <= 0) {
        m_jobs->DocumentSent(uuid, false);
        return Words(500, "The scanned document is missing.");
    }
    HttpResponse r;
    r.contentType = DocumentFormatMime(doc.format);
    r.headers.emplace_back("Content-Disposition", std::string("inline; filename=\"scan.") +
                                                      DocumentFormatExtension(doc.format) + "\"");
    r.file = doc.spool;
    r.done = [this, uuid](bool complete) { m_jobs->DocumentSent(uuid, complete); };
    return r;
}

HttpResponse Server::ImageInfo(const HttpRequest&, const std::smatch& match) {
    const auto size = m_jobs->ImageInfo(match[1]);
    if (!size) return Words(404, "There is no such job.");
    return Xml(ImageInfoXml(match[1], *size));
}

HttpResponse Server::DeleteJob(const HttpRequest&, const std::smatch& match) {
    const auto answer = m_jobs->Cancel(match[1]);
    return Words(answer.status, answer.message);
}

HttpResponse Server::JobProgress(const HttpRequest&, const std::smatch& match) {
    const auto p = m_jobs->JobProgress(match[1]);
    if (!p) return Words(404, "There is no such job.");
    return Content(std::string("{\"state\":") + JsonString(p->state) +
                       ",\"lines\":" + std::to_string(p->lines) + ",\"height\":" + std::to_string(p->height) +
                       ",\"ready\":" + (p->ready ? "true" : "false") + ",\"error\":" + JsonString(p->error) +
                       ",\"problem\":" + JsonString(p->problem) + "}",
                   "application/json");
}

HttpResponse Server::ScannerState(const HttpRequest&, const std::smatch&) {
    std::string state = "ready", message;
    if (m_jobs->Busy()) {
        state = "scanning";
    } else if (const ScanError condition = Condition()) {
        state = ScanProblemName(condition.problem);
        message = condition.message;
    }
    return Content("{\"state\":" + JsonString(state) + ",\"message\":" + JsonString(message) + "}",
                   "application/json");
}

}  // namespace lumiscand
