#include "src/state/app_state.hpp"

#include <system_error>

#include "base/win.hpp"
#include "src/kernel/proxy_runtime.hpp"
#include "src/proxy/lease.hpp"
#include "src/proxy/system_proxy.hpp"
#include "zorl-tun/backend.hpp"
#include "zorl-tun/session.hpp"

namespace zorl_cli {

std::filesystem::path user_dir(const std::filesystem::path& fallback) {
    if (auto home = zorl::base::environment_variable(L"USERPROFILE"))
        return std::filesystem::path(*home) / L".zorl-cli";
    return fallback / L".zorl-cli";
}

// What create builds before the state object itself.
struct AppState::Built {
    std::filesystem::path data_dir;
    std::filesystem::path kernel_path;
    ProfileStore profiles;
    std::shared_ptr<SecretStore> secrets;
    http_client::Client http;
};

std::expected<std::shared_ptr<AppState>, AppError> AppState::create(
    std::filesystem::path data_dir, std::string_view app_id, std::filesystem::path kernel_path,
    ConnectionOptions connection_options) {
    // 1. The profile store creates data_dir and its profiles folder.
    auto profiles = ProfileStore::open(data_dir);
    if (!profiles) return std::unexpected(std::move(profiles.error()));
    // 2. Candidates an earlier run left in staging; any failure is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(data_dir / L"staging", ignored);
    // 3. The secret store never fails here; an unusable backend reports through its operations.
    auto secrets = secret_store::open(data_dir, app_id);
    // 4. The one HTTP client.
    auto http = http_client::build();
    if (!http) return std::unexpected(std::move(http.error()));

    Built built{std::move(data_dir), std::move(kernel_path), std::move(*profiles),
                std::move(secrets), std::move(*http)};
    return std::shared_ptr<AppState>(new AppState(std::move(built), std::move(connection_options)));
}

AppState::AppState(Built built, ConnectionOptions connection_options)
    : data_dir(std::move(built.data_dir)),
      kernel_path(std::move(built.kernel_path)),
      profiles(std::move(built.profiles)),
      // 5. Settings: a missing or unreadable file gives the defaults.
      settings(app_settings::load(data_dir)),
      secrets(std::move(built.secrets)),
      http(std::move(built.http)) {
    // 6. The TUN session over the Windows backend, shared.
    auto tun = zorl_tun::TunSession::new_windows(zorl_tun::HelperRegistrar::new_windows());
    // 7. The presence state around the same backend.
    presence = std::make_shared<zorl_tun::PresenceState>(tun->backend());
    // 8. The proxy runtime.
    auto runtime = std::make_shared<WindowsProxyRuntime>(kernel_path, data_dir);
    // 9. The proxy lease holder in the per-user folder.
    const std::filesystem::path per_user = user_dir(data_dir);
    auto lease = std::make_shared<proxy::LeaseHolder>(
        per_user, per_user, std::make_shared<proxy::WindowsSystemProxy>());
    // 10. The connection manager, shared; the session's listener holds it weakly.
    connection = std::make_shared<ConnectionManager>(std::move(tun), http, std::move(runtime),
                                                     std::move(lease), presence,
                                                     std::move(connection_options));
    ConnectionManager::new_shared(connection);
    // 11. op_lock starts with its one permit free and quitting false.
}

}  // namespace zorl_cli
