#include "src/shell/page_host.hpp"

#include <winsock2.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "src/shell/page_access.hpp"
#include "src/shell/page_assets.hpp"

namespace zorl_cli::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;

std::vector<FileFilter> default_file_filters() { return {{"sing-box 配置", {"json"}}}; }

namespace {

using Request = http::request<http::string_body>;

// Beast has its own string view type.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bv(std::string_view s) { return {s.data(), s.size()}; }
using Response = http::response<http::string_body>;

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

Response json_response(const Request& req, http::status status, const json& body) {
    return make_response(req, status, "application/json; charset=utf-8",
                         body.dump(-1, ' ', false, json::error_handler_t::replace));
}

Response ok_reply(const Request& req, json value) {
    json body = json::object();
    body["ok"] = std::move(value);
    return json_response(req, http::status::ok, body);
}

Response err_reply(const Request& req, http::status status, json value) {
    json body = json::object();
    body["err"] = std::move(value);
    return json_response(req, status, body);
}

Response text_response(const Request& req, http::status status, std::string text) {
    return make_response(req, status, "text/plain; charset=utf-8", std::move(text));
}

// "%xx" escapes decoded; none for a broken escape.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// The request body as a JSON object; an empty body is the empty object.
std::optional<json> body_object(const Request& req) {
    if (req.body().empty()) return json::object();
    auto value = json::parse(req.body(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// The connection's socket as Beast reads it: a read waits for data in short slices and
// gives up once the host is stopping (a blocked receive is not reliably woken by another
// thread's shutdown of the socket).
struct StoppableStream {
    tcp::socket& socket;
    const std::atomic<bool>& stopping;

    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        for (;;) {
            if (stopping.load()) {
                ec = asio::error::operation_aborted;
                return 0;
            }
            WSAPOLLFD pfd{};
            pfd.fd = socket.native_handle();
            pfd.events = POLLRDNORM;
            const int ready = ::WSAPoll(&pfd, 1, 200);
            if (ready < 0) {
                ec = beast::error_code(::WSAGetLastError(), asio::error::get_system_category());
                return 0;
            }
            if (ready > 0) return socket.read_some(buffers, ec);
        }
    }
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const auto n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <typename Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        return socket.write_some(buffers, ec);
    }
    template <typename Buffers>
    std::size_t write_some(const Buffers& buffers) {
        return socket.write_some(buffers);
    }
};

constexpr std::string_view bad_body_text = "请求内容不是 JSON 对象";

}  // namespace

struct PageHost::Impl {
    struct Connection {
        std::thread thread;
        std::shared_ptr<tcp::socket> socket;
        std::shared_ptr<std::atomic<bool>> done;
    };

    Impl(EventHub& hub, PageHostOptions opts) : events(hub), options(std::move(opts)) {}

    EventHub& events;
    PageHostOptions options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::optional<PageAccess> access;
    std::atomic<bool> stopping{false};
    std::thread accept_thread;
    std::mutex mutex;  // connections, stopped
    std::list<Connection> connections;
    bool stopped = false;

    void accept_loop();
    void reap_finished();
    void serve(tcp::socket& socket);
    Response handle(Request& req);
    void serve_events(tcp::socket& socket, const Request& req);
    Response invoke(const Request& req, std::string_view command);
    Response open_file(const Request& req);
    Response clipboard(const Request& req);
};

void PageHost::Impl::reap_finished() {
    std::list<Connection> finished;
    {
        std::lock_guard lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done->load()) {
                auto next = std::next(it);
                finished.splice(finished.end(), connections, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        c.thread.join();
        beast::error_code ec;
        c.socket->close(ec);
    }
}

void PageHost::Impl::accept_loop() {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(io);
        beast::error_code ec;
        acceptor.accept(*socket, ec);
        if (stopping.load()) {
            socket->close(ec);
            return;
        }
        if (ec) continue;
        reap_finished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex);
        try {
            std::thread t([this, socket, done] {
                serve(*socket);
                beast::error_code ignored;
                socket->shutdown(tcp::socket::shutdown_both, ignored);
                done->store(true);
            });
            connections.push_back(Connection{std::move(t), socket, done});
        } catch (const std::system_error&) {
            socket->close(ec);  // no thread for it: the connection is dropped
        }
    }
}

void PageHost::Impl::serve(tcp::socket& socket) {
    StoppableStream stream{socket, stopping};
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(options.max_body);
        beast::error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec == http::error::body_limit) {
            Request& req = parser.get();
            req.keep_alive(false);
            auto res =
                text_response(req, http::status::payload_too_large, "request body too large");
            http::write(socket, res, ec);
            return;
        }
        if (ec) return;
        Request req = parser.release();
        const bool is_events = req.target() == "/api/events" && req.method() == http::verb::get;
        if (is_events) {
            serve_events(socket, req);
            return;
        }
        auto res = handle(req);
        http::write(socket, res, ec);
        if (ec || !res.keep_alive()) return;
    }
}

namespace {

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
    return facts;
}

}  // namespace

Response PageHost::Impl::handle(Request& req) {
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

    const std::string_view target = sv(req.target());
    const std::string_view path = target.substr(0, target.find('?'));
    const bool post = req.method() == http::verb::post;

    constexpr std::string_view invoke_prefix = "/api/invoke/";
    if (path.starts_with(invoke_prefix)) {
        if (!post)
            return text_response(req, http::status::method_not_allowed, "method not allowed");
        const auto command = percent_decode(path.substr(invoke_prefix.size()));
        if (!command || command->empty())
            return text_response(req, http::status::not_found, "not found");
        return invoke(req, *command);
    }
    if (path == "/api/dialog/open-file" || path == "/api/clipboard") {
        if (!post)
            return text_response(req, http::status::method_not_allowed, "method not allowed");
        return path == "/api/clipboard" ? clipboard(req) : open_file(req);
    }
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

Response PageHost::Impl::invoke(const Request& req, std::string_view command) {
    auto args = body_object(req);
    if (!args) return err_reply(req, http::status::bad_request, bad_body_text);
    if (!options.invoke) return err_reply(req, http::status::service_unavailable, "命令尚不可用");
    try {
        auto result = options.invoke(command, *args);
        if (result) return ok_reply(req, std::move(*result));
        return err_reply(req, http::status::ok, std::move(result.error()));
    } catch (const std::exception& e) {
        return err_reply(req, http::status::internal_server_error, e.what());
    }
}

Response PageHost::Impl::open_file(const Request& req) {
    auto args = body_object(req);
    if (!args) return err_reply(req, http::status::bad_request, bad_body_text);
    std::vector<FileFilter> filters;
    if (auto it = args->find("filters"); it != args->end() && it->is_array()) {
        for (const auto& f : *it) {
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
                !f.contains("extensions") || !f["extensions"].is_array())
                return err_reply(req, http::status::bad_request, bad_body_text);
            FileFilter filter{f["name"].get<std::string>(), {}};
            for (const auto& e : f["extensions"]) {
                if (!e.is_string()) return err_reply(req, http::status::bad_request, bad_body_text);
                filter.extensions.push_back(e.get<std::string>());
            }
            filters.push_back(std::move(filter));
        }
    }
    if (filters.empty()) filters = default_file_filters();
    if (!options.open_file) return err_reply(req, http::status::ok, "无法打开文件选择框");
    auto chosen = options.open_file(filters);
    if (!chosen) return err_reply(req, http::status::ok, chosen.error());
    return ok_reply(req, *chosen ? json(**chosen) : json(nullptr));
}

Response PageHost::Impl::clipboard(const Request& req) {
    auto args = body_object(req);
    if (!args) return err_reply(req, http::status::bad_request, bad_body_text);
    const auto it = args->find("text");
    if (it == args->end() || !it->is_string())
        return err_reply(req, http::status::bad_request, "缺少要复制的文本");
    if (!options.write_clipboard) return err_reply(req, http::status::ok, "无法写入剪贴板");
    auto written = options.write_clipboard(it->get_ref<const std::string&>());
    if (!written) return err_reply(req, http::status::ok, written.error());
    return ok_reply(req, nullptr);
}

void PageHost::Impl::serve_events(tcp::socket& socket, const Request& req) {
    if (access->check(facts_of(req)) != Access::allowed) {
        beast::error_code ec;
        auto res = text_response(req, http::status::forbidden, "forbidden");
        res.keep_alive(false);
        http::write(socket, res, ec);
        return;
    }
    auto page = events.subscribe();
    const auto native = socket.native_handle();
    // A page that falls behind is cut off from the emitting thread: shutting the socket
    // down ends a write that waits for the page to read.
    page->set_on_close([native] { ::shutdown(native, SD_BOTH); });

    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n";
    for (const auto& [name, value] : security_headers())
        head += fmt::format("{}: {}\r\n", name, value);
    head += "Connection: keep-alive\r\n\r\n";

    beast::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    while (!ec) {
        auto frame = page->next(options.keep_alive);
        if (frame) {
            asio::write(socket, asio::buffer(*frame), ec);
        } else if (page->closed()) {
            break;
        } else {
            asio::write(socket, asio::buffer(std::string_view(": keep-alive\n\n")), ec);
        }
    }
    page->set_on_close({});
    events.unsubscribe(page);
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
    if (ec) return std::unexpected(fmt::format("无法监听本机端口：{}", ec.message()));
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return std::unexpected(fmt::format("无法监听本机端口：{}", ec.message()));
    impl->access = impl->options.secret ? PageAccess(impl->port, *impl->options.secret)
                                        : PageAccess(impl->port);
    try {
        impl->accept_thread = std::thread([p = impl.get()] { p->accept_loop(); });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("无法启动页面服务：{}", e.what()));
    }
    return std::unique_ptr<PageHost>(new PageHost(std::move(impl)));
}

std::uint16_t PageHost::port() const { return impl_->port; }

std::string PageHost::origin() const { return impl_->access->origin(); }

std::string PageHost::session_url() const { return impl_->access->session_url(); }

void PageHost::stop() {
    auto& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        if (d.stopped) return;
        d.stopped = true;
    }
    d.stopping.store(true);
    if (d.accept_thread.joinable()) {
        // Wake the blocking accept with a connection of our own.
        asio::io_context io;
        tcp::socket wake(io);
        beast::error_code ec;
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), d.port), ec);
        d.accept_thread.join();
        wake.close(ec);
    }
    beast::error_code ec;
    d.acceptor.close(ec);
    d.events.close_all();
    std::list<Impl::Connection> all;
    {
        std::lock_guard lock(d.mutex);
        all.swap(d.connections);
    }
    for (auto& c : all) ::shutdown(c.socket->native_handle(), SD_BOTH);
    for (auto& c : all) {
        c.thread.join();
        c.socket->close(ec);
    }
}

}  // namespace zorl_cli::shell
