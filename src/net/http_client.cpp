// WinHTTP in asynchronous mode: every step of a request is started and then waited for
// with the request's deadline and stop token, so the waiting thread itself is the watchdog.
// When the deadline passes or a stop comes it closes the request handle (which cancels
// whatever WinHTTP was doing) and reports a time-out or the cancel. No other thread ever touches
// the handle, so a closed handle value is never used again.
//
// What WinHTTP may still write after such a close (the read buffer, the request body)
// lives in the exchange record, which WinHTTP's callback keeps alive until the handle's
// final HANDLE_CLOSING notification.
#include "src/net/http_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <fmt/format.h>
#include <mutex>

#include "base/text.hpp"
#include "base/win.hpp"
#include "src/net/winhttp.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::http_client {

namespace {

using Clock = std::chrono::steady_clock;
using zorl::base::narrow;
using zorl::base::widen;

constexpr DWORD connect_limit_ms = 10'000;

void close_internet(HINTERNET h) { winhttp::CloseHandle(h); }

// Certificate and handshake failures: no connection could be made. Under wine an untrusted
// certificate is 12157 (SECURE_CHANNEL_ERROR), on Windows 12175.
bool is_tls_failure(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return true;
        default:
            return false;
    }
}

std::string describe_code(DWORD code) {
    std::string_view text =
        is_tls_failure(code)
            ? "TLS connection failed (certificate not trusted or handshake refused)"
            : "";
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            text = "operation timed out";
            break;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            text = "could not connect to the server";
            break;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            text = "the server name could not be resolved";
            break;
        case ERROR_WINHTTP_CONNECTION_ERROR:
            text = "the connection was reset or closed";
            break;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            text = "the server sent an invalid reply";
            break;
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            text = "the request was cancelled";
            break;
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            text = "invalid URL";
            break;
        default:
            break;
    }
    if (!text.empty()) return fmt::format("{} (WinHTTP error {})", text, code);
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        return fmt::format("WinHTTP error {}", code);
    }
    return zorl::base::Win32Error{code}.describe();
}

ErrorKind kind_of(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            return ErrorKind::timeout;
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return ErrorKind::connect;
        default:
            return is_tls_failure(code) ? ErrorKind::connect : ErrorKind::other;
    }
}

RequestError error_from(DWORD code) {
    return RequestError{kind_of(code), code, describe_code(code)};
}

RequestError deadline_error() {
    return RequestError{ErrorKind::timeout, ERROR_WINHTTP_TIMEOUT,
                        fmt::format("the request's time limit ran out (WinHTTP error {})",
                                    static_cast<unsigned long>(ERROR_WINHTTP_TIMEOUT))};
}

RequestError cancelled_error() { return error_from(ERROR_WINHTTP_OPERATION_CANCELLED); }

RequestError usage_error(std::string message) {
    return RequestError{ErrorKind::other, 0, std::move(message)};
}

// A header name is an HTTP token; a value may hold no line break or NUL.
bool valid_header(const Header& h) {
    if (h.name.empty()) return false;
    for (unsigned char c : h.name) {
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool valid_method(std::string_view m) {
    return !m.empty() && std::ranges::all_of(m, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

}  // namespace

namespace detail {

// The WinHTTP session that all copies of a client share. It is opened by the first request
// (which also loads WinHTTP), so a client that sends nothing costs the process nothing of
// WinHTTP's; a request that cannot open it fails, and the next one tries again.
struct Session {
    Session() = default;
    ~Session() {
        if (handle != nullptr) close_internet(handle);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::expected<HINTERNET, RequestError> open();

    std::mutex m;
    HINTERNET handle = nullptr;
};

// One request: its handles (used by the waiting thread only) and the completion record
// that WinHTTP's callback fills in.
struct Exchange {
    std::shared_ptr<Session> session;  // released with the handles, never by the callback
    HINTERNET connect = nullptr;
    HINTERNET request = nullptr;
    std::optional<Clock::time_point> deadline;
    std::stop_token stop;
    std::optional<RequestError> failure;  // sticky: every later call reports it again
    bool at_end = false;

    // Owned here because WinHTTP may use them until the handle has closed.
    std::string body;
    std::vector<char> buffer;

    std::mutex m;
    std::condition_variable_any cv;
    bool done = false;
    DWORD completion = 0;
    DWORD error = 0;
    DWORD bytes = 0;

    void complete(DWORD what, DWORD err, DWORD count) {
        {
            std::lock_guard lock(m);
            done = true;
            completion = what;
            error = err;
            bytes = count;
        }
        cv.notify_all();
    }

    // Closes the handles (the request first); WinHTTP then cancels what is pending.
    void close() {
        if (request != nullptr) close_internet(std::exchange(request, nullptr));
        if (connect != nullptr) close_internet(std::exchange(connect, nullptr));
        session.reset();
    }

    RequestError fail(RequestError e) {
        close();
        failure = e;
        return e;
    }

    // Starts one asynchronous step and waits for its completion within the deadline.
    // The result is the byte count the completion reported.
    template <typename Start>
    std::expected<DWORD, RequestError> step(Start start) {
        if (failure) return std::unexpected(*failure);
        if (stop.stop_requested()) return std::unexpected(fail(cancelled_error()));
        if (deadline && Clock::now() >= *deadline) return std::unexpected(fail(deadline_error()));
        {
            std::lock_guard lock(m);
            done = false;
        }
        if (!start()) return std::unexpected(fail(error_from(::GetLastError())));
        std::unique_lock lock(m);
        const bool finished = deadline ? cv.wait_until(lock, stop, *deadline, [&] { return done; })
                                       : cv.wait(lock, stop, [&] { return done; });
        if (!finished) {
            lock.unlock();
            return std::unexpected(
                fail(stop.stop_requested() ? cancelled_error() : deadline_error()));
        }
        if (completion == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
            const DWORD err = error;
            lock.unlock();
            return std::unexpected(fail(error_from(err)));
        }
        return bytes;
    }
};

}  // namespace detail

namespace {

using detail::Exchange;

// The context value of a request handle: one strong reference to its exchange, dropped
// when WinHTTP reports the handle closed.
using CallbackRef = std::shared_ptr<Exchange>;

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (context == 0) return;
    auto* ref = reinterpret_cast<CallbackRef*>(context);
    Exchange& x = **ref;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            x.complete(status, 0, 0);
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            x.complete(status, 0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            x.complete(status, 0, length);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            x.complete(status, static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            delete ref;
            break;
        default:
            break;
    }
}

// "Name: value" lines after the status line of the raw header block.
std::vector<Header> parse_headers(std::string_view raw) {
    std::vector<Header> out;
    bool first = true;
    while (!raw.empty()) {
        const std::size_t eol = raw.find("\r\n");
        std::string_view line = raw.substr(0, eol);
        raw.remove_prefix(eol == std::string_view::npos ? raw.size() : eol + 2);
        if (std::exchange(first, false) || line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        out.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return out;
}

std::optional<std::wstring> query_raw_headers(HINTERNET request) {
    DWORD size = 0;
    winhttp::QueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (!winhttp::QueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                               WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

}  // namespace

// ------------------------------------------------------------------------- Response

Response::Response(std::shared_ptr<detail::Exchange> exchange, int status,
                   std::vector<Header> headers)
    : exchange_(std::move(exchange)), status_(status), headers_(std::move(headers)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        if (exchange_) exchange_->close();
        exchange_ = std::move(other.exchange_);
        status_ = other.status_;
        headers_ = std::move(other.headers_);
    }
    return *this;
}

Response::~Response() {
    if (exchange_) exchange_->close();
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers_) {
        if (zorl::base::ascii_iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    const auto v = header("content-length");
    if (!v || v->empty() || v->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::expected<std::string, RequestError> Response::read_some(std::size_t max) {
    Exchange& x = *exchange_;
    if (x.failure) return std::unexpected(*x.failure);
    if (x.at_end || max == 0) return std::string();

    const auto available = x.step([&] { return winhttp::QueryDataAvailable(x.request, nullptr); });
    if (!available) return std::unexpected(available.error());
    if (*available == 0) {
        x.at_end = true;
        return std::string();
    }
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>({*available, max, 1u << 20}));
    x.buffer.resize(want);
    const auto got =
        x.step([&] { return winhttp::ReadData(x.request, x.buffer.data(), want, nullptr); });
    if (!got) return std::unexpected(got.error());
    if (*got == 0) x.at_end = true;
    return std::string(x.buffer.data(), std::min<std::size_t>(*got, want));
}

std::expected<std::string, RequestError> Response::read_all(std::size_t limit) {
    std::string body;
    for (;;) {
        // One byte more than the room left tells a body that is too large.
        const std::size_t room = limit - std::min(limit, body.size());
        auto piece = read_some(room < 64 * 1024 ? room + 1 : 64 * 1024);
        if (!piece) return std::unexpected(piece.error());
        if (piece->empty()) return body;
        body += *piece;
        if (body.size() > limit) {
            return std::unexpected(
                usage_error(fmt::format("the body is larger than {} bytes", limit)));
        }
    }
}

// ------------------------------------------------------------------------- Session

std::expected<HINTERNET, RequestError> detail::Session::open() {
    std::lock_guard lock(m);
    if (handle != nullptr) return handle;
    auto failed = [](DWORD code) {
        return std::unexpected(
            RequestError{ErrorKind::other, code,
                         fmt::format("the HTTP client could not start: {}", describe_code(code))});
    };
    if (const DWORD code = winhttp::load(); code != 0) return failed(code);
    HINTERNET h = winhttp::Open(widen(user_agent()).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (h == nullptr) return failed(::GetLastError());
    // No resolve, send or receive limit of the client's own; 10 s to connect.
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!winhttp::SetTimeouts(h, 0, static_cast<int>(connect_limit_ms), 0, 0) ||
        !winhttp::SetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof(redirects)) ||
        winhttp::SetStatusCallback(
            h, on_status, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        const DWORD code = ::GetLastError();
        close_internet(h);
        return failed(code);
    }
    handle = h;
    return handle;
}

// ------------------------------------------------------------------------- Client

std::expected<Response, RequestError> Client::send(const Request& request) const {
    auto x = std::make_shared<Exchange>();
    x->session = session_;
    if (request.timeout) x->deadline = Clock::now() + *request.timeout;
    x->stop = request.stop;

    if (!valid_method(request.method))
        return std::unexpected(usage_error("invalid request method"));
    for (const auto& h : request.headers) {
        if (!valid_header(h)) return std::unexpected(usage_error("invalid request header"));
    }
    const auto session = session_->open();
    if (!session) return std::unexpected(session.error());

    const std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!winhttp::CrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        return std::unexpected(usage_error("invalid URL"));
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        return std::unexpected(usage_error("unsupported URL scheme"));
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    extra = extra.substr(0, extra.find(L'#'));  // a fragment is never sent
    target += extra;
    if (target.empty() || target.front() != L'/') target.insert(0, 1, L'/');
    if (host.empty()) return std::unexpected(usage_error("invalid URL"));

    x->connect = winhttp::Connect(*session, host.c_str(), parts.nPort, 0);
    if (x->connect == nullptr) return std::unexpected(x->fail(error_from(::GetLastError())));
    const std::wstring method = widen(request.method);
    x->request =
        winhttp::OpenRequest(x->connect, method.c_str(), target.c_str(), nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                             parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (x->request == nullptr) return std::unexpected(x->fail(error_from(::GetLastError())));

    // From here on WinHTTP holds a reference to the exchange until the handle has closed.
    auto* ref = new CallbackRef(x);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
    if (!winhttp::SetOption(x->request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
        const DWORD err = ::GetLastError();
        x->close();  // the handle had no context yet: its closing notification ignores it
        delete ref;
        x->failure = error_from(err);
        return std::unexpected(*x->failure);
    }

    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!winhttp::SetOption(x->request, WINHTTP_OPTION_DISABLE_FEATURE, &features,
                            sizeof(features)) ||
        !winhttp::SetOption(x->request, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon,
                            sizeof(autologon))) {
        return std::unexpected(x->fail(error_from(::GetLastError())));
    }
    if (x->deadline) {
        // Socket waits end shortly after the deadline too, so that nothing WinHTTP does
        // for this request outlives it for long (the deadline itself is enforced above).
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*x->deadline - Clock::now());
        const int wait_ms =
            static_cast<int>(std::clamp<long long>(left.count() + 1000, 1000, 0x7fffffff));
        if (!winhttp::SetTimeouts(x->request, 0, static_cast<int>(connect_limit_ms), wait_ms,
                                  wait_ms)) {
            return std::unexpected(x->fail(error_from(::GetLastError())));
        }
    }

    if (!request.headers.empty()) {
        std::wstring lines;
        for (const auto& h : request.headers) lines += widen(h.name + ": " + h.value + "\r\n");
        if (!winhttp::AddRequestHeaders(x->request, lines.c_str(), static_cast<DWORD>(lines.size()),
                                        WINHTTP_ADDREQ_FLAG_ADD)) {
            return std::unexpected(x->fail(error_from(::GetLastError())));
        }
    }

    x->body = request.body;
    const DWORD body_size = static_cast<DWORD>(x->body.size());
    auto sent = x->step([&] {
        return winhttp::SendRequest(x->request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                    body_size ? x->body.data() : WINHTTP_NO_REQUEST_DATA, body_size,
                                    body_size, context);
    });
    if (!sent) return std::unexpected(sent.error());
    auto received = x->step([&] { return winhttp::ReceiveResponse(x->request, nullptr); });
    if (!received) return std::unexpected(received.error());

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!winhttp::QueryHeaders(x->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::unexpected(x->fail(error_from(::GetLastError())));
    }
    const auto raw = query_raw_headers(x->request);
    if (!raw) return std::unexpected(x->fail(error_from(::GetLastError())));
    return Response(std::move(x), static_cast<int>(status), parse_headers(narrow(*raw)));
}

// ------------------------------------------------------------------------- build

std::string user_agent() { return fmt::format("zorl-cli/{}", zorl::build::version); }

std::expected<Client, AppError> build() { return Client(std::make_shared<detail::Session>()); }

}  // namespace zorl_cli::http_client
