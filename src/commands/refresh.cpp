/*
 * Downloads a subscription again and replaces the stored configuration only once the new one has
 * passed its checks. refresh_profile holds op_lock while refresh_steps reads the link, downloads,
 * checks and writes. Trouble with the subscription goes through record_sync_failure and comes back
 * as a profile that carries the failure; a missing profile, a file import or a storage error comes
 * back as an AppError. Once writing has begun, a failure puts the earlier files back.
 * profile_refresh adds the log line and the event.
 */
#include "src/commands/refresh.hpp"

#include "base/log.hpp"
#include "src/commands/helpers.hpp"
#include "src/core/store_file.hpp"
#include "src/kernel/kernel_check.hpp"
#include "src/profiles/store.hpp"

namespace zorl_cli::commands {
namespace {

namespace log = zorl::base::log;
constexpr std::string_view kTarget = "zorl_cli_lib::commands";

AppError gone() { return AppError::not_found("这套配置已经不存在了").with_hint("刷新列表。"); }

// The sync_error of a failed download.
std::pair<SyncState, std::string> download_failure(const fetch::FetchError& error) {
    using Kind = fetch::FetchError::Kind;
    // Only a rejected link becomes SyncState::unauthorized; the other kinds become failed, and
    // "other" keeps the download's own message.
    switch (error.kind) {
        case Kind::unauthorized:
            return {SyncState::unauthorized, "链接已失效，回主客户端重新复制"};
        case Kind::forbidden:
            return {SyncState::failed, "账户不可用"};
        case Kind::rate_limited:
            // With retry_after 30 the text reads "请求太频繁，30 秒后再试".
            return {SyncState::failed,
                    error.retry_after
                        ? "请求太频繁，" + std::to_string(*error.retry_after) + " 秒后再试"
                        : std::string("请求太频繁，稍后再试")};
        case Kind::other:
            break;
    }
    return {SyncState::failed, error.message};
}

std::expected<Profile, AppError> refresh_steps(AppState& state, std::string_view id,
                                               const Downloader& download) {
    auto first = store::get(state.profiles, id);
    if (!first) return std::unexpected(first.error());
    if (!*first) return std::unexpected(gone());
    if (std::holds_alternative<FileSource>((*first)->source)) {
        return std::unexpected(AppError::make(codes::invalid_argument, "文件导入的配置不参与同步")
                                   .with_hint("要换内容就重新导入一份文件。"));
    }

    const std::string key(id);
    // The result has three layers: whether the blocking job ran, whether the secret store could be
    // read, and whether it holds a link for this id. The first two give an error, the third a
    // recorded sync failure.
    auto stored_link = on_blocking([secrets = state.secrets, key] { return secrets->get(key); });
    if (!stored_link)
        return std::unexpected(
            AppError::make(codes::internal, "读取订阅链接失败：" + stored_link.error()));
    if (!*stored_link) {
        return std::unexpected(
            AppError::make(codes::internal, "读取订阅链接失败：" + stored_link->error())
                .with_hint("重新粘贴一次链接。"));
    }
    if (!**stored_link) {
        return record_sync_failure(state, id, SyncState::failed,
                                   "这台机器上读不到这条订阅的链接；重新粘贴一次可恢复");
    }

    auto link = subscription_url::parse(***stored_link);
    // A stored link that no longer parses is treated like a rejected one, because pasting a new
    // link is the cure for both.
    if (!link) {
        return record_sync_failure(state, id, SyncState::unauthorized,
                                   link.error().message() + " " + link.error().hint());
    }
    // An empty Downloader selects the one built from the state.
    auto body = download ? download(*link) : state_downloader(state)(*link);
    if (!body) {
        const auto [sync_state, text] = download_failure(body.error());
        return record_sync_failure(state, id, sync_state, text);
    }
    auto checked = kernel_check::check_config(state, *body);
    if (!checked) {
        return record_sync_failure(state, id, SyncState::failed,
                                   checked.error().message() + " " + checked.error().reason());
    }

    // Removed while the download ran: nothing is written, no profile comes back.
    auto fresh = store::get(state.profiles, id);
    if (!fresh) return std::unexpected(fresh.error());
    if (!*fresh) return std::unexpected(gone());

    // Done before any file is touched, so an error here needs no undo.
    auto text = compact_text(checked->config);
    if (!text) return std::unexpected(AppError::make(codes::internal, text.error()));

    // The files as they stand, put back when a later write fails, so that a failed refresh
    // leaves the last good configuration whole.
    auto old_files = save_profile_files(state.profiles, id);
    if (!old_files) return std::unexpected(old_files.error());
    // Every failure return below has to go through this, or the new files would stay beside the
    // old index entry.
    const auto undo = [&](AppError error) -> std::expected<Profile, AppError> {
        old_files->restore();
        return std::unexpected(std::move(error));
    };

    // Files come before the index, so the sync time and node count are stored only for a
    // configuration that has been written.
    if (auto w = write_profile_files(state.profiles, id, *text, checked->candidate); !w)
        return undo(w.error());

    const std::int64_t now = store::now_millis();
    const std::uint64_t nodes = checked->nodes.size();
    const KernelCheck outcome = checked->kernel_check;
    auto saved = store::update(state.profiles, id, [&](Profile& p) {
        p.last_synced_at = now;
        p.sync_state = SyncState::ok;
        // Clears the message of an earlier failed refresh.
        p.sync_error = std::nullopt;
        p.kernel_check = outcome;
        p.node_count = nodes;
        return true;
    });
    if (!saved) return undo(saved.error());
    // profile_remove does not take op_lock, so the profile can still vanish between the look-up
    // above and this update.
    if (!*saved) return undo(gone());
    return std::move(**saved);
}

}  // namespace

std::string cut_sync_error(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so only the first byte
        // of a character counts. "é" is C3 A9: C3 counts, A9 does not.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Reached at the first byte of character 201, so the cut never splits a character. A text
        // of exactly 200 characters leaves the loop and is returned whole.
        if (count == sync_error_limit) return std::string(text.substr(0, i)) + "…";
        ++count;
    }
    return std::string(text);
}

std::expected<Profile, AppError> record_sync_failure(const AppState& state, std::string_view id,
                                                     SyncState sync_state, std::string_view text) {
    const std::string kept = cut_sync_error(text);
    // The sync time, node count and kernel check stay as they are, since they still describe the
    // last configuration that was stored.
    auto saved = store::update(state.profiles, id, [&](Profile& p) {
        p.sync_state = sync_state;
        p.sync_error = kept;
        return true;
    });
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return std::unexpected(gone());
    return std::move(**saved);
}

std::expected<Profile, AppError> refresh_profile(AppState& state, std::string_view id,
                                                 const Downloader& download) {
    // Covers the download as well as the writes; startup_recheck takes the same lock for each
    // profile and waits meanwhile.
    auto permit = state.op_lock.acquire();
    return refresh_steps(state, id, download);
}

std::expected<Profile, AppError> profile_refresh(EventSink& app, AppState& state,
                                                 std::string_view id, const Downloader& download) {
    auto done = refresh_profile(state, id, download);
    if (!done) {
        log::warn(kTarget, "刷新订阅失败 profile={} code={}", id, done.error().code());
        return done;
    }
    // Also reached when the subscription failed and the failure was recorded, so the event carries
    // sync_state and sync_error to the listener too.
    log::info(kTarget, "刷新订阅 profile={} nodes={}", done->id, done->node_count);
    (void)app.emit("sync-changed", nlohmann::ordered_json::parse(zorl::base::json::to_text(*done)));
    return done;
}

}  // namespace zorl_cli::commands
