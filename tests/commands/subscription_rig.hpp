// The command rig with what subscription tests need: the encrypted-file secret store, the
// stand-in kernel for configuration checks, a local server in place of the subscription
// endpoint, and a picture of the data folder to compare before and after a failure.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "src/commands/import_commands.hpp"
#include "src/profiles/fetch.hpp"
#include "src/profiles/secret_store.hpp"
#include "src/profiles/store.hpp"
#include "tests/commands/command_rig.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_identity.hpp"
#include "zorl_build_config.hpp"

namespace zorl::test {

inline constexpr std::string_view kProfilePath = "/v1/mobile/profile";

// Two nodes behind a selector, a direct outbound.
inline constexpr std::string_view kTwoNodes = R"({
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["a", "b"], "default": "b"},
    {"type": "shadowsocks", "tag": "a", "server": "1.2.3.4", "server_port": 1, "method": "aes-128-gcm", "password": "x"},
    {"type": "trojan", "tag": "b", "server": "1.2.3.5", "server_port": 2, "password": "y"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"final": "proxy"}
})";

// Three nodes: "a" again, "c" and "d".
inline constexpr std::string_view kThreeNodes = R"({
  "route": {"final": "proxy"},
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["a", "c", "d"]},
    {"type": "shadowsocks", "tag": "a", "server": "1.2.3.4", "server_port": 1, "method": "aes-128-gcm", "password": "x"},
    {"type": "vless", "tag": "c", "server": "1.2.3.6", "server_port": 3, "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"},
    {"type": "trojan", "tag": "d", "server": "1.2.3.7", "server_port": 4, "password": "z"}
  ]
})";

// Outbounds, but no node among them.
inline constexpr std::string_view kNoNodes =
    R"({"outbounds": [{"type": "direct", "tag": "direct"}]})";

inline std::string token(char fill = 'A') {
    return std::string(zorl::build::token_prefix) + std::string(43, fill);
}

// A valid link to `host` (host, or host:port) with the token made of `fill`.
inline std::string link_to(std::string_view host = "sub.example.com", char fill = 'A') {
    return fmt::format("https://zorl:{}@{}/v1/mobile/profile", token(fill), host);
}

// The canonical form the secret store keeps.
inline std::string canonical(std::string_view link) {
    auto parsed = zorl_cli::subscription_url::parse(link);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? parsed->url.href() : std::string();
}

// A file opened for reading that lets others read it but neither replace nor delete it.
class ReadOnlyHold {
  public:
    explicit ReadOnlyHold(const std::filesystem::path& path)
        : handle_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)) {
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path.string();
    }
    ~ReadOnlyHold() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    ReadOnlyHold(const ReadOnlyHold&) = delete;
    ReadOnlyHold& operator=(const ReadOnlyHold&) = delete;

  private:
    HANDLE handle_;
};

struct SubscriptionRig {
    // Before the state is made: the file backend of the secret store, the stand-in kernel
    // for checks, no script left over.
    ScopedEnv backend{L"ZORL_CLI_SECRET_BACKEND", L"file"};
    ScopedEnv kernel{L"ZORL_CLI_SING_BOX", fake_kernel_exe().wstring()};
    ScopedEnv script{L"FAKE_KERNEL_SCRIPT", std::nullopt};
    CommandRig rig;
    HttpTestServer server;

    SubscriptionRig() {
        // Assembly names the TUN adapter after the installed identity.
        (void)use_test_identity();
        serve(kTwoNodes);
    }

    zorl_cli::AppState& state() { return *rig.state; }
    const zorl_cli::ProfileStore& store() const { return rig.store(); }
    std::filesystem::path data() const { return rig.state->data_dir; }

    void serve(std::string_view config) {
        server.route(std::string(kProfilePath), Reply::text(200, std::string(config)));
    }
    void serve(Reply reply) { server.route(std::string(kProfilePath), std::move(reply)); }

    // The link's own request, sent to the local server.
    zorl_cli::commands::Downloader downloader() {
        return [this](const zorl_cli::subscription_url::SubscriptionLink& link) {
            auto req = zorl_cli::fetch::request_for(link, std::chrono::seconds(5));
            req.url = server.url(kProfilePath);
            return zorl_cli::fetch::download(rig.state->http, req, link.token);
        };
    }

    std::optional<std::string> secret(std::string_view id) {
        auto got = rig.state->secrets->get(id);
        EXPECT_TRUE(got.has_value());
        return got ? *got : std::nullopt;
    }
    // The names of the secret entries (the file's own check entry left out).
    std::vector<std::string> secret_keys() const {
        auto file = zorl_cli::secret_store::load_file(data() / L"secrets.enc");
        EXPECT_TRUE(file.has_value());
        std::vector<std::string> keys;
        if (file)
            for (const auto& [k, v] : file->entries)
                if (k != zorl_cli::secret_store::verify_entry) keys.push_back(k);
        return keys;
    }

    zorl_cli::Profile stored(std::string_view id) const {
        auto p = zorl_cli::store::get(store(), id);
        EXPECT_TRUE(p && *p) << id;
        return p && *p ? **p : zorl_cli::Profile{};
    }
    std::filesystem::path dir_of(std::string_view id) const {
        return data() / L"profiles" / zorl::base::path_from_utf8(id);
    }
    std::optional<std::string> file_of(std::string_view id, std::wstring_view name) const {
        auto bytes = zorl::base::read_file(dir_of(id) / name);
        if (!bytes) return std::nullopt;
        return *bytes;
    }

    // Every file of the data folder but the sealed secrets (sealed anew at each save) and the
    // logs, by relative path, with its bytes.
    std::map<std::string, std::string> picture() const {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(data())) {
            const auto rel = std::filesystem::relative(e.path(), data());
            const std::string name = zorl::base::path_to_utf8(rel);
            if (name == "secrets.enc" || name.starts_with("logs")) continue;
            if (e.is_directory()) {
                // The checks' staging folder stays; a file left in it shows.
                if (name != "staging") out[name + "/"] = "";
                continue;
            }
            out[name] = zorl::base::read_file(e.path()).value_or("<unreadable>");
        }
        return out;
    }
};

}  // namespace zorl::test
