// The shared HTTP client ignores every proxy setting: the WinHTTP default proxy, the
// per-user Internet proxy and the proxy environment variables all point at a recording
// stand-in proxy, and requests still go straight to the server.
#include "src/net/http_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/http_test_server.hpp"

namespace zorl::test {
// A GET through WinINet with the per-user ("preconfigured") proxy settings
// (wininet_get.cpp: wininet.h and winhttp.h do not go together).
void get_with_wininet_user_proxy(const std::string& url);
}  // namespace zorl::test

namespace zorl_cli::http_client {
namespace {

using zorl::test::get_with_wininet_user_proxy;

using zorl::base::widen;
using zorl::test::HttpTestServer;
using zorl::test::Reply;

constexpr wchar_t internet_settings[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t winhttp_connections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// A registry value as it was (or its absence), put back on destruction.
class SavedValue {
  public:
    SavedValue(HKEY root, std::wstring subkey, std::wstring name)
        : root_(root), subkey_(std::move(subkey)), name_(std::move(name)) {
        DWORD type = 0, size = 0;
        if (::RegGetValueW(root_, subkey_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                           nullptr, &size) == ERROR_SUCCESS) {
            std::vector<BYTE> data(size);
            if (::RegGetValueW(root_, subkey_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                               &type, data.data(), &size) == ERROR_SUCCESS) {
                data.resize(size);
                old_.emplace(type, std::move(data));
            }
        }
    }
    ~SavedValue() {
        if (old_) {
            ::RegSetKeyValueW(root_, subkey_.c_str(), name_.c_str(), old_->first,
                              old_->second.data(), static_cast<DWORD>(old_->second.size()));
        } else {
            ::RegDeleteKeyValueW(root_, subkey_.c_str(), name_.c_str());
        }
    }
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;

  private:
    HKEY root_;
    std::wstring subkey_, name_;
    std::optional<std::pair<DWORD, std::vector<BYTE>>> old_;
};

// Every proxy setting a program could honour, pointed at `proxy`.
class ProxyEverywhere {
  public:
    explicit ProxyEverywhere(const std::wstring& proxy) {
        WINHTTP_PROXY_INFO info{};
        info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        std::wstring name = proxy;
        info.lpszProxy = name.data();
        EXPECT_TRUE(::WinHttpSetDefaultProxyConfiguration(&info));

        const DWORD one = 1;
        ::RegSetKeyValueW(HKEY_CURRENT_USER, internet_settings, L"ProxyEnable", REG_DWORD, &one,
                          sizeof(one));
        ::RegSetKeyValueW(HKEY_CURRENT_USER, internet_settings, L"ProxyServer", REG_SZ,
                          proxy.c_str(), static_cast<DWORD>((proxy.size() + 1) * sizeof(wchar_t)));
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, internet_settings, L"ProxyOverride");
        for (const wchar_t* var : {L"http_proxy", L"HTTP_PROXY", L"https_proxy", L"HTTPS_PROXY",
                                   L"all_proxy", L"ALL_PROXY"}) {
            env_.push_back(std::make_unique<zorl::test::ScopedEnv>(var, L"http://" + proxy));
        }
    }

  private:
    // Declared first, so destroyed last: the values come back after everything else.
    SavedValue winhttp_{HKEY_LOCAL_MACHINE, winhttp_connections, L"WinHttpSettings"};
    SavedValue enable_{HKEY_CURRENT_USER, internet_settings, L"ProxyEnable"};
    SavedValue server_{HKEY_CURRENT_USER, internet_settings, L"ProxyServer"};
    SavedValue override_{HKEY_CURRENT_USER, internet_settings, L"ProxyOverride"};
    std::vector<std::unique_ptr<zorl::test::ScopedEnv>> env_;
};

// A GET through a WinHTTP session that uses the default proxy configuration.
void get_with_winhttp_default_proxy(const std::string& url) {
    zorl::base::UniqueHandle<HINTERNET, ::WinHttpCloseHandle, nullptr> session(
        ::WinHttpOpen(L"control", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, 0));
    ASSERT_TRUE(session.valid());
    ::WinHttpSetTimeouts(session.get(), 2000, 2000, 2000, 2000);
    const std::wstring host = L"127.0.0.1";
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    const std::wstring wurl = widen(url);
    ASSERT_TRUE(::WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts));
    zorl::base::UniqueHandle<HINTERNET, ::WinHttpCloseHandle, nullptr> connect(
        ::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    zorl::base::UniqueHandle<HINTERNET, ::WinHttpCloseHandle, nullptr> request(
        ::WinHttpOpenRequest(connect.get(), L"GET", L"/x", nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    ASSERT_TRUE(request.valid());
    ::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                         0, 0, 0) &&
        ::WinHttpReceiveResponse(request.get(), nullptr);
}

TEST(SharedHttpClient, IgnoresEveryProxySetting) {
    HttpTestServer origin;
    HttpTestServer proxy;
    origin.route("/x", Reply::text(200, "origin"));
    const ProxyEverywhere settings(widen(fmt::format("127.0.0.1:{}", proxy.port())));

    // The settings are live: programs that honour them send their requests to the proxy.
    get_with_winhttp_default_proxy(origin.url("/x"));
    EXPECT_EQ(proxy.request_count(), 1u) << "the WinHTTP default proxy did not take effect";
    get_with_wininet_user_proxy(origin.url("/x"));
    EXPECT_EQ(proxy.request_count(), 2u) << "the per-user proxy did not take effect";
    ASSERT_EQ(origin.request_count(), 0u);

    auto client = build();
    ASSERT_TRUE(client.has_value());
    Request req;
    req.url = origin.url("/x");
    req.timeout = std::chrono::seconds(5);
    auto resp = client->send(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(resp->read_all(100), "origin");
    EXPECT_EQ(origin.request_count(), 1u);
    EXPECT_EQ(proxy.request_count(), 2u);
}

}  // namespace
}  // namespace zorl_cli::http_client
