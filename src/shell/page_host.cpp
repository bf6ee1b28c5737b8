#include "src/shell/page_host.hpp"

#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/win_error.hpp"
#include "src/core/error.hpp"
#include "src/shell/page_access.hpp"
#include "src/shell/page_assets.hpp"

namespace zorl_cli::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view socket_path = "/api/socket";

// Beast has its own string view type.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bv(std::string_view s) { return {s.data(), s.size()}; }

Response make_response(const Request& req, http::status status, std::string_view content_type,
                       std::string body) {
    Response res{status, req.version()};
    for (const auto& [name, value] : security_headers()) res.set(bv(name), bv(value));
    if (!content_type.empty()) res.set(http::field::content_type, bv(content_type));
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response text_response(const Request& req, http::status status, std::string text) {
    return make_response(req, status, "text/plain; charset=utf-8", std::move(text));
}

RequestFacts facts_of(const Request& req) {
    RequestFacts facts;
    facts.method = sv(req.method_string());
    facts.target = sv(req.target());
    // Exactly one Host: a second one would let a proxy and this host read different names.
    if (req.count(http::field::host) == 1) facts.host = sv(req[http::field::host]);
    if (req.count(http::field::origin) == 1) facts.origin = sv(req[http::field::origin]);
    for (auto it = req.find(http::field::cookie);
         it != req.end() && it->name() == http::field::cookie; ++it)
        facts.cookies.push_back(sv(it->value()));
    facts.upgrade = websocket::is_upgrade(req);
    return facts;
}

std::string_view path_of(const Request& req) {
    const std::string_view target = sv(req.target());
    return target.substr(0, target.find('?'));
}

// The upgrade's key must be the base64 of 16 bytes, sent once; anything else is a
// malformed handshake.
bool socket_key_valid(const Request& req) {
    if (req.count(http::field::sec_websocket_key) != 1) return false;
    const auto key = zorl::base::base64::decode(sv(req[http::field::sec_websocket_key]));
    return key && key->size() == 16;
}

constexpr std::string_view log_target = "zorl_cli_lib::page_host";

// A socket error as the user reads it: Windows' own message in UTF-8 (message() gives the
// ANSI code page).
std::string socket_text(const beast::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return zorl::base::system_message(static_cast<std::uint32_t>(ec.value()));
    return ec.message();
}

// A connection that the host closes when it stops.
struct Connection {
    virtual ~Connection() = default;
    virtual void shut() = 0;
};

}  // namespace

struct PageHost::Impl {
    Impl(EventHub& hub, PageHostOptions opts)
        : events(hub),
          options(std::move(opts)),
          handlers(std::make_shared<const CallHandlers>(
              CallHandlers{options.invoke, options.open_file, options.write_clipboard})) {}

    EventHub& events;
    PageHostOptions options;
    // Held by every running call as well, so a call that outlives the host still has them.
    std::shared_ptr<const CallHandlers> handlers;
    std::optional<PageAccess> access;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;
    bool stopped = false;
    std::thread io_thread;
    // Touched on the io thread only.
    std::vector<std::weak_ptr<Connection>> live;

    // Last, so that it goes first: the connections its pending handlers still hold refer to
    // the members above.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // After a failed accept the next one starts when this timer ends, `accept_pause` later
    // (zero while accepts succeed).
    asio::steady_timer accept_retry{io};
    std::chrono::milliseconds accept_pause{0};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};

    void accept();
    void on_accept(beast::error_code ec, tcp::socket socket);
    void add_live(const std::shared_ptr<Connection>& c) {
        std::erase_if(live, [](const auto& w) { return w.expired(); });
        live.push_back(c);
    }
    Response handle(const Request& req);
};

namespace {

// The page's WebSocket: reads calls and hands each to the task pool; writes the answers and
// the events from the page's channel, one message at a time, in the channel's order.
class SocketSession final : public Connection, public std::enable_shared_from_this<SocketSession> {
  public:
    SocketSession(PageHost::Impl& host, tcp::socket socket) : host_(host), ws_(std::move(socket)) {}

    ~SocketSession() override {
        if (channel_) host_.events.unsubscribe(channel_);
    }

    void accept(Request req) {
        host_.add_live(shared_from_this());
        ws_.read_message_max(host_.options.max_body);
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::chrono::seconds(30);
        timeout.idle_timeout = 2 * host_.options.keep_alive;
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            for (const auto& [name, value] : security_headers()) res.set(bv(name), bv(value));
        }));
        ws_.async_accept(
            req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void shut() override {
        if (shut_) return;
        shut_ = true;
        if (channel_) host_.events.unsubscribe(channel_);
        beast::error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
    }

  private:
    void on_accept(beast::error_code ec) {
        if (ec || host_.stopping.load()) return shut();
        channel_ = host_.events.subscribe();
        std::weak_ptr<SocketSession> weak = weak_from_this();
        auto& io = host_.io;
        // Both run under the channel's lock on whatever thread pushes: they only post.
        channel_->set_handlers(
            [weak, &io] {
                asio::post(io, [weak] {
                    if (auto self = weak.lock()) self->flush();
                });
            },
            [weak, &io] {
                asio::post(io, [weak] {
                    if (auto self = weak.lock()) self->shut();
                });
            });
        read();
    }

    void read() {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        // A message over the limit: the stream has already closed with "too big".
        if (ec) return shut();
        const bool text = ws_.got_text();
        std::string message = beast::buffers_to_string(in_.data());
        in_.consume(in_.size());
        if (closing_) return read();
        if (!text) return close_for_policy();
        auto call = read_call(message);
        if (!call) {
            if (!call.error().id) return close_for_policy();
            (void)channel_->push(reply_message(
                *call.error().id, std::unexpected(json(std::move(call.error().message)))));
            return read();
        }
        // The call runs in the pool; it holds the page's channel and the handlers, never
        // this session, so a call that ends after the page (or the host) has gone finds a
        // closed channel and its answer is dropped.
        zorl::base::default_pool().post(
            [channel = channel_, handlers = host_.handlers, call = std::move(*call)] {
                if (channel->closed()) return;
                const auto result = run_call(call, *handlers);
                (void)channel->push(reply_message(call.id, result));
            });
        read();
    }

    // A message that cannot be answered: the socket is closed with the policy code.
    void close_for_policy() {
        closing_ = true;
        ws_.async_close(
            websocket::close_reason(websocket::close_code::policy_error, "malformed call"),
            [self = shared_from_this()](beast::error_code) {});
        read();  // until the page answers the close
    }

    void flush() {
        if (writing_ || closing_ || shut_) return;
        auto next = channel_->pop();
        if (!next) return;
        out_ = std::move(*next);
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(out_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->writing_ = false;
                            if (ec) return self->shut();
                            self->flush();
                        });
    }

    PageHost::Impl& host_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer in_;
    std::shared_ptr<PageChannel> channel_;
    std::string out_;
    bool writing_ = false;
    bool closing_ = false;
    bool shut_ = false;
};

// One HTTP connection: the page's files, and the upgrade to its socket.
class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(PageHost::Impl& host, tcp::socket socket)
        : host_(host), socket_(std::move(socket)) {}

    void start() {
        host_.add_live(shared_from_this());
        read();
    }

    void shut() override {
        done_ = true;
        beast::error_code ec;
        socket_.close(ec);
    }

  private:
    void read() {
        parser_.emplace();
        parser_->body_limit(host_.options.max_body);
        http::async_read(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (done_) return;
        if (ec == http::error::body_limit) {
            Request& req = parser_->get();
            req.keep_alive(false);
            return write(
                text_response(req, http::status::payload_too_large, "request body too large"));
        }
        if (ec) return shut();
        Request req = parser_->release();
        if (websocket::is_upgrade(req) && path_of(req) == socket_path) {
            // Who asks is checked first: a caller without access learns nothing more.
            if (host_.access->check(facts_of(req)) != Access::allowed) {
                req.keep_alive(false);
                return write(text_response(req, http::status::forbidden, "forbidden"));
            }
            if (!socket_key_valid(req)) {
                req.keep_alive(false);
                return write(
                    text_response(req, http::status::bad_request, "bad Sec-WebSocket-Key"));
            }
            done_ = true;
            std::make_shared<SocketSession>(host_, std::move(socket_))->accept(std::move(req));
            return;
        }
        write(host_.handle(req));
    }

    void write(Response res) {
        res_ = std::move(res);
        http::async_write(socket_, res_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || !self->res_.keep_alive()) {
                                  beast::error_code ignored;
                                  self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
                                  return self->shut();
                              }
                              self->read();
                          });
    }

    PageHost::Impl& host_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response res_;
    bool done_ = false;
};

}  // namespace

void PageHost::Impl::accept() {
    if (options.accept_fault) {
        if (const int fault = options.accept_fault(); fault != 0) {
            asio::post(io, [this, fault] {
                on_accept(beast::error_code(fault, boost::system::system_category()),
                          tcp::socket(io));
            });
            return;
        }
    }
    acceptor.async_accept(
        [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void PageHost::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
    if (stopping.load() || !acceptor.is_open()) return;
    if (!ec) {
        accept_pause = std::chrono::milliseconds(0);
        std::make_shared<HttpSession>(*this, std::move(socket))->start();
        return accept();
    }
    // A failure that lasts (no handles left) would fail again at once: pause, longer each
    // time, and say so once for the whole run of failures.
    if (accept_pause.count() == 0) {
        zorl::base::log::warn(log_target, "页面服务接受连接失败，稍后重试：{}", socket_text(ec));
        accept_pause = options.accept_retry_first;
    } else {
        accept_pause = std::min(2 * accept_pause, options.accept_retry_max);
    }
    accept_retry.expires_after(accept_pause);
    accept_retry.async_wait([this](beast::error_code wait_ec) {
        if (wait_ec || stopping.load() || !acceptor.is_open()) return;
        accept();
    });
}

Response PageHost::Impl::handle(const Request& req) {
    switch (access->check(facts_of(req))) {
        case Access::refused:
            return text_response(req, http::status::forbidden, "forbidden");
        case Access::hand_off: {
            auto res = make_response(req, http::status::see_other, "", "");
            res.set(http::field::location, "/");
            res.set(http::field::set_cookie, bv(access->session_cookie()));
            return res;
        }
        case Access::allowed:
            break;
    }

    const std::string_view path = path_of(req);
    if (path == socket_path)
        return text_response(req, http::status::upgrade_required, "WebSocket only");
    if (path.starts_with("/api/")) return text_response(req, http::status::not_found, "not found");

    const auto asset = find_page_asset(path == "/" ? std::string_view("/index.html") : path);
    if (!asset) return text_response(req, http::status::not_found, "not found");
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return text_response(req, http::status::method_not_allowed, "method not allowed");
    auto res = make_response(req, http::status::ok, asset->content_type, std::string(asset->body));
    if (req.method() == http::verb::head) {
        res.body().clear();
        res.content_length(asset->body.size());
    }
    return res;
}

PageHost::PageHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageHost::~PageHost() { stop(); }

std::expected<std::unique_ptr<PageHost>, std::string> PageHost::start(EventHub& events,
                                                                      PageHostOptions options) {
    auto impl = std::make_unique<Impl>(events, std::move(options));
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Nobody else may bind the same port while the host listens.
        BOOL exclusive = TRUE;
        ::setsockopt(impl->acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
        impl->acceptor.bind(endpoint, ec);
    }
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(fmt::format("无法监听本机端口：{}", socket_text(ec)));
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return std::unexpected(fmt::format("无法监听本机端口：{}", socket_text(ec)));
    impl->access = impl->options.secret ? PageAccess(impl->port, *impl->options.secret)
                                        : PageAccess(impl->port);
    impl->accept();
    try {
        impl->io_thread = std::thread([p = impl.get()] {
            // The host's one thread lives as long as the client: it keeps only the stack it
            // uses.
            zorl::base::release_unused_stack();
            for (;;) {
                try {
                    p->io.run();
                    return;
                } catch (const std::exception&) {
                    // A handler that threw (out of memory) loses its connection only.
                }
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("无法启动页面服务：{}", exception_text(e)));
    }
    return std::unique_ptr<PageHost>(new PageHost(std::move(impl)));
}

std::uint16_t PageHost::port() const { return impl_->port; }

std::string PageHost::origin() const { return impl_->access->origin(); }

std::string PageHost::session_url() const { return impl_->access->session_url(); }

void PageHost::stop() {
    auto& d = *impl_;
    {
        std::lock_guard lock(d.stop_mutex);
        if (d.stopped) return;
        d.stopped = true;
    }
    d.stopping.store(true);
    // From here on no call's answer and no event reaches a page.
    d.events.close_all();
    if (d.io_thread.joinable()) {
        // The io thread never waits for a call, so this runs at once.
        std::promise<void> closed;
        asio::post(d.io, [&d, &closed] {
            beast::error_code ec;
            d.acceptor.close(ec);
            d.accept_retry.cancel();
            for (auto& weak : d.live)
                if (auto c = weak.lock()) c->shut();
            d.live.clear();
            closed.set_value();
        });
        closed.get_future().wait_for(std::chrono::seconds(5));
        d.io.stop();
        d.io_thread.join();
    }
    beast::error_code ec;
    d.acceptor.close(ec);
}

}  // namespace zorl_cli::shell
