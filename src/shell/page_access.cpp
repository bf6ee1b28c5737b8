/*
 * Decides whether a request is let in, given the session cookie or turned away. `check` looks at
 * Host, then the session link, then the cookie and, for upgrades and methods that change state,
 * Origin; the first test that fails refuses the request. The secret is fixed at construction and
 * shared by `session_url`, `session_cookie` and `check`, so a link or cookie made with another
 * secret does not match.
 */
#include "src/shell/page_access.hpp"

#include <fmt/format.h>

#include <array>

#include "base/hex.hpp"
#include "base/random.hpp"

namespace zorl_cli::shell {

namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of the query parameter `name` (taken as it stands, not decoded); none when absent.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
    // For `a=1&session=x` the first round passes over `a=1` and the second returns `x`. The first
    // match wins, and a part without `=` is skipped.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto part = query.substr(0, amp);
        const auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the whole length instead of stopping at the first one, so the
    // time taken does not show how many leading characters were right.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

namespace {
std::string new_secret() {
    std::array<std::uint8_t, 32> bytes{};
    zorl::base::fill_random(bytes);
    return zorl::base::hex::encode(bytes);
}
}  // namespace

PageAccess::PageAccess(std::uint16_t port) : PageAccess(port, new_secret()) {}

PageAccess::PageAccess(std::uint16_t port, std::string secret)
    : port_(port), secret_(std::move(secret)) {}

std::string PageAccess::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string PageAccess::session_url() const { return origin() + "/?session=" + secret_; }

std::string PageAccess::session_cookie() const {
    return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", session_cookie_name, secret_);
}

bool PageAccess::cookie_matches(const std::vector<std::string_view>& cookie_headers) const {
    // One matching cookie is enough, even beside others of the same name with stale values. The
    // comparison stands before `|| found` so that it runs for each of them.
    bool found = false;
    for (auto header : cookie_headers) {
        while (!header.empty()) {
            const auto semi = header.find(';');
            const auto pair = trim_blanks(header.substr(0, semi));
            const auto eq = pair.find('=');
            if (eq != std::string_view::npos &&
                trim_blanks(pair.substr(0, eq)) == session_cookie_name)
                found = equal_constant_time(trim_blanks(pair.substr(eq + 1)), secret_) || found;
            if (semi == std::string_view::npos) break;
            header.remove_prefix(semi + 1);
        }
    }
    return found;
}

Access PageAccess::check(const RequestFacts& request) const {
    const std::string host = fmt::format("127.0.0.1:{}", port_);
    if (!request.host || *request.host != host) return Access::refused;

    const auto q = request.target.find('?');
    const auto path = request.target.substr(0, q);
    // This has to come before the cookie check, because the window's first request has no cookie
    // yet. A wrong `session` value is refused even when the cookie is right; `/` without the
    // parameter goes on to the cookie check.
    if (request.method == "GET" && path == "/" && q != std::string_view::npos) {
        if (const auto given = query_value(request.target.substr(q + 1), "session"))
            return equal_constant_time(*given, secret_) ? Access::hand_off : Access::refused;
    }

    if (!cookie_matches(request.cookies)) return Access::refused;
    // A WebSocket upgrade arrives as a GET, so the method alone would not catch it. A missing
    // Origin is refused like a foreign one.
    if (request.upgrade || (request.method != "GET" && request.method != "HEAD")) {
        if (!request.origin || *request.origin != origin()) return Access::refused;
    }
    return Access::allowed;
}

// The policy does not list 'unsafe-inline', so browsers block inline scripts and styles: the page
// has to load both as files from the host.
std::vector<std::pair<std::string, std::string>> security_headers() {
    return {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
         "form-action 'self'; frame-ancestors 'none'"},
    };
}

}  // namespace zorl_cli::shell
