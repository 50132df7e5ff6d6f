/*
 * Serves HTTP on the thread that calls Run and lets a pool of workers compute the answers. An
 * accepted socket is checked and counted, then handed to a Connection that lives as long as one of
 * its handlers is pending. A Connection reads a head, has it screened, reads the body, has it
 * answered and sends the result, then starts over or drains and closes. It has one step under way
 * at a time, so its fields need no lock. Bind must come before Run. AnswerBytes takes a request
 * through the same checks without a socket.
 */
#include "http_server.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace lumiscand {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using RequestParser = http::request_parser<http::string_body>;

// Field names compare without regard to case, and the first of several equal fields wins.
std::optional<std::string> HttpRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, beast::string_view(name.data(), name.size()))) return value;
    return std::nullopt;
}

const char* HttpReason(int status) {
    static const std::map<int, const char*> reasons = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {413, "Content Too Large"},
        {421, "Misdirected Request"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
    };
    const auto it = reasons.find(status);
    return it == reasons.end() ? "Unknown" : it->second;
}

namespace {

constexpr size_t kSendPiece = 64 * 1024;  // document bytes per write
constexpr size_t kDrainBytes = 1 << 20;   // read and dropped after a refusal, at most

HttpResponse Refusal(int status, const std::string& words) {
    HttpResponse r;
    r.status = status;
    r.body = words + "\n";
    return r;
}

// IPv4 clients of a dual-stack socket appear as ::ffff:a.b.c.d; they are counted,
// allowed and named as the IPv4 addresses they are.
std::string PlainAddress(const net::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// Fills in everything but the body and its length, which the caller must add before sending.
template <class Body>
void FillHead(http::response<Body>& m, const HttpResponse& r, int version, bool keepAlive) {
    m.version(unsigned(version));
    m.result(unsigned(r.status));
    m.reason(HttpReason(r.status));
    m.set(http::field::server, "lumiscand");
    m.set(http::field::content_type, r.contentType);
    // set() replaces a field of the same name, so an answer's own headers override the two fixed
    // ones above. keep_alive() follows because it adjusts the Connection field to what the caller
    // decided.
    for (const auto& [key, value] : r.headers) m.set(key, value);
    m.keep_alive(keepAlive);
}

// The request as the service sees it, from a parser whose header is complete.
HttpRequest HeadOf(const RequestParser& parser, const std::string& remote, const std::string& local) {
    const auto& m = parser.get();
    HttpRequest r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    r.version = int(m.version());
    // Names and values are copied, since the parser they point into is replaced before the next
    // request.
    for (const auto& field : m)
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // A chunked body announces no length and has to be asked for separately. "Content-Length: 0"
    // counts as no body.
    r.hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
    r.remoteAddr = remote;
    r.localAddr = local;
    return r;
}

// A header that parsed but exceeds what the daemon takes, or a read that failed in a
// way the client should hear about; nullopt when all is well (or nothing can be said).
std::optional<HttpResponse> ReadRefusal(const beast::error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return Refusal(431, "The request's header is too large.");
    if (ec == http::error::body_limit) return Refusal(413, "The request is too large.");
    // Errors of Beast's HTTP category mean malformed input, except the two that say the client
    // stopped sending. The category is obtained from one of its codes; which one does not matter.
    // Socket errors and timeouts belong to other categories and get no answer.
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return Refusal(400, "Bad request.");
    return std::nullopt;
}

std::optional<HttpResponse> HeadRefusal(const RequestParser& parser, const HttpLimits& limits) {
    const auto& m = parser.get();
    // Counted apart from the byte limit, as many tiny fields can fit into an allowed number of
    // bytes. Repeated fields count each time.
    if (size_t(std::distance(m.begin(), m.end())) > limits.headerFields)
        return Refusal(431, "The request has too many header fields.");
    return std::nullopt;
}

}  // namespace

class HttpServer::Impl {
public:
    // At least one worker is needed, or a posted answer would never run.
    Impl(HttpService& service, HttpLimits limits)
        : service(service), limits(limits), pool(size_t(std::max(1, limits.workers))) {}
    // The network loop is stopped first, then join() waits for the workers. They may still be
    // calling the service, so the service must outlive the server.
    ~Impl() {
        io.stop();
        pool.join();
    }

    void Accept(tcp::acceptor& acceptor);
    void Admit(tcp::socket socket);
    // Runs on whichever thread drops the last reference to a connection, possibly a worker, hence
    // the lock. Erasing at zero keeps the map from growing with each address ever seen.
    void Release(const std::string& address) {
        std::lock_guard lock(countMutex);
        --open;
        if (--perClient[address] <= 0) perClient.erase(address);
    }

    HttpService& service;
    const HttpLimits limits;
    // Guards the two counts below. All three are declared before io because handlers destroyed
    // along with io may hold the last reference to a Connection, whose destructor calls Release.
    std::mutex countMutex;
    int open = 0;
    std::map<std::string, int> perClient;
    net::io_context io{1};
    // Declared after io so that they are destroyed before the context they use.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    net::thread_pool pool;  // last: joined before the rest goes
};

namespace {

// One client's connection. Each pending handler holds a shared pointer to it; when a handler
// returns without starting another step, the object goes and its place is freed. Handlers run on
// the stream's strand, while the service's Answer, ClientGone and the `done` callbacks run on
// workers.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The buffer's maximum lies above the header and body limits together, so a request that uses
    // both in full still fits.
    Connection(HttpServer::Impl& server, tcp::socket socket, std::string remote, std::string local)
        : m_server(server),
          m_limits(server.limits),
          m_stream(std::move(socket)),
          m_buffer(server.limits.headerBytes + server.limits.bodyBytes + 4096),
          m_remote(std::move(remote)),
          m_local(std::move(local)) {
        beast::error_code ec;
        // Only the probe for a client that has gone is synchronous; it must not wait.
        m_stream.socket().non_blocking(true, ec);
    }
    // Counterpart of the counting in Admit: a Connection may only be created after the counts were
    // raised.
    ~Connection() { m_server.Release(m_remote); }

    // Kept out of the constructor because shared_from_this() works only once a shared_ptr owns the
    // object.
    void Start() { ReadHead(); }

private:
    void ReadHead() {
        // A parser handles a single message, so each request gets a new one. m_buffer is kept, as
        // it may already hold the start of the next request.
        m_parser.emplace();
        m_parser->header_limit(std::uint32_t(m_limits.headerBytes));
        m_parser->body_limit(m_limits.bodyBytes);
        // On a kept connection this is also how long the client may stay idle between requests.
        m_stream.expires_after(m_limits.headerTime);
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
    }

    void OnHead(beast::error_code ec) {
        if (ec) return Give(ReadRefusal(ec));
        if (auto refusal = HeadRefusal(*m_parser, m_limits)) return Give(std::move(refusal));
        m_request = HeadOf(*m_parser, m_remote, m_local);
        // Only the head is known here, so the body of a refused request is never parsed.
        if (auto refusal = m_server.service.Screen(m_request)) return Give(std::move(refusal));
        if (m_parser->is_done()) return Dispatch();
        // Such a client holds its body back until told to go on. Coming after the screening, this
        // spares it the upload when the request is refused.
        if (beast::iequals(m_request.Header("Expect").value_or(""), "100-continue")) return Continue();
        ReadBody();
    }

    void Continue() {
        // Static because the write still uses these bytes after the function has returned.
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(m_stream, net::buffer(kContinue),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->Close();
                             self->ReadBody();
                         });
    }

    void ReadBody() {
        m_stream.expires_after(m_limits.bodyTime);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->Give(ReadRefusal(ec));
                             self->m_request.body = std::move(self->m_parser->get().body());
                             self->Dispatch();
                         });
    }

    // A refusal ends the connection: what else the client sends is not a request.
    void Give(std::optional<HttpResponse> refusal) {
        // Without words for the client, as after a timeout or a lost connection, there is nothing
        // to send.
        if (!refusal) return Close();
        Send(std::move(*refusal), true);
    }

    void Dispatch() {
        // The service's work has no time limit here; Send sets the next one.
        m_stream.expires_never();
        // Captures `this` and not a shared pointer: the function is stored in a member, so a
        // shared pointer would keep the connection alive in a cycle. The worker's `self` keeps the
        // object valid during Answer.
        m_request.clientGone = [this] { return ClientGone(); };
        net::post(m_server.pool, [self = shared_from_this()] {
            HttpResponse answer;
            // Nothing above the pool task would catch an exception, and the client would be left
            // without an answer.
            try {
                answer = self->m_server.service.Answer(self->m_request);
            } catch (...) {
                answer = Refusal(500, "The daemon failed to answer this request.");
            }
            auto& stream = self->m_stream;
            // Sending goes back to the stream's strand, so that the worker touches neither the
            // socket nor m_answer for it.
            net::post(stream.get_executor(),
                      [self, answer = std::move(answer)]() mutable { self->Send(std::move(answer), false); });
        });
    }

    // Called on a worker while no read or write is under way on the socket.
    bool ClientGone() {
        char byte;
        beast::error_code ec;
        // Peeking leaves the byte in place, as it may begin the next request. On the non-blocking
        // socket, "would block" means a quiet client that is still there. End of stream or a reset
        // means gone, and a client that has closed only its sending side counts as gone too.
        m_stream.socket().receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
        return ec && ec != net::error::would_block && ec != net::error::try_again;
    }

    void Send(HttpResponse answer, bool close) {
        m_answer = std::move(answer);
        ++m_served;
        // After a failed header read there is no complete head to ask about keeping the
        // connection.
        const bool wants = m_parser && m_parser->is_header_done() && m_parser->get().keep_alive();
        // With requestsPerConnection at 2, the second answer announces the close and ends the
        // connection.
        m_close = close || !wants || m_served >= m_limits.requestsPerConnection;
        m_stream.expires_after(m_limits.sendTime);
        if (m_answer.file) return SendFileHead();
        // The write reads from the message until it completes, so the handler holds a share of it.
        auto message = std::make_shared<http::response<http::string_body>>();
        FillHead(*message, m_answer, m_request.version, !m_close);
        message->body() = std::move(m_answer.body);
        // Derives Content-Length from the body and so must follow it.
        message->prepare_payload();
        http::async_write(
            m_stream, *message,
            [self = shared_from_this(), message](beast::error_code ec, size_t) { self->Finish(!ec); });
    }

    // Beast writes only the head; the document follows as raw pieces that must add up to the
    // announced length. The serializer refers to `head`, so the handler keeps both alive.
    void SendFileHead() {
        m_fileSize = std::max(0L, m_answer.file->Size());
        m_offset = 0;
        auto head = std::make_shared<http::response<http::empty_body>>();
        FillHead(*head, m_answer, m_request.version, !m_close);
        head->content_length(std::uint64_t(m_fileSize));
        auto writer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
        http::async_write_header(m_stream, *writer,
                                 [self = shared_from_this(), head, writer](beast::error_code ec, size_t) {
                                     if (ec) return self->Finish(false);
                                     self->SendFilePiece();
                                 });
    }

    void SendFilePiece() {
        if (m_offset >= m_fileSize) return Finish(true);
        // A document of 100000 bytes goes out as 65536 and then 34464.
        m_piece.resize(std::min<size_t>(kSendPiece, size_t(m_fileSize - m_offset)));
        const long got = m_answer.file->Read(m_offset, m_piece.data(), m_piece.size());
        // The length has already been promised, so a failed or short document can no longer be
        // reported as an error. Closing the connection early is what tells the client.
        if (got <= 0) return Finish(false);
        // Renewed for each piece: the limit applies to a stalled piece, so a long document on a
        // slow line is not cut off.
        m_stream.expires_after(m_limits.sendTime);
        net::async_write(m_stream, net::buffer(m_piece.data(), size_t(got)),
                         [self = shared_from_this()](beast::error_code ec, size_t n) {
                             if (ec) return self->Finish(false);
                             self->m_offset += long(n);
                             self->SendFilePiece();
                         });
    }

    void Finish(bool sent) {
        // The callback is taken out before m_answer is cleared and runs on a worker, so it does
        // not hold up the network thread. `sent` means the bytes were handed to the system, not
        // that the client has read them.
        if (auto done = std::move(m_answer.done)) net::post(m_server.pool, [done, sent] { done(sent); });
        m_answer = {};
        if (!sent) return Close();
        if (m_close) return Drain();
        ReadHead();
    }

    // After the last answer: stop sending, and read what the client still sends for a
    // little while (into one small buffer, dropped) so that closing does not reset the
    // connection before the client has read the answer.
    void Drain() {
        beast::error_code ec;
        // Repeated on each round; once sending is shut down, a further error is of no interest.
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        m_stream.expires_after(std::min(m_limits.headerTime, std::chrono::milliseconds(2000)));
        m_piece.resize(4096);
        m_stream.async_read_some(net::buffer(m_piece),
                                 [self = shared_from_this()](beast::error_code ec, size_t n) {
                                     self->m_drained += n;
                                     // The client's own close arrives here as an error and is the
                                     // usual end.
                                     if (ec || self->m_drained > kDrainBytes) return self->Close();
                                     self->Drain();
                                 });
    }

    // Errors are ignored, as the connection is over either way. No new step is started, so the
    // object goes once the current handlers are done.
    void Close() {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        m_stream.close();
    }

    HttpServer::Impl& m_server;
    const HttpLimits& m_limits;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::string m_remote, m_local;
    std::optional<RequestParser> m_parser;
    HttpRequest m_request;
    HttpResponse m_answer;
    bool m_close = false;
    int m_served = 0;
    long m_fileSize = 0, m_offset = 0;
    size_t m_drained = 0;
    std::vector<char> m_piece;
};

// A connection refused before it is read: a short answer into an empty send buffer,
// which cannot block, and the socket is closed.
void TurnAway(tcp::socket socket, int status, const std::string& words) {
    std::ostringstream text;
    // Content-Length is the length of the words plus one for the newline after them.
    text << "HTTP/1.1 " << status << ' ' << HttpReason(status)
         << "\r\nContent-Type: text/plain; charset=utf-8\r\n"
         << (status == 503 ? "Retry-After: 5\r\n" : "") << "Content-Length: " << words.size() + 1
         << "\r\nConnection: close\r\n\r\n"
         << words << '\n';
    const std::string bytes = text.str();
    beast::error_code ec;
    socket.non_blocking(true, ec);
    socket.send(net::buffer(bytes), 0, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace

void HttpServer::Impl::Accept(tcp::acceptor& acceptor) {
    // Each socket gets a strand of its own as its executor, which keeps the handlers of one
    // connection from running at the same time.
    acceptor.async_accept(net::make_strand(io), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
        if (!ec) Admit(std::move(socket));
        // One failed accept does not end the listening; a closed acceptor or a cancelled operation
        // does.
        if (acceptor.is_open() && ec != net::error::operation_aborted) Accept(acceptor);
    });
}

void HttpServer::Impl::Admit(tcp::socket socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const auto local = socket.local_endpoint(ec);
    if (ec) return;
    const std::string address = PlainAddress(remote.address());
    if (!service.AllowsPeer(address))
        return TurnAway(std::move(socket), 403, "This computer's network is not allowed to use the scanner.");
    {
        std::lock_guard lock(countMutex);
        if (open >= limits.connections || perClient[address] >= limits.connectionsPerClient) {
            // Looking up with [] creates an entry for an address not seen before. A zero entry is
            // removed again, since no Release will come for a connection turned away.
            if (perClient[address] == 0) perClient.erase(address);
            return TurnAway(std::move(socket), 503, "Too many connections; try again shortly.");
        }
        // Raised under the same lock as the check, so that the limits hold exactly.
        ++open;
        ++perClient[address];
    }
    std::make_shared<Connection>(*this, std::move(socket), address, PlainAddress(local.address()))->Start();
}

HttpServer::HttpServer(HttpService& service, HttpLimits limits)
    : m_impl(std::make_unique<Impl>(service, limits)) {}

HttpServer::~HttpServer() = default;

int HttpServer::Bind(const std::vector<std::string>& addresses, int port, std::string& error) {
    for (const auto& text : addresses) {
        beast::error_code ec;
        const auto address = net::ip::make_address(text, ec);
        if (ec) {
            error = "not an address: " + text;
            return -1;
        }
        auto acceptor = std::make_unique<tcp::acceptor>(m_impl->io);
        const tcp::endpoint at(address, std::uint16_t(port));
        acceptor->open(at.protocol(), ec);
        // Lets a restarted daemon take its port while old connections are still winding down. It
        // has no effect on the bind unless set before it. Each step runs only if the last
        // succeeded, so `ec` keeps the first failure.
        if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(at, ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            error = "cannot listen on " + text + " port " + std::to_string(port) + ": " + ec.message();
            return -1;
        }
        // With port 0 the system picks one for the first address, and the remaining addresses are
        // then bound to that same port.
        port = acceptor->local_endpoint().port();
        m_impl->acceptors.push_back(std::move(acceptor));
    }
    return port;
}

// Blocks until Stop: each acceptor keeps an accept pending, so the loop does not run out of work.
void HttpServer::Run() {
    for (auto& acceptor : m_impl->acceptors) m_impl->Accept(*acceptor);
    m_impl->io.run();
}

// May be called from another thread. Handlers still waiting are not run, so answers under way may
// stay unsent.
void HttpServer::Stop() { m_impl->io.stop(); }

// Does everything on the calling thread, the service's answer included, and returns the whole
// response as text.
std::string HttpServer::AnswerBytes(const std::string& bytes, const std::string& remoteAddr,
                                    const std::string& localAddr) {
    auto& service = m_impl->service;
    const auto& limits = m_impl->limits;
    HttpResponse answer;
    RequestParser parser;
    parser.header_limit(std::uint32_t(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);
    // Lets the parser go on from the header into the body within one put().
    parser.eager(true);
    beast::error_code ec;
    size_t at = 0;
    // put() may use fewer bytes than it is given, so `at` advances by what it took.
    while (!ec && !parser.is_done() && at < bytes.size())
        at += parser.put(net::buffer(bytes.data() + at, bytes.size() - at), ec);
    if (!parser.got_some()) return {};  // nothing yet: a client would still be sending
    // Tells the parser that no more input comes. An unfinished request then becomes
    // partial_message, for which ReadRefusal has no answer, and the result is empty.
    if (ec == http::error::need_more || (!ec && !parser.is_done())) parser.put_eof(ec);
    std::optional<HttpResponse> refusal;
    if (!service.AllowsPeer(remoteAddr))
        refusal = Refusal(403, "This computer's network is not allowed to use the scanner.");
    else if (ec && !(refusal = ReadRefusal(ec)))
        return {};  // the request is not complete: a client would still be sending
    if (!refusal) refusal = HeadRefusal(parser, limits);
    HttpRequest request;
    if (!refusal) {
        request = HeadOf(parser, remoteAddr, localAddr);
        refusal = service.Screen(request);
    }
    if (!refusal) {
        request.body = parser.get().body();
        answer = service.Answer(request);
    } else {
        answer = std::move(*refusal);
    }
    if (answer.file) {
        // Sized for the whole document, then cut to what was read; a failed read gives an empty
        // body.
        answer.body.resize(size_t(std::max(0L, answer.file->Size())));
        const long got = answer.file->Read(0, answer.body.data(), answer.body.size());
        answer.body.resize(size_t(std::max(0L, got)));
    }
    http::response<http::string_body> message;
    FillHead(message, answer, request.version, false);
    message.body() = answer.body;
    message.prepare_payload();
    // Reported as sent before the text is returned, as there is no transfer that could fail.
    if (answer.done) answer.done(true);
    std::ostringstream out;
    out << message;
    return out.str();
}

}  // namespace lumiscand
