#include "server.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <httplib.h>

#include "escl_xml.h"

namespace lumiscand {
namespace {

constexpr size_t kMaxBody = 64 * 1024;  // scan settings are a few hundred bytes
constexpr size_t kChunk = 64 * 1024;    // document bytes sent per write
constexpr const char* kJobPath =
    "/eSCL/ScanJobs/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return bool(in) || in.eof();
}

void Words(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message + "\n", "text/plain; charset=utf-8");
}

void Xml(httplib::Response& res, const std::string& body) {
    res.status = 200;
    res.set_content(body, "text/xml; charset=utf-8");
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

// A Host header fit to put into a Location: a name or address and a port, nothing else.
bool SaneHost(const std::string& host) {
    static const std::regex pattern(
        R"(^[A-Za-z0-9.\-]{1,253}(:[0-9]{1,5})?$|^\[[0-9A-Fa-f:.]{2,45}\](:[0-9]{1,5})?$)");
    return std::regex_match(host, pattern);
}

// The library's server with its one-request entry point in reach.
class HttpServer : public httplib::Server {
public:
    using httplib::Server::process_request;
};

// One request's bytes in, the answer's bytes out.
class StringStream : public httplib::Stream {
public:
    explicit StringStream(const std::string& in) : m_in(in) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, m_in.size() - m_at);
        m_in.copy(ptr, n, m_at);
        m_at += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        out.append(ptr, size);
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
    void get_local_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
    socket_t socket() const override { return INVALID_SOCKET; }
    std::string out;

private:
    const std::string& m_in;
    size_t m_at = 0;
};

}  // namespace

Server::Server(ScanBackend& backend, ScannerInfo identity, AllowList allow, ServerOptions options)
    : m_backend(backend),
      m_identity(std::move(identity)),
      m_allow(std::move(allow)),
      m_options(std::move(options)),
      m_http(std::make_unique<HttpServer>()),
      m_jobs(std::make_unique<JobManager>(backend, m_options.limits)) {
    if (!LoadPage())
        std::fprintf(stderr, "lumiscand: the browser page is not in %s; serving eSCL only\n",
                     m_options.wwwDir.c_str());
    Routes();
}

Server::~Server() {
    Stop();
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

bool Server::RefreshScanner(std::string& error) {
    std::lock_guard lock(m_scannerMutex);
    if (m_haveScanner) return true;
    ScannerInfo info = m_identity;
    if (!m_backend.ReadScannerInfo(info, m_scannerError)) {
        error = m_scannerError;
        return false;
    }
    if (!m_identity.makeAndModel.empty()) info.makeAndModel = m_identity.makeAndModel;
    info.uuid = m_identity.uuid;
    m_scanner = info;
    m_haveScanner = true;
    return true;
}

std::string Server::AdminUri(const std::string& host) const {
    return SaneHost(host) ? "http://" + host + "/" : "/";
}

int Server::Bind() {
    m_port = m_options.port == 0
                 ? m_http->bind_to_any_port(m_options.listen)
                 : (m_http->bind_to_port(m_options.listen, m_options.port) ? m_options.port : -1);
    return m_port;
}

std::string Server::AnswerRequest(const std::string& request, const std::string& remoteAddr) {
    StringStream stream(request);
    bool closed = false;
    static_cast<HttpServer&>(*m_http).process_request(
        stream, true, closed, [&](httplib::Request& req) { req.remote_addr = remoteAddr; });
    return std::move(stream.out);
}

void Server::Run() { m_http->listen_after_bind(); }

void Server::Stop() {
    if (m_http) m_http->stop();
}

void Server::Routes() {
    auto& http = *m_http;
    // Every request is bounded: its headers by the library's line limits, its body
    // here, the time it may take to arrive and to be sent by the time-outs.
    http.set_payload_max_length(kMaxBody);
    http.set_read_timeout(10, 0);
    http.set_write_timeout(30, 0);
    http.set_keep_alive_timeout(5);
    http.set_keep_alive_max_count(100);
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };

    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!m_allow.Allows(req.remote_addr)) {
            Words(res, 403, "This computer's network is not allowed to use the scanner.");
            return httplib::Server::HandlerResponse::Handled;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The page: three files read at start-up. No request path ever reaches the file system.
    http.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        if (m_page.empty()) return Words(res, 404, "The browser page is not installed.");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' blob:; object-src 'none'");
        res.set_content(m_page, "text/html; charset=utf-8");
    });
    http.Get("/style.css", [this](const httplib::Request&, httplib::Response& res) {
        if (m_style.empty()) return Words(res, 404, "Not found.");
        res.set_content(m_style, "text/css; charset=utf-8");
    });
    http.Get("/app.js", [this](const httplib::Request&, httplib::Response& res) {
        if (m_script.empty()) return Words(res, 404, "Not found.");
        res.set_content(m_script, "text/javascript; charset=utf-8");
    });

    http.Get("/eSCL/ScannerCapabilities", [this](const httplib::Request& req, httplib::Response& res) {
        std::string error;
        if (!RefreshScanner(error)) return Words(res, 503, error);
        Xml(res, CapabilitiesXml(Scanner(), AdminUri(req.get_header_value("Host"))));
    });
    http.Get("/eSCL/ScannerStatus", [this](const httplib::Request&, httplib::Response& res) {
        bool have;
        {
            std::lock_guard lock(m_scannerMutex);
            have = m_haveScanner;
        }
        const char* state = m_jobs->Busy() ? "Processing" : have ? "Idle" : "Stopped";
        Xml(res, StatusXml(state, m_jobs->Summaries()));
    });
    http.Post("/eSCL/ScanJobs", [this](const httplib::Request& req, httplib::Response& res) {
        std::string error;
        if (!RefreshScanner(error)) return Words(res, 503, error);
        const ScannerInfo info = Scanner();
        const SettingsResult settings = ParseScanSettings(req.body, info);
        if (settings.status != 200) return Words(res, settings.status, settings.message);
        const auto answer = m_jobs->Submit(settings.request, info);
        if (answer.status != 201) {
            res.set_header("Retry-After", "5");
            return Words(res, answer.status, answer.message);
        }
        const std::string path = "/eSCL/ScanJobs/" + answer.message;
        const std::string host = req.get_header_value("Host");
        res.set_header("Location", SaneHost(host) ? "http://" + host + path : path);
        res.status = 201;
    });
    http.Get(std::string(kJobPath) + "/NextDocument",
             [this](const httplib::Request& req, httplib::Response& res) {
                 const std::string uuid = req.matches[1];
                 auto doc = m_jobs->TakeDocument(uuid);
                 if (doc.answer.status != 200) {
                     if (doc.answer.status == 503) res.set_header("Retry-After", "2");
                     return Words(res, doc.answer.status, doc.answer.message);
                 }
                 const long size = doc.spool->Size();
                 if (size <= 0) {
                     m_jobs->DocumentSent(uuid, false);
                     return Words(res, 500, "The scanned document is missing.");
                 }
                 auto spool = doc.spool;
                 res.set_header("Content-Disposition", std::string("inline; filename=\"scan.") +
                                                           DocumentFormatExtension(doc.format) + "\"");
                 res.set_content_provider(
                     size_t(size), DocumentFormatMime(doc.format),
                     [spool](size_t offset, size_t length, httplib::DataSink& sink) {
                         std::vector<char> buffer(std::min(length, kChunk));
                         const long got = spool->Read(long(offset), buffer.data(), buffer.size());
                         if (got <= 0) return false;
                         return sink.write(buffer.data(), size_t(got));
                     },
                     [this, uuid](bool complete) { m_jobs->DocumentSent(uuid, complete); });
             });
    http.Get(std::string(kJobPath) + "/ScanImageInfo",
             [this](const httplib::Request& req, httplib::Response& res) {
                 const auto size = m_jobs->ImageInfo(req.matches[1]);
                 if (!size) return Words(res, 404, "There is no such job.");
                 Xml(res, ImageInfoXml(req.matches[1], *size));
             });
    http.Delete(kJobPath, [this](const httplib::Request& req, httplib::Response& res) {
        const auto answer = m_jobs->Cancel(req.matches[1]);
        Words(res, answer.status, answer.message);
    });
    // The page follows a scan's progress here: eSCL itself has no such report.
    http.Get("/lumiscand/jobs/([0-9a-f-]{36})", [this](const httplib::Request& req, httplib::Response& res) {
        const auto p = m_jobs->JobProgress(req.matches[1]);
        if (!p) return Words(res, 404, "There is no such job.");
        res.set_content(
            std::string("{\"state\":") + JsonString(p->state) + ",\"lines\":" + std::to_string(p->lines) +
                ",\"height\":" + std::to_string(p->height) + ",\"ready\":" + (p->ready ? "true" : "false") +
                ",\"error\":" + JsonString(p->error) + "}",
            "application/json");
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            const char* text = res.status == 404   ? "Not found."
                               : res.status == 413 ? "The request is too large."
                               : res.status == 400 ? "Bad request."
                                                   : "The request failed.";
            Words(res, res.status, text);
        }
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Words(res, 500, "The daemon failed to answer this request.");
    });
}

}  // namespace lumiscand
