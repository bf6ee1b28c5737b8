// AppState: the one application state object of the desktop client, built once at set-up
// and shared by every command and task for the life of the process.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/task.hpp"
#include "src/connection/connection.hpp"
#include "src/core/app_settings.hpp"
#include "src/core/error.hpp"
#include "src/net/http_client.hpp"
#include "src/profiles/secret_store.hpp"
#include "src/profiles/store.hpp"
#include "zorl-tun/presence.hpp"

namespace zorl_cli {

// The per-user folder shared with the proxy guard: USERPROFILE\.zorl-cli, or
// `fallback`\.zorl-cli when USERPROFILE is not set. Only computed, never created.
std::filesystem::path user_dir(const std::filesystem::path& fallback);

class AppState {
  public:
    // `AppState::new`: the profile store (creates data_dir and its profiles folder), the
    // staging folder deleted, the secret store, the HTTP client, the settings, the TUN
    // session, the presence state, the proxy runtime, the proxy lease holder and the
    // connection manager. Fails with the profile store's or the HTTP client's AppError;
    // nothing of the state survives a failure but the folders already created.
    static std::expected<std::shared_ptr<AppState>, AppError> create(
        std::filesystem::path data_dir, std::string_view app_id, std::filesystem::path kernel_path,
        ConnectionOptions connection_options = {});

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path data_dir;
    const std::filesystem::path kernel_path;
    ProfileStore profiles;
    app_settings::SettingsStore settings;
    const std::shared_ptr<SecretStore> secrets;
    const http_client::Client http;
    std::shared_ptr<ConnectionManager> connection;
    std::shared_ptr<zorl_tun::PresenceState> presence;
    zorl::base::OpLock op_lock;
    std::atomic<bool> quitting{false};
    // Requested once when the client begins to quit: long command bodies (the delay test
    // and its probe kernel) end early through it.
    std::stop_source quit_stop;

  private:
    struct Built;
    explicit AppState(Built built, ConnectionOptions connection_options);
};

}  // namespace zorl_cli
