// The daemon's HTTP transport: sockets, limits and time-outs, nothing of eSCL. One I/O
// thread reads and writes every connection without blocking, so slow or idle clients
// cost a socket and a small buffer each, never a thread; the answers themselves are
// worked out on a small pool, where a handler may wait (for a page being scanned).
//
// Every request is bounded before it can cost much: the peer must be allowed, its
// address may hold only so many connections (and all clients together only so many),
// the request line and headers must arrive within a time and a size and a count of
// fields, and a body (chunked or not) within a time and a size. Over a limit the client
// gets its status (413, 431, 503) and the connection is closed; nothing beyond the limit
// is read into memory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spool.h"

namespace lumiscand {

struct HttpLimits {
    size_t headerBytes = 16 * 1024;  // request line and header fields together
    size_t headerFields = 64;
    size_t bodyBytes = 64 * 1024;                 // scan settings are a few hundred bytes
    std::chrono::milliseconds headerTime{10000};  // also how long an idle connection is kept
    std::chrono::milliseconds bodyTime{10000};
    std::chrono::milliseconds sendTime{30000};  // per piece of an answer the client must take
    int connections = 256;
    int connectionsPerClient = 32;
    int requestsPerConnection = 100;
    int workers = 16;  // answers worked out at once (a few wait for a page being scanned)
};

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method, target;
    int version = 11;  // 10 or 11
    HttpFields headers;
    std::string body;
    bool hasBody = false;  // a length or a chunked body was announced
    std::string remoteAddr, localAddr;
    // True once the client has hung up (or sent nothing more it can take back).
    std::function<bool()> clientGone = [] { return false; };

    // The field's value (case-insensitive name); nullopt when absent.
    std::optional<std::string> Header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HttpFields headers;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::shared_ptr<const Spool> file;  // when set, the body is this file's content
    // Called once the answer is handed to the client in full (true) or could not be.
    std::function<void(bool sent)> done;
};

// What the transport asks of the application.
class HttpService {
public:
    virtual ~HttpService() = default;
    // A connection from this address may be served at all.
    virtual bool AllowsPeer(const std::string& address) const = 0;
    // Looks at a request once its headers are in, before any body is read: an answer here
    // refuses it (and closes the connection).
    virtual std::optional<HttpResponse> Screen(const HttpRequest& head) = 0;
    // The answer to a whole request. Runs on the worker pool and may wait.
    virtual HttpResponse Answer(const HttpRequest& request) = 0;
};

class HttpServer {
public:
    HttpServer(HttpService& service, HttpLimits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on each address at `port` (0: a free port, the same for all). The port, or
    // -1 with `error` saying which address failed.
    int Bind(const std::vector<std::string>& addresses, int port, std::string& error);
    // Serves until Stop(); then waits for the answers being worked out.
    void Run();
    void Stop();
    // Answers a request given as a client's bytes, through the same limits and service
    // (without a socket: time-outs and connection counts do not apply).
    std::string AnswerBytes(const std::string& bytes, const std::string& remoteAddr,
                            const std::string& localAddr);

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The reason phrase for a status code.
const char* HttpReason(int status);

}  // namespace lumiscand
