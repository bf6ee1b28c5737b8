/*
 * Makes one blocking HTTPS GET through WinHTTP and streams the reply to two callbacks. get checks
 * the address, sets up session, connection and request with their limits, then hands the status
 * and length to on_head and the body piece by piece to on_data. An error from either callback
 * stops the transfer and is returned as it is. Failed system calls become readable text through
 * failed and describe, and the handles close themselves on every return.
 */
#include "src/update/http.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "base/text.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"
#include "src/net/winhttp.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::update::http {

namespace {

void close_internet(HINTERNET h) { winhttp::CloseHandle(h); }
using Internet = zorl::base::UniqueHandle<HINTERNET, close_internet, nullptr>;

std::string describe(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:  // what wine reports when a wait for data runs out
        case ERROR_TIMEOUT:
            return fmt::format("the operation timed out (error {})", code);
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return fmt::format("could not connect to the server (WinHTTP error {})", code);
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return fmt::format("the server name could not be resolved (WinHTTP error {})", code);
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return fmt::format("the connection was reset or closed (WinHTTP error {})", code);
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
            return fmt::format("TLS connection failed (WinHTTP error {})", code);
        default:
            break;
    }
    // WinHTTP codes without a text of their own are caught by their range; all remaining codes are
    // described as ordinary Windows errors.
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        return fmt::format("request failed (WinHTTP error {})", code);
    }
    return zorl::base::Win32Error{code}.describe();
}

std::unexpected<std::string> failed(std::string_view what) {
    // The error code is read before anything else can replace it, so failed has to be called
    // directly after the call that went wrong.
    const DWORD code = ::GetLastError();
    return std::unexpected(fmt::format("{}: {}", what, describe(code)));
}

// Reads the header as text, because WinHTTP's plain number query yields only 32 bits and could not
// hold a length of 4 GiB or more. A missing, overlong or malformed header counts as an unknown
// length, not as an error.
std::optional<std::uint64_t> content_length(HINTERNET request) {
    wchar_t buf[32] = {};
    DWORD size = sizeof(buf);
    if (!winhttp::QueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                               buf, &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    // On success WinHTTP gives the size in bytes without the terminating null, hence the division.
    const std::wstring_view text(buf, size / sizeof(wchar_t));
    // Nineteen digits are at most 9,999,999,999,999,999,999, which still fits in 64 bits, so the
    // loop below cannot overflow.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    return n;
}

// The lower bound matters because WinHTTP takes 0 as no time limit: a limit of 0 ms becomes 1 ms.
// The upper bound is the largest int, so a long duration cannot turn negative in the cast.
int clamp_ms(std::chrono::milliseconds d) {
    return static_cast<int>(std::clamp<long long>(d.count(), 1, 0x7fffffff));
}

}  // namespace

std::string user_agent() { return fmt::format("zorl-cli-updater/{}", zorl::build::version); }

std::expected<void, std::string> get(std::string_view url, std::string_view accept,
                                     const Limits& limits, const HeadHandler& on_head,
                                     const DataHandler& on_data) {
    const std::wstring wurl = zorl::base::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 with a null pointer asks for a pointer into the given address instead of a
    // copy. The parts therefore refer to wurl, which must stay alive and unchanged while they are
    // used.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!winhttp::CrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts) ||
        parts.dwHostNameLength == 0) {
        return std::unexpected("the address is not a valid URL");
    }
    // Any other scheme is refused before a connection is opened.
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) {
        return std::unexpected("the updater only uses HTTPS addresses");
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The extra part holds the query and the fragment. The fragment is not meant for the server,
    // so "?a=1#top" is cut to "?a=1"; without a "#" the whole part is kept.
    target += extra.substr(0, extra.find(L'#'));
    if (target.empty() || target.front() != L'/') target.insert(0, 1, L'/');

    // The last argument leaves the session synchronous, so each call below returns only when it is
    // done or has failed.
    Internet session(winhttp::Open(zorl::base::widen(user_agent()).c_str(),
                                   WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failed("cannot start the HTTP client");
    // Finding and connecting to the server share the connect limit; each wait for the reply
    // or for body data has the wait limit; the whole transfer has none.
    const int wait = clamp_ms(limits.wait);
    if (!winhttp::SetTimeouts(session.get(), clamp_ms(limits.connect), clamp_ms(limits.connect),
                              wait, wait)) {
        return failed("cannot set the time limits");
    }
    // Redirects are followed, but never from HTTPS to plain HTTP.
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    if (!winhttp::SetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects,
                            sizeof(redirects))) {
        return failed("cannot set the redirect policy");
    }
    // This only records the host and port; the network is first used by SendRequest, so an
    // unreachable server shows up there.
    Internet connect(winhttp::Connect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connect) return failed("cannot reach the server");
    Internet request(winhttp::OpenRequest(connect.get(), L"GET", target.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          WINHTTP_FLAG_SECURE));
    if (!request) return failed("cannot open the request");
    // The wait for the complete reply headers has a limit of its own in WinHTTP, separate from the
    // session's receive limit, so it is set here as well.
    DWORD header_wait = static_cast<DWORD>(wait);
    // The request neither stores nor sends cookies, and the high autologon level keeps the user's
    // Windows credentials from being offered to a server by default. These options have to be in
    // place before the request is sent.
    DWORD features = WINHTTP_DISABLE_COOKIES;
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!winhttp::SetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &header_wait,
                            sizeof(header_wait)) ||
        !winhttp::SetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features,
                            sizeof(features)) ||
        !winhttp::SetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon,
                            sizeof(autologon))) {
        return failed("cannot set up the request");
    }
    const std::wstring headers = zorl::base::widen(fmt::format("Accept: {}\r\n", accept));
    if (!winhttp::AddRequestHeaders(request.get(), headers.c_str(),
                                    static_cast<DWORD>(headers.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return failed("cannot set up the request");
    }
    if (!winhttp::SendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return failed("error sending request");
    }
    // The reply's headers can be queried and its body read only after this call has succeeded.
    if (!winhttp::ReceiveResponse(request.get(), nullptr)) return failed("error receiving reply");

    ResponseHead head;
    DWORD status = 0;
    DWORD size = sizeof(status);
    // The number flag makes WinHTTP write the status as a DWORD instead of text. After followed
    // redirects it is the status of the final reply.
    if (!winhttp::QueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return failed("error reading reply");
    }
    head.status = static_cast<int>(status);
    head.content_length = content_length(request.get());
    // The caller judges the head before any body data is read here, so a refused status or length
    // ends the transfer early.
    if (auto ok = on_head(head); !ok) return ok;

    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!winhttp::ReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                               &got)) {
            return failed("error reading body");
        }
        // A successful read of zero bytes marks the end of the body and is the only way get
        // reports success.
        if (got == 0) return {};
        // The view points into the buffer that the next read overwrites, so on_data must copy what
        // it wants to keep.
        if (auto ok = on_data(std::string_view(buffer.data(), got)); !ok) return ok;
    }
}

}  // namespace zorl_cli::update::http
