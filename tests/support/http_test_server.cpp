// The scripted test server: Boost.Beast parses the requests, the replies are written by
// hand so that a script can announce a wrong length, stall or hang up mid-body. One
// thread runs every connection asynchronously; delays are timers, never sleeps.
#include "tests/support/http_test_server.hpp"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.hpp"

namespace zorl::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {}  // namespace

// "/a?x=1" gives "/a", the form in which routes are looked up. Without a '?' the whole target is
// returned.
std::string ReceivedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (zorl::base::ascii_iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

Reply Reply::text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::silent() {
    Reply r;
    r.action = Action::never_answer;
    return r;
}

Reply Reply::hang_up() {
    Reply r;
    r.action = Action::close;
    return r;
}

Reply& Reply::header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

namespace {

// Answers for one path: the handler if there is one, else the script. next counts the requests
// served from the script and may run past its end.
struct Route {
    std::vector<Reply> script;
    std::size_t next = 0;
    Handler handler;
};

// Declared early because Impl keeps weak pointers to sessions, while Session needs the complete
// Impl.
class Session;

}  // namespace

struct HttpTestServer::Impl {
    // Declared first, so it is destroyed last, after the acceptor that refers to it.
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    std::uint16_t port = 0;

    // Touched on the server thread only.
    std::vector<std::weak_ptr<Session>> sessions;
    bool stopping = false;

    // Guards everything below it, which the server thread shares with the threads of the tests.
    mutable std::mutex m;
    mutable std::condition_variable arrived;
    std::map<std::string, Route, std::less<>> routes;
    std::vector<ReceivedRequest> received;
    bool stopped = false;

    void accept();
    Reply record_and_pick(ReceivedRequest req);
};

namespace {

// One connection, serving its requests one after another: read, pick a reply, write the head,
// write the body in pieces, then read again or close. Each pending operation holds a shared
// pointer to the session, which keeps it alive; the server's list does not. The plain this in the
// inner callbacks relies on that pointer.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(HttpTestServer::Impl& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    void start() { read_request(); }

    // Ends the connection and every pending operation (server thread only).
    void abort() {
        // Set before anything is cancelled: a handler that had already completed without an error
        // may still be queued, and ended() is what stops it.
        aborted_ = true;
        beast::error_code ec;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

  private:
    bool ended() const { return aborted_ || server_.stopping; }

    void read_request() {
        if (ended()) return;
        // A Beast parser serves a single message, so each request gets a new one. buffer_ is kept,
        // as it may already hold the start of the next request.
        parser_.emplace();
        // Raised to 64 MiB, since Beast's default limit for a request body is 1 MiB.
        parser_->body_limit(64 * 1024 * 1024);
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             // This is also the usual end of a kept-alive connection, when the
                             // client closes it between requests.
                             if (ec) return self->close();
                             self->on_request();
                         });
    }

    void on_request() {
        const auto& req = parser_->get();
        ReceivedRequest got;
        got.method = std::string(req.method_string());
        got.target = std::string(req.target());
        for (const auto& f : req) {
            got.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        }
        got.body = req.body();
        keep_alive_ = req.keep_alive();
        // The session keeps its own copy of the reply, so changing the route later does not affect
        // an answer under way.
        reply_ = server_.record_and_pick(std::move(got));
        sent_ = 0;

        switch (reply_.action) {
            case Reply::Action::close:
                return close();
            case Reply::Action::never_answer:
                return go_silent();
            case Reply::Action::answer:
                break;
        }
        after(reply_.delay, [this] { write_head(); });
    }

    // Runs `next` after `delay` (at once when it is zero), unless the session ended.
    template <typename F>
    void after(std::chrono::milliseconds delay, F next) {
        if (ended()) return;
        if (delay.count() <= 0) return next();
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this(), next](beast::error_code ec) {
            // Both tests are needed: a cancelled timer reports an error, but one that had expired
            // just before the session ended does not.
            if (!ec && !self->ended()) next();
        });
    }

    // Keeps the connection open without sending anything until the server stops.
    void go_silent() {
        if (ended()) return;
        // The wait never expires by itself; its handler exists to hold the session. Without it the
        // last shared pointer would go, the socket would close, and the client would see a hang-up
        // instead of silence.
        timer_.expires_at(asio::steady_timer::time_point::max());
        timer_.async_wait([self = shared_from_this()](beast::error_code) {});
    }

    void write_head() {
        const auto status = static_cast<unsigned>(reply_.status);
        out_ = fmt::format("HTTP/1.1 {} {}\r\n", status,
                           std::string_view(http::obsolete_reason(http::int_to_status(status))));
        for (const auto& h : reply_.headers) out_ += fmt::format("{}: {}\r\n", h.name, h.value);
        switch (reply_.framing) {
            case Reply::Framing::content_length:
                // The announced length may differ from the real one: a 5-byte body with
                // content_length 10 announces 10, and 5 bytes are sent.
                out_ += fmt::format("Content-Length: {}\r\n",
                                    reply_.content_length.value_or(reply_.body.size()));
                if (!keep_alive_) out_ += "Connection: close\r\n";
                break;
            case Reply::Framing::chunked:
                out_ += "Transfer-Encoding: chunked\r\n";
                if (!keep_alive_) out_ += "Connection: close\r\n";
                break;
            case Reply::Framing::until_close:
                out_ += "Connection: close\r\n";
                // Here only the end of the connection marks the end of the body, so finish() has
                // to close even if the client asked to keep it alive.
                keep_alive_ = false;
                break;
        }
        out_ += "\r\n";
        write_out([this] { next_piece(); });
    }

    template <typename F>
    void write_out(F next) {
        if (ended()) return;
        // asio::buffer only refers to out_, so the string must stay unchanged until the write
        // completes. The next piece is built only after that.
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              if (!self->ended()) next();
                          });
    }

    // The limits are tested before the end of the body, so a stall_after equal to the body size
    // stalls instead of finishing. With 10 bytes, piece_size 4 and close_after 6, pieces of 4 and
    // 2 bytes go out and the connection closes.
    void next_piece() {
        const std::size_t size = reply_.body.size();
        if (reply_.stall_after && sent_ >= *reply_.stall_after) return go_silent();
        if (reply_.close_after && sent_ >= *reply_.close_after) return close();
        if (sent_ >= size) return finish();

        std::size_t n = size - sent_;
        if (reply_.piece_size > 0) n = std::min(n, reply_.piece_size);
        // These subtractions cannot wrap, because a limit already reached has returned above. For
        // the same reason n is at least 1, and no empty chunk can end a chunked body early.
        if (reply_.stall_after) n = std::min(n, *reply_.stall_after - sent_);
        if (reply_.close_after) n = std::min(n, *reply_.close_after - sent_);
        after(reply_.piece_delay, [this, n] {
            const std::string_view piece = std::string_view(reply_.body).substr(sent_, n);
            // A chunk starts with its size in hexadecimal: 26 bytes are announced as 1a.
            out_ = reply_.framing == Reply::Framing::chunked
                       ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)
                       : std::string(piece);
            sent_ += n;
            write_out([this] { next_piece(); });
        });
    }

    void finish() {
        auto then = [this] {
            if (keep_alive_) return read_request();
            close();
        };
        if (reply_.framing == Reply::Framing::chunked) {
            // The zero-size chunk tells the client that the body is complete. A reply cut short by
            // stall_after or close_after never gets here.
            out_ = "0\r\n\r\n";
            return write_out(then);
        }
        then();
    }

    // May run after abort() has closed the socket, when a cancelled read or write reports its
    // error; the overloads taking ec let that pass without throwing.
    void close() {
        beast::error_code ec;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        socket_.close(ec);
    }

    HttpTestServer::Impl& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Reply reply_;
    std::string out_;
    std::size_t sent_ = 0;
    bool keep_alive_ = true;
    bool aborted_ = false;
};

}  // namespace

void HttpTestServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec || stopping) return;
        auto session = std::make_shared<Session>(*this, std::move(socket));
        // Finished sessions leave expired pointers behind, which are cleared at each new
        // connection so that the list does not keep growing.
        std::erase_if(sessions, [](const auto& w) { return w.expired(); });
        sessions.push_back(session);
        session->start();
        // One accept is pending at a time, and each one starts the next. After an error or a stop
        // the chain ends.
        accept();
    });
}

Reply HttpTestServer::Impl::record_and_pick(ReceivedRequest req) {
    std::unique_lock lock(m);
    const std::string path = req.path();
    // Recorded before the route is looked up, so requests for unknown paths are counted too.
    received.push_back(std::move(req));
    arrived.notify_all();
    const ReceivedRequest& got = received.back();

    auto it = routes.find(path);
    if (it == routes.end()) return Reply::text(404, "not found");
    Route& route = it->second;
    if (route.handler) {
        // The handler runs without the lock, so it can call requests() or route(), which take the
        // same mutex. It is copied first, because its route may be replaced meanwhile. It runs on
        // the server thread, so a slow one holds up every connection.
        Handler handler = route.handler;
        ReceivedRequest copy = got;
        lock.unlock();
        return handler(copy);
    }
    // The last reply repeats: a script of two gives the indexes 0, 1, 1 and so on. The script is
    // never empty, which route() ensures; otherwise size() - 1 would wrap.
    const std::size_t i = std::min(route.next, route.script.size() - 1);
    ++route.next;
    return route.script[i];
}

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system choose a free port, which is known only after the bind.
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Must come before the thread starts, since run() returns at once when there is no work.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::string HttpTestServer::url(std::string_view path) const {
    return base_url() + std::string(path);
}

void HttpTestServer::route(std::string path, Reply reply) {
    route(std::move(path), std::vector<Reply>{std::move(reply)});
}

void HttpTestServer::route(std::string path, std::vector<Reply> script) {
    if (script.empty()) script.push_back(Reply::text(404, "not found"));
    std::lock_guard lock(impl_->m);
    // Replacing a route also starts its script from the beginning.
    impl_->routes.insert_or_assign(std::move(path), Route{std::move(script), 0, {}});
}

void HttpTestServer::route(std::string path, Handler handler) {
    std::lock_guard lock(impl_->m);
    impl_->routes.insert_or_assign(std::move(path), Route{{}, 0, std::move(handler)});
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->received;
}

std::size_t HttpTestServer::request_count() const {
    std::lock_guard lock(impl_->m);
    return impl_->received.size();
}

bool HttpTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->m);
    // Counts all requests since the server was created, not just those that arrive during the
    // wait.
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= n; });
}

void HttpTestServer::stop() {
    {
        std::lock_guard lock(impl_->m);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    // Posted because the acceptor and the sessions belong to the server thread. Once they are
    // closed, run() has no work left and the thread can be joined. A handler must not call stop(),
    // as the thread would then be joining itself.
    asio::post(impl_->ioc, [impl = impl_.get()] {
        impl->stopping = true;
        beast::error_code ec;
        impl->acceptor.close(ec);
        for (auto& w : impl->sessions) {
            if (auto s = w.lock()) s->abort();
        }
        impl->sessions.clear();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace zorl::test
