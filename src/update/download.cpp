/*
 * Fetches a release's package into memory and publishes its progress and result in the update
 * manager's state. fetch_package streams the body through the callbacks of http::get and returns
 * the bytes only after their signature has been verified. download drives the pending updater,
 * turns chunk sizes into throttled progress events, and ends either in fail or in the ready state
 * with its event. The state is changed under the manager's mutex, and the events are sent after it
 * is released.
 */
#include "src/update/download.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/log.hpp"
#include "src/core/error.hpp"
#include "src/update/http.hpp"
#include "src/update/update.hpp"
#include "src/update/verify.hpp"

namespace zorl_cli::update {

namespace log = zorl::base::log;

double download_percent(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0) return 0.0;
    const double ratio =
        static_cast<double>(std::min(downloaded, total)) / static_cast<double>(total);
    // Rounding down means 100 appears only when every byte has arrived: 199 of 200 gives 99. The
    // minimum above caps the ratio at 1 if more arrives than was announced.
    return std::floor(ratio * 100.0);
}

namespace {

std::string too_large(std::uint64_t limit) {
    return fmt::format("the update package is larger than the limit of {} bytes", limit);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> fetch_package(const UpdaterSettings& settings,
                                                                    const Release& release,
                                                                    const ChunkCallback& on_chunk) {
    std::vector<std::uint8_t> package;
    std::optional<std::uint64_t> total;
    const std::uint64_t limit = settings.max_package_size;
    const auto fetched = http::get(
        release.url, "application/octet-stream", {settings.connect_limit, settings.wait_limit},
        [&](const http::ResponseHead& head) -> std::expected<void, std::string> {
            if (head.status < 200 || head.status > 299) {
                return std::unexpected(
                    fmt::format("Download request failed with status: {}", head.status));
            }
            total = head.content_length;
            // An oversized package is refused from its announced length before any body is read.
            // The check must also come before reserve, so that the header cannot ask for more
            // memory than the limit.
            if (total && *total > limit) return std::unexpected(too_large(limit));
            if (total) package.reserve(static_cast<std::size_t>(*total));
            return {};
        },
        [&](std::string_view chunk) -> std::expected<void, std::string> {
            // The chunk is reported before the limit is checked, so the progress may include a
            // chunk that is then refused.
            on_chunk(chunk.size(), total);
            // The package never grows past the limit, so the subtraction cannot wrap. With a limit
            // of 100 and 90 bytes held, a chunk of 10 is kept and one of 11 fails. This also
            // covers replies without an announced length.
            if (chunk.size() > limit - package.size()) return std::unexpected(too_large(limit));
            package.insert(package.end(), chunk.begin(), chunk.end());
            return {};
        });
    if (!fetched) return std::unexpected(fetched.error());
    // The signature covers the whole package, so it can only be checked once the last chunk is in;
    // on failure the bytes are dropped.
    if (auto ok = verify_signature(package, release.signature, settings.public_key); !ok) {
        return std::unexpected(ok.error());
    }
    return package;
}

void download(std::shared_ptr<UpdateManager> manager, PendingUpdate pending, bool manual) {
    using namespace std::chrono_literals;
    std::uint64_t downloaded = 0;
    // Empty until the first chunk, which is therefore reported without waiting.
    std::optional<std::chrono::steady_clock::time_point> last_progress;
    const auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        downloaded += chunk;
        const auto now = manager->options().clock();
        // Chunks within 100 ms of the last report only add to the count. The final chunk may go
        // unreported, which the ready state below makes up for with its own size and 100 percent.
        if (last_progress && now - *last_progress < 100ms) return;
        last_progress = now;
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        {
            std::lock_guard lock(manager->mutex);
            if (total) {
                const double percent = download_percent(downloaded, *total);
                manager->state.size = *total;
                manager->state.percent = percent;
                payload["percent"] = percent;
            } else {
                // Without an announced length no percent can be given, so the page receives null.
                manager->state.percent.reset();
                payload["percent"] = nullptr;
            }
        }
        emit(*manager, "app-update-progress", payload);
    };

    std::expected<std::vector<std::uint8_t>, std::string> result;
    try {
        result = pending.updater->download(pending.release, on_chunk);
    } catch (const std::exception& e) {
        result = std::unexpected(exception_text(e));
    }
    if (!result) {
        fail(*manager, download_failed, result.error(), manual);
        return;
    }

    // The size and a copy of the release are taken now because the bytes and the pending update
    // are moved into the state below, yet the log and the event still need them.
    const std::uint64_t size = result->size();
    const Release release = pending.release;
    {
        std::lock_guard lock(manager->mutex);
        UpdateState& st = manager->state;
        // Status, bytes and pending update change under one lock, so code that holds the mutex and
        // sees ready also finds the package.
        st.status = AppUpdateStatus::ready;
        st.version = release.version;
        st.notes = release.notes;
        st.size = size;
        st.percent = 100.0;
        st.error.reset();
        st.installer_bytes = std::move(*result);
        st.pending_update = std::move(pending);
    }
    log::info(log_target, "应用更新：{} 下载完成（{} 字节）", release.version, size);
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["notes"] = release.notes ? nlohmann::ordered_json(*release.notes) : nullptr;
    payload["size"] = size;
    payload["version"] = release.version;
    emit(*manager, "app-update-ready", payload);
}

}  // namespace zorl_cli::update
