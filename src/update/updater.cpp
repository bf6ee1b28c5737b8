/*
 * Asks the update server for a newer release and passes a found release on to download and
 * installation. build_updater refuses an empty or non-HTTPS endpoint before it makes the updater,
 * so check() can take the endpoint as given. The check gathers the manifest in memory through the
 * HTTP callbacks, and read_manifest turns it into a release or none. Settings and running version
 * are fixed at construction, no method here changes them, and failures travel back as texts.
 */
#include "src/update/updater.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "src/update/check.hpp"
#include "src/update/download.hpp"
#include "src/update/http.hpp"
#include "src/update/install.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::update {

UpdaterSettings build_settings() {
    UpdaterSettings s;
    s.endpoint = zorl::build::updater_endpoint;
    s.public_key = zorl::build::updater_pubkey;
    return s;
}

namespace {

constexpr std::size_t manifest_limit = 1024 * 1024;

class WinUpdater final : public Updater {
  public:
    WinUpdater(UpdaterSettings settings, std::string current_version)
        : settings_(std::move(settings)), current_version_(std::move(current_version)) {}

    std::expected<std::optional<Release>, std::string> check() override {
        const std::string url =
            expand_endpoint(settings_.endpoint, current_version_, settings_.bundle_type);
        int status = 0;
        std::string body;
        const auto fetched = http::get(
            url, "application/json", {settings_.connect_limit, settings_.wait_limit},
            [&](const http::ResponseHead& head) -> std::expected<void, std::string> {
                status = head.status;
                // A 204 carries no manifest and means nothing newer exists, so it passes here and
                // is answered after the request. Other codes from 200 to 299 pass too, while a 304
                // or a 404 becomes the error that check() wraps.
                if (status == 204) return {};
                if (status < 200 || status > 299) {
                    return std::unexpected(
                        fmt::format("the update server answered with status {}", status));
                }
                return {};
            },
            [&](std::string_view chunk) -> std::expected<void, std::string> {
                // The body never grows past the limit, so the subtraction cannot wrap. With
                // 1048000 bytes held, a chunk of 576 still fits and one of 577 is refused.
                if (chunk.size() > manifest_limit - body.size()) {
                    return std::unexpected("the update manifest is too large");
                }
                body += chunk;
                return {};
            });
        if (!fetched) {
            return std::unexpected(fmt::format(
                "Could not fetch a valid release JSON from the remote: {}", fetched.error()));
        }
        if (status == 204) return std::optional<Release>();
        return read_manifest(body, current_version_, settings_.bundle_type);
    }

    std::expected<std::vector<std::uint8_t>, std::string> download(
        const Release& release, const ChunkCallback& on_chunk) override {
        return fetch_package(settings_, release, on_chunk);
    }

    std::expected<void, std::string> install(const Release& release,
                                             std::span<const std::uint8_t> package) override {
        return hand_over(settings_, release, package, own_arguments());
    }

  private:
    UpdaterSettings settings_;
    std::string current_version_;
};

}  // namespace

std::expected<std::shared_ptr<Updater>, std::string> build_updater(UpdaterSettings settings,
                                                                   std::string current_version) {
    if (settings.endpoint.empty()) {
        return std::unexpected(std::string(no_updater_text));
    }
    const std::string_view scheme = std::string_view(settings.endpoint).substr(0, 8);
    if (!zorl::base::ascii_iequals(scheme, "https://")) {
        return std::unexpected("the update endpoint must use HTTPS");
    }
    return std::make_shared<WinUpdater>(std::move(settings), std::move(current_version));
}

}  // namespace zorl_cli::update
