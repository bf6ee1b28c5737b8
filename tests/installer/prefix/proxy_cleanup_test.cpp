// Clearing the current user's proxy setting when it points at a loopback port where nothing
// listens; these tests change the prefix's Internet Settings and put them back.
#include "src/installer/proxy_cleanup.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <thread>

#include "base/text.hpp"
#include "base/registry.hpp"
#include "base/win.hpp"

namespace zorl_cli::sysproxy {
namespace {

// Exercises the cleanup against the real per-user key: a test saves the three values, writes a
// proxy setting, runs clear_loopback_proxy with short timings against listeners it owns, then
// reads the key back. The key is state shared by both tests, so two runs under one account at the
// same time would disturb each other. SavedSettings has to be constructed before the first
// write_setting, which overwrites or deletes what was there.
constexpr wchar_t settings_key[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The three values as they were, put back on destruction.
class SavedSettings {
  public:
    SavedSettings() {
        // A key or value that cannot be read is stored as nullopt rather than skipped, so old_
        // ends up with one entry per name, in the order of names_. The destructor relies on that
        // pairing by index.
        for (auto name : names_) {
            auto key =
                zorl::base::registry::RegKey::open(HKEY_CURRENT_USER, settings_key, KEY_READ);
            auto v = key ? zorl::base::registry::query_reg_value(key->get(), name)
                         : std::unexpected(LSTATUS{ERROR_FILE_NOT_FOUND});
            old_.push_back(v ? std::optional(*v) : std::nullopt);
        }
    }
    ~SavedSettings() {
        for (std::size_t i = 0; i < 3; ++i) {
            // A value that existed goes back with its original type and raw bytes, so nothing is
            // lost through text conversion. One that was absent is deleted, or the test's own
            // value would outlive it.
            if (old_[i]) {
                ::RegSetKeyValueW(HKEY_CURRENT_USER, settings_key, names_[i], old_[i]->type,
                                  old_[i]->data.data(), static_cast<DWORD>(old_[i]->data.size()));
            } else {
                ::RegDeleteKeyValueW(HKEY_CURRENT_USER, settings_key, names_[i]);
            }
        }
    }

  private:
    const wchar_t* names_[3] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"};
    std::vector<std::optional<zorl::base::registry::RegValue>> old_;
};

// An empty optional means that the value is absent from the registry, which differs from 0 or an
// empty string. The defaulted comparison covers the three members, so a value left blank where it
// should be deleted fails the test.
struct Setting {
    std::optional<DWORD> enable;
    std::optional<std::string> server;
    std::optional<std::string> override_list;
    bool operator==(const Setting&) const = default;
};

void write_setting(const Setting& s) {
    auto opened =
        zorl::base::registry::RegKey::open(HKEY_CURRENT_USER, settings_key, KEY_READ | KEY_WRITE);
    // ASSERT_TRUE compiles only in a function returning void. On failure it leaves this function,
    // while the calling test carries on.
    ASSERT_TRUE(opened);
    const auto& key = *opened;
    // Absent members delete their value, so the key matches the given Setting whatever the
    // previous case left behind.
    if (s.enable) {
        ::RegSetValueExW(key.get(), L"ProxyEnable", 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&*s.enable), sizeof(DWORD));
    } else {
        ::RegDeleteValueW(key.get(), L"ProxyEnable");
    }
    for (auto [name, value] :
         {std::pair{L"ProxyServer", &s.server}, std::pair{L"ProxyOverride", &s.override_list}}) {
        if (*value) {
            zorl::base::registry::set_reg_text(key.get(), name, zorl::base::widen(**value));
        } else {
            ::RegDeleteValueW(key.get(), name);
        }
    }
}

Setting read_setting() {
    Setting s;
    auto opened = zorl::base::registry::RegKey::open(HKEY_CURRENT_USER, settings_key, KEY_READ);
    // A key that cannot be opened reads the same as one with the three values absent.
    if (!opened) return s;
    const auto& key = *opened;
    // Data of any size but that of a DWORD reads as absent; the registry type is not looked at.
    if (auto v = zorl::base::registry::query_reg_value(key.get(), L"ProxyEnable");
        v && v->data.size() == 4) {
        DWORD d = 0;
        std::memcpy(&d, v->data.data(), 4);
        s.enable = d;
    }
    if (auto v = zorl::base::registry::query_reg_value(key.get(), L"ProxyServer"))
        s.server = zorl::base::narrow(zorl::base::registry::reg_text(v->data));
    if (auto v = zorl::base::registry::query_reg_value(key.get(), L"ProxyOverride"))
        s.override_list = zorl::base::narrow(zorl::base::registry::reg_text(v->data));
    return s;
}

// A TCP listener on a loopback address at a free port, accepting for as long as it lives.
class Listener {
  public:
    // The port in the zeroed address stays 0, so bind picks a free one and getsockname then
    // reports which. Nothing calls accept: the system completes handshakes for a listening socket
    // by itself, which is enough for a connect to succeed.
    explicit Listener(bool ipv6) {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        socket_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // sockaddr_storage has room and alignment for either family; len tells bind which one was
        // filled in.
        sockaddr_storage addr{};
        int len;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(socket_, 16);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ::ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    ~Listener() {
        ::closesocket(socket_);
        ::WSACleanup();
    }
    std::uint16_t port() const { return port_; }

  private:
    SOCKET socket_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
};

// A port where nothing listens: one that a listener had and gave back.
std::uint16_t closed_port() { return Listener(false).port(); }

TEST(ClearLoopbackProxy, ClearsOnlyWhatPointsAtLoopbackPortsWhereNothingListens) {
    SavedSettings saved;
    Listener v4(false);
    Listener v6(true);
    // The temporary listener dies at the end of the statement and so frees its port. v4 is still
    // bound at that moment, so the closed port cannot be the one v4 holds.
    const auto closed = closed_port();
    const auto closed2 = Listener(false).port();
    const ProbeTiming quick{std::chrono::milliseconds(300), std::chrono::milliseconds(50)};
    // Clearing writes ProxyEnable as 0 but deletes the other two values.
    const Setting cleared{0u, std::nullopt, std::nullopt};

    const struct {
        std::string server;
        std::optional<DWORD> enable;
        ProxyCleanup outcome;
    } cases[] = {
        {fmt::format("127.0.0.1:{}", closed), 1u, ProxyCleanup::Cleared},
        {fmt::format("127.0.0.1:{}", closed), 0u, ProxyCleanup::Cleared},
        {fmt::format("127.0.0.1:{}", v4.port()), 1u, ProxyCleanup::PortStillListening},
        {fmt::format("LOCALHOST:{}", v4.port()), 1u, ProxyCleanup::PortStillListening},
        {fmt::format("::1:{}", v6.port()), 1u, ProxyCleanup::PortStillListening},
        {fmt::format("[::1]:{}", v6.port()), 1u, ProxyCleanup::PortStillListening},
        {fmt::format("[::1]:{}", closed), 1u, ProxyCleanup::Cleared},
        // Every port of a per-protocol list is probed; one listener keeps the setting.
        {fmt::format("http=127.0.0.1:{};https=127.0.0.1:{}", closed, v4.port()), 1u,
         ProxyCleanup::PortStillListening},
        {fmt::format("http=127.0.0.1:{};https=localhost:{}", closed, closed2), 1u,
         ProxyCleanup::Cleared},
        // Another tool's working proxy and texts that cannot be read stay as they are.
        {fmt::format("http=127.0.0.1:{};https=10.1.2.3:8080", closed), 1u,
         ProxyCleanup::NotApplicable},
        {"proxy.localhost.example:8080", 1u, ProxyCleanup::NotApplicable},
        {"10.1.2.3:8080", 1u, ProxyCleanup::NotApplicable},
        {"127.0.0.1", 1u, ProxyCleanup::NotApplicable},
        {"127.0.0.1:65536", 1u, ProxyCleanup::NotApplicable},
        {"", 1u, ProxyCleanup::NotApplicable},
    };
    for (const auto& c : cases) {
        // Every case starts with an override list, so a cleanup that forgot to delete it would
        // show up.
        const Setting before{c.enable, c.server, std::string("<local>")};
        write_setting(before);
        auto outcome = clear_loopback_proxy(quick);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, c.outcome) << c.server;
        // Any outcome other than Cleared must leave the three values exactly as written.
        EXPECT_EQ(read_setting(), c.outcome == ProxyCleanup::Cleared ? cleared : before)
            << c.server;
    }

    // No ProxyServer at all.
    const Setting none{1u, std::nullopt, std::string("<local>")};
    write_setting(none);
    EXPECT_EQ(clear_loopback_proxy(quick), ProxyCleanup::NotApplicable);
    EXPECT_EQ(read_setting(), none);
}

TEST(ClearLoopbackProxy, ProbesTwiceSoAListenerThatGoesAwayInBetweenDoesNotKeepTheSetting) {
    SavedSettings saved;
    // Held by pointer so that the thread can destroy it in mid-test; the port is read beforehand,
    // while the object still exists.
    auto listener = std::make_unique<Listener>(false);
    const auto port = listener->port();
    write_setting({1u, fmt::format("127.0.0.1:{}", port), std::nullopt});
    // The listener closes about 150 ms in, after the first probe has had time to reach it and well
    // before the 500 ms given below have passed.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        listener.reset();
    });
    auto outcome = clear_loopback_proxy(
        ProbeTiming{std::chrono::milliseconds(300), std::chrono::milliseconds(500)});
    // The join comes before the assertions: a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the process.
    closer.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, ProxyCleanup::Cleared);
    EXPECT_EQ(read_setting(), (Setting{0u, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace zorl_cli::sysproxy
