// Who may talk to the page host: the window's own page and nothing else on the machine.
//
// The host listens on 127.0.0.1, where every local program can reach it, so each run has a
// secret of 32 random bytes. The window opens `/?session=<secret>`, which hands the secret
// over as an HttpOnly, SameSite=Strict cookie and redirects to `/`; from then on every
// request must carry the cookie and name the host exactly as `127.0.0.1:<port>` (so a
// page of another site that rebinds a host name to 127.0.0.1 is refused), and a request
// that changes state (any method but GET and HEAD) or opens the page's WebSocket must also
// come from the page's own origin (browsers always send Origin on both).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorl_cli::shell {

// What the access check needs of one request.
struct RequestFacts {
    std::string_view method;  // "GET", "POST", ...
    std::string_view target;  // path and query as in the request line
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::vector<std::string_view> cookies;  // every Cookie header, as sent
    bool upgrade = false;                   // a WebSocket upgrade
};

enum class Access {
    allowed,   // go on with the request
    hand_off,  // the session link: set the cookie and redirect to "/"
    refused,   // answer 403
};

class PageAccess {
  public:
    // A fresh secret from the system's random source.
    explicit PageAccess(std::uint16_t port);
    // A given secret (tests).
    PageAccess(std::uint16_t port, std::string secret);

    Access check(const RequestFacts& request) const;

    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // The link the window opens: origin() + "/?session=<secret>".
    std::string session_url() const;
    // The Set-Cookie value of the hand-off.
    std::string session_cookie() const;

  private:
    bool cookie_matches(const std::vector<std::string_view>& cookie_headers) const;

    std::uint16_t port_;
    std::string secret_;  // never logged
};

// Headers every answer of the host carries.
std::vector<std::pair<std::string, std::string>> security_headers();

// The name of the session cookie.
inline constexpr std::string_view session_cookie_name = "zorl_session";

// Compares two texts in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace zorl_cli::shell
