// The desktop updater facility: builds from the settings of the build, asks the update
// manifest for a newer release, downloads and verifies its package, and hands the package
// to its installer. The update manager (update.hpp) uses it through `Updater`, so tests can
// put a scripted one in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorl_cli::update {

// A release found by the check.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339, as the manifest gave it
    std::string url;                      // the package's download address (HTTPS)
    std::string signature;                // base64 of the package's minisign signature file
};

struct UpdaterSettings {
    std::string endpoint;    // HTTPS address of the manifest; empty: the build has no updater
    std::string public_key;  // base64 of the minisign public-key file
    // The package kind of this program ("nsis", "msi"; "unknown" when none was stamped).
    std::string bundle_type = "nsis";
    std::string app_name = "zorl-cli";  // names the installer file
    // Time limits of the updater's requests: to connect, and for each wait for data.
    std::chrono::milliseconds connect_limit{30'000};
    std::chrono::milliseconds wait_limit{60'000};
    // Packages larger than this (announced or received) are refused.
    std::uint64_t max_package_size = std::uint64_t{512} * 1024 * 1024;
    // The application shell's clean-up, run before the installer starts and the process ends.
    std::function<void()> before_exit;
};

// The updater settings of this build (zorl_build_config.hpp).
UpdaterSettings build_settings();

// Called once per received chunk: its length and the announced total (none when unknown).
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
  public:
    virtual ~Updater() = default;
    // A newer release, none when nothing newer exists, or the failure text.
    virtual std::expected<std::optional<Release>, std::string> check() = 0;
    // The complete, signature-checked package, or the failure text.
    virtual std::expected<std::vector<std::uint8_t>, std::string> download(
        const Release& release, const ChunkCallback& on_chunk) = 0;
    // Starts the package's installer; on Windows a successful start ends the process with
    // code 0 and this never returns. A failure text otherwise.
    virtual std::expected<void, std::string> install(const Release& release,
                                                     std::span<const std::uint8_t> package) = 0;
};

// What a check answers in a build without an update endpoint; the settings view shows it.
inline constexpr std::string_view no_updater_text =
    "这个版本没有内置更新地址，不能在应用内检查更新。";

// Builds the updater; fails (with the text the check reports) when the settings give no
// endpoint or one that is not HTTPS.
using UpdaterFactory = std::function<std::expected<std::shared_ptr<Updater>, std::string>()>;

// The real facility (WinHTTP, minisign, ShellExecuteW) for the running `current_version`.
std::expected<std::shared_ptr<Updater>, std::string> build_updater(UpdaterSettings settings,
                                                                   std::string current_version);

}  // namespace zorl_cli::update
