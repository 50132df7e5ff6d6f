#include "server.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "escl_xml.h"

namespace lumiscand {
namespace {

constexpr const char* kUuid = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";

// An empty file counts as read and gives an empty string, which the page routes later answer with
// 404.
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

// A short name for a scanner in paths, from its interface name: "virtual:pictaro1"
// gives "pictaro1", "usb:1-4.2" gives "usb-1-4.2". Lower case only: the eSCL endpoints
// below a root have capitals, so a short name never takes one of theirs.
std::string SlugOf(const std::string& device) {
    std::string name = device.rfind("virtual:", 0) == 0 ? device.substr(8) : device;
    std::string slug;
    for (unsigned char c : name) {
        const bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_';
        slug += plain ? char(std::tolower(c)) : '-';
    }
    while (!slug.empty() && (slug.front() == '.' || slug.front() == '-')) slug.erase(0, 1);
    return slug.empty() ? "scanner" : slug.substr(0, 48);
}

// A second scanner's uuid: stable as the first one's is, and different for each scanner.
std::string DerivedUuid(const std::string& base, const std::string& device) {
    return NameUuid(base + "/" + device);
}

// "%20"-style escapes undone; nullopt for a broken escape or a NUL.
std::optional<std::string> PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const std::string hex = text.substr(i + 1, 2);
        if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
            return std::nullopt;
        const char c = static_cast<char>(std::stoi(hex, nullptr, 16));
        if (c == '\0') return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

bool Listed(const std::vector<ScannerEntry>& list, const std::string& device) {
    return std::any_of(list.begin(), list.end(), [&](const ScannerEntry& e) { return e.device == device; });
}

// A PDF job's text layer: in the daemon's languages for every PDF when it has them, else
// in English where the page asked. A client names no language: no request picks files.
ScanRequest WithTextLayer(ScanRequest r, const std::string& languages) {
    if (r.format != DocumentFormat::Pdf || r.photos) return r;
    if (!languages.empty())
        r.ocrLanguages = languages;
    else if (r.text)
        r.ocrLanguages = "eng";
    return r;
}

}  // namespace

Server::Server(ScanBackend& backend, ScannerInfo identity, AllowList allow, ServerOptions options)
    : Server(std::make_unique<FixedSource>(backend), nullptr, std::move(identity), std::move(allow),
             std::move(options)) {}

Server::Server(ScannerSource& source, ScannerInfo identity, AllowList allow, ServerOptions options)
    : Server(nullptr, &source, std::move(identity), std::move(allow), std::move(options)) {}

Server::Server(std::unique_ptr<ScannerSource> own, ScannerSource* source, ScannerInfo identity,
               AllowList allow, ServerOptions options)
    : m_ownSource(std::move(own)),
      m_source(source ? *source : *m_ownSource),
      m_identity(std::move(identity)),
      m_allow(std::move(allow)),
      m_options(std::move(options)),
      m_names(m_options.names, m_options.listen),
      m_presets(std::make_unique<PresetJobs>(m_options.presets)),
      m_http(std::make_unique<HttpServer>(static_cast<HttpService&>(*this), m_options.http)) {
    if (!LoadPage())
        std::fprintf(stderr, "lumiscand: the browser page is not in %s; serving eSCL only\n",
                     m_options.wwwDir.c_str());
    const std::string job = std::string("/ScanJobs/") + kUuid;
    m_routes = {
        {"GET", std::regex("/"), &Server::Page},
        {"GET", std::regex("/style\\.css"), &Server::Style},
        {"GET", std::regex("/app\\.js"), &Server::Script},
        // The page follows a scan's progress and the scanners' state here: eSCL itself
        // has no such reports.
        {"GET", std::regex(std::string("/lumiscand/jobs/") + kUuid), &Server::JobProgress},
        {"GET", std::regex("/lumiscand/status(?:/([a-z0-9._-]+))?"), &Server::ScannerState},
        {"GET", std::regex("/lumiscand/scanners"), &Server::ScannerList},
        // The preset buttons: a request names a preset, never a folder.
        {"GET", std::regex("/lumiscand/presets"), &Server::PresetList},
        {"POST", std::regex("/lumiscand/presets/([^/]+)"), &Server::PresetScan},
        {"GET", std::regex(std::string("/lumiscand/preset-jobs/") + kUuid), &Server::PresetJob},
    };
    m_scannerRoutes = {
        {"GET", std::regex("/ScannerCapabilities"), &Server::Capabilities},
        {"GET", std::regex("/ScannerStatus"), &Server::Status},
        {"POST", std::regex("/ScanJobs"), &Server::PostJob},
        {"GET", std::regex(job + "/NextDocument"), &Server::NextDocument},
        {"GET", std::regex(job + "/ScanImageInfo"), &Server::ImageInfo},
        {"DELETE", std::regex(job), &Server::DeleteJob},
    };
    // The first root is served from the start, with or without a scanner.
    m_services.push_back(
        std::make_shared<ScannerService>(IdentityOf(ScannerEntry{}, true), nullptr, m_options.limits));
    Rescan();
}

Server::~Server() {
    m_http->Stop();
    // Wakes the answers waiting for a page, so the workers can finish.
    for (const auto& service : Services()) service->Quit();
    m_http.reset();
    m_presets.reset();  // its deliveries end with their jobs
    std::lock_guard lock(m_servicesMutex);
    m_services.clear();  // ends running jobs before the backends go
}

bool Server::LoadPage() {
    const std::string dir = m_options.wwwDir + "/";
    // Loading ends at the first file that fails; strings not reached stay empty, and the routes
    // check each one separately.
    return ReadFile(dir + "index.html", m_page) && ReadFile(dir + "style.css", m_style) &&
           ReadFile(dir + "app.js", m_script);
}

std::vector<Server::Service> Server::Services() {
    std::lock_guard lock(m_servicesMutex);
    return m_services;
}

Server::Service Server::Primary() {
    std::lock_guard lock(m_servicesMutex);
    return m_services.front();
}

Server::Service Server::BySlug(const std::string& slug) {
    std::lock_guard lock(m_servicesMutex);
    for (const auto& s : m_services)
        if (s->Identity().slug == slug) return s;
    return nullptr;
}

std::string Server::FreeSlug(const std::string& device) const {
    const std::string base = SlugOf(device);
    std::string slug = base;
    for (int n = 2;; ++n) {
        const bool taken = std::any_of(m_services.begin(), m_services.end(),
                                       [&](const Service& s) { return s->Identity().slug == slug; });
        if (!taken) return slug;
        slug = base + "-" + std::to_string(n);
    }
}

// The first scanner is served at /eSCL with the configured identity, the others below
// it with a short name of their own in the path and in the title.
ServiceIdentity Server::IdentityOf(const ScannerEntry& entry, bool primary) const {
    ServiceIdentity id;
    id.device = entry.device;
    id.fixed = m_identity;
    const std::string model = entry.model.empty() ? "lumikit scanner" : entry.model;
    id.title = m_identity.makeAndModel.empty() ? model : m_identity.makeAndModel;
    id.root = "/eSCL";
    if (!primary) {
        id.slug = FreeSlug(entry.device);
        id.root += "/" + id.slug;
        id.title += " (" + id.slug + ")";
        id.fixed.uuid = DerivedUuid(m_identity.uuid, entry.device);
        if (!m_identity.makeAndModel.empty()) id.fixed.makeAndModel = id.title;
    }
    return id;
}

Server::Service Server::Make(const ScannerEntry& entry, bool primary) {
    return std::make_shared<ScannerService>(IdentityOf(entry, primary), m_source.Backend(entry),
                                            m_options.limits);
}

// A scanner no service has: the first service takes it while it has no scanner of its
// own there (none yet, or one that is gone and busy with nothing), else it gets a new one.
bool Server::Bind(const ScannerEntry& entry, std::vector<Service>& retired) {
    Service first = m_services.front();
    const bool free = !first->Bound() || (!first->Present() && !first->Jobs().Busy());
    if (!free) {
        auto service = Make(entry, false);
        m_services.push_back(std::move(service));
        return true;
    }
    retired.push_back(first);
    m_services.front() = Make(entry, true);
    return true;
}

void Server::Rescan() {
    std::lock_guard one(m_rescanMutex);
    std::vector<ScannerEntry> list;
    if (!m_source.List(list)) return;
    std::vector<Service> retired;  // taken apart outside the lock: their jobs end first
    bool changed = false;
    {
        std::lock_guard lock(m_servicesMutex);
        for (size_t i = 0; i < m_services.size();) {
            const Service& s = m_services[i];
            const bool present = Listed(list, s->Identity().device);
            if (i > 0 && !present) {
                retired.push_back(s);
                m_services.erase(m_services.begin() + long(i));
                changed = true;
                continue;
            }
            if (s->Bound() && present != s->Present()) s->Changed(present);
            ++i;
        }
        for (const auto& entry : list) {
            const bool served = std::any_of(m_services.begin(), m_services.end(), [&](const Service& s) {
                return s->Bound() && s->Identity().device == entry.device;
            });
            if (!served) changed = Bind(entry, retired) || changed;
        }
    }
    for (const auto& s : retired) s->Quit();
    retired.clear();
    if (changed && m_servicesChanged) m_servicesChanged();
}

std::vector<AnnouncedService> Server::Announcements() {
    std::vector<AnnouncedService> list;
    for (const auto& s : Services()) {
        const ServiceIdentity& id = s->Identity();
        AnnouncedService a;
        a.key = id.root;
        a.name = id.title;
        a.resource = id.root.substr(1);
        a.info = s->HaveScanner() ? s->Scanner() : id.fixed;
        if (a.info.makeAndModel.empty()) a.info.makeAndModel = id.title;
        a.info.uuid = id.fixed.uuid;
        list.push_back(std::move(a));
    }
    return list;
}

ScannerInfo Server::Scanner() { return Primary()->Scanner(); }

ScanError Server::RefreshScanner() { return Primary()->Refresh(); }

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

// The request for one scanner's eSCL root: the longest root the path lies below.
std::optional<HttpResponse> Server::AnswerScanner(const HttpRequest& request, const std::string& path,
                                                  bool& known) {
    Service service;
    for (const auto& s : Services()) {
        const std::string& root = s->Identity().root;
        if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
            path[root.size()] == '/' && (!service || root.size() > service->Identity().root.size()))
            service = s;
    }
    if (!service) return std::nullopt;
    const std::string rest = path.substr(service->Identity().root.size());
    for (const auto& route : m_scannerRoutes) {
        std::smatch match;
        if (!std::regex_match(rest, match, route.path)) continue;
        known = true;
        if (request.method == route.method) return (this->*route.handler)(*service, request, match);
    }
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
    if (auto answer = AnswerScanner(request, path, known)) return Decorated(std::move(*answer));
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

HttpResponse Server::Capabilities(ScannerService& service, const HttpRequest& request, const std::smatch&) {
    if (const auto problem = service.Refresh()) return Busy(StatusFor(problem.problem), problem.message, "5");
    return Xml(CapabilitiesXml(service.Scanner(), BaseUrl(request) + "/"));
}

HttpResponse Server::Status(ScannerService& service, const HttpRequest&, const std::smatch&) {
    const ScanError condition = service.Condition();
    const bool have = service.HaveScanner();
    const bool stopped = !have || condition.problem == ScanProblem::Absent ||
                         condition.problem == ScanProblem::Settings ||
                         condition.problem == ScanProblem::Mechanics;
    // Down is the state of a device that is not there at all.
    const char* state = service.Jobs().Busy()                      ? "Processing"
                        : condition.problem == ScanProblem::Absent ? "Down"
                        : stopped                                  ? "Stopped"
                                                                   : "Idle";
    return Xml(StatusXml(state, service.Jobs().Summaries(), service.Identity().root));
}

HttpResponse Server::PostJob(ScannerService& service, const HttpRequest& request, const std::smatch&) {
    if (const auto problem = service.Refresh()) return Busy(StatusFor(problem.problem), problem.message, "5");
    const ScannerInfo info = service.Scanner();
    const SettingsResult settings = ParseScanSettings(request.body, info);
    if (settings.status != 200) return Words(settings.status, settings.message);
    // A client that gave up while its request waited must not hold the scanner.
    if (request.clientGone()) {
        std::fprintf(stderr, "lumiscand: a job request from %s was not started: the client has gone\n",
                     request.remoteAddr.c_str());
        return Words(400, "The client has gone.");
    }
    JobManager& jobs = service.Jobs();
    const auto answer = jobs.Submit(WithTextLayer(settings.request, m_options.ocr), info);
    if (answer.status != 201) return Busy(answer.status, answer.message, "5");
    HttpResponse r = Words(201, "The job is created.");
    r.headers.emplace_back("Location",
                           BaseUrl(request) + service.Identity().root + "/ScanJobs/" + answer.message);
    const std::string uuid = answer.message;
    // The service may be gone (its scanner unplugged) by the time the answer is sent.
    std::weak_ptr<ScannerService> weak;
    for (const auto& s : Services())
        if (s.get() == &service) weak = s;
    r.done = [weak, uuid](bool sent) {
        if (auto s = weak.lock(); s && !sent) s->Jobs().Drop(uuid);
    };
    return r;
}

HttpResponse Server::NextDocument(ScannerService& service, const HttpRequest&, const std::smatch& match) {
    const std::string uuid = match[1];
    auto doc = service.Jobs().TakeDocument(uuid);
    if (doc.answer.status != 200) return Busy(doc.answer.status, doc.answer.message, "2");
    if (doc.spool->Size() <= 0) {
        service.Jobs().DocumentSent(uuid, false);
        return Words(500, "The scanned document is missing.");
    }
    HttpResponse r;
    r.contentType = DocumentFormatMime(doc.format);
    r.headers.emplace_back("Content-Disposition", std::string("inline; filename=\"scan.") +
                                                      DocumentFormatExtension(doc.format) + "\"");
    r.file = doc.spool;
    std::weak_ptr<ScannerService> weak;
    for (const auto& s : Services())
        if (s.get() == &service) weak = s;
    r.done = [weak, uuid](bool complete) {
        if (auto s = weak.lock()) s->Jobs().DocumentSent(uuid, complete);
    };
    return r;
}

HttpResponse Server::ImageInfo(ScannerService& service, const HttpRequest&, const std::smatch& match) {
    const auto size = service.Jobs().ImageInfo(match[1]);
    if (!size) return Words(404, "There is no such job.");
    return Xml(ImageInfoXml(match[1], *size, service.Identity().root));
}

HttpResponse Server::DeleteJob(ScannerService& service, const HttpRequest&, const std::smatch& match) {
    const auto answer = service.Jobs().Cancel(match[1]);
    return Words(answer.status, answer.message);
}

HttpResponse Server::JobProgress(const HttpRequest&, const std::smatch& match) {
    std::optional<JobManager::Progress> p;
    for (const auto& s : Services())
        if (!p) p = s->Jobs().JobProgress(match[1]);
    if (!p) return Words(404, "There is no such job.");
    return Content(std::string("{\"state\":") + JsonString(p->state) +
                       ",\"lines\":" + std::to_string(p->lines) + ",\"height\":" + std::to_string(p->height) +
                       ",\"ready\":" + (p->ready ? "true" : "false") + ",\"error\":" + JsonString(p->error) +
                       ",\"problem\":" + JsonString(p->problem) + "}",
                   "application/json");
}

namespace {

// The page's view of a scanner: "ready", "scanning" or the name of its problem, and why.
std::string StateJson(ScannerService& service) {
    std::string state = "ready", message;
    if (service.Jobs().Busy()) {
        state = "scanning";
    } else if (const ScanError condition = service.Condition()) {
        state = ScanProblemName(condition.problem);
        message = condition.message;
    }
    return "\"state\":" + JsonString(state) + ",\"message\":" + JsonString(message);
}

}  // namespace

HttpResponse Server::ScannerState(const HttpRequest&, const std::smatch& match) {
    const Service service = match[1].matched ? BySlug(match[1]) : Primary();
    if (!service) return Words(404, "There is no such scanner.");
    return Content("{" + StateJson(*service) + "}", "application/json");
}

HttpResponse Server::ScannerList(const HttpRequest&, const std::smatch&) {
    std::string list;
    for (const auto& s : Services()) {
        const ServiceIdentity& id = s->Identity();
        list += std::string(list.empty() ? "" : ",") + "{\"name\":" + JsonString(id.title) +
                ",\"slug\":" + JsonString(id.slug) + ",\"root\":" + JsonString(id.root) +
                ",\"device\":" + JsonString(id.device) + "," + StateJson(*s) + "}";
    }
    return Content("[" + list + "]", "application/json");
}

// The presets with what they do and the last name of their folder, never its path.
HttpResponse Server::PresetList(const HttpRequest&, const std::smatch&) {
    std::string list;
    for (const DaemonPreset& p : m_presets->Presets())
        list += std::string(list.empty() ? "" : ",") + "{\"name\":" + JsonString(p.name) +
                ",\"summary\":" + JsonString(p.summary) + ",\"folder\":" + JsonString(p.folderName) + "}";
    return Content("{\"presets\":[" + list + "]}", "application/json");
}

// A preset's scan on the first scanner; its file goes into the preset's folder.
HttpResponse Server::PresetScan(const HttpRequest& request, const std::smatch& match) {
    const auto name = PercentDecoded(match[1]);
    if (!name) return Words(400, "The preset's name is not well written.");
    const Service service = Primary();
    if (const auto problem = service->Refresh())
        return Busy(StatusFor(problem.problem), problem.message, "5");
    if (request.clientGone()) return Words(400, "The client has gone.");
    // The delivery holds the service (and so its jobs) until the file is written.
    const auto answer = m_presets->Start(*name, std::shared_ptr<JobManager>(service, &service->Jobs()),
                                         service->Scanner(), m_options.ocr);
    if (answer.status != 201) return Busy(answer.status, answer.message, "5");
    HttpResponse r = Content("{\"job\":" + JsonString(answer.message) + "}", "application/json");
    r.status = 201;
    return r;
}

HttpResponse Server::PresetJob(const HttpRequest&, const std::smatch& match) {
    const auto s = m_presets->Find(match[1]);
    if (!s) return Words(404, "There is no such preset job.");
    return Content("{\"state\":" + JsonString(s->state) + ",\"lines\":" + std::to_string(s->lines) +
                       ",\"height\":" + std::to_string(s->height) + ",\"file\":" + JsonString(s->file) +
                       ",\"error\":" + JsonString(s->error) + "}",
                   "application/json");
}

}  // namespace lumiscand
