/*
 * Turns a subscription link or a local file into a stored profile, and replaces the link of an
 * existing one. Each public command runs a steps function that does the work and returns at the
 * first error, then logs the outcome and announces the change only on success. The steps check the
 * configuration before they write any profile data, so early errors need no cleanup. Later errors
 * are rolled back: an import deletes what carries its new id, an edit restores the saved link and
 * files. Secret store calls go through on_blocking.
 */
#include "src/commands/import_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "src/commands/helpers.hpp"
#include "src/commands/profile_commands.hpp"
#include "src/core/store_file.hpp"
#include "src/kernel/kernel_check.hpp"

namespace zorl_cli::commands {
namespace {

namespace log = zorl::base::log;
constexpr std::string_view kTarget = "zorl_cli_lib::commands";

AppError gone() { return AppError::not_found("这套配置已经不存在了").with_hint("刷新列表。"); }

// The hint is for a refusal by the store itself, where a retry or a permission check may help;
// save_link leaves it out when the task ended abnormally.
AppError link_failure(std::string_view text, bool with_hint) {
    auto e = AppError::make(codes::internal, "保存订阅链接失败：" + std::string(text));
    if (with_hint)
        return std::move(e).with_hint("重试一次；仍然失败就检查系统钥匙串/应用目录权限。");
    return e;
}

// The node tags of a checked configuration.
bool has_node(const kernel_check::CheckedConfig& checked, const std::string& tag) {
    return std::ranges::any_of(checked.nodes, [&](const NodeBrief& n) { return n.tag == tag; });
}

// Puts the profile's link back as it was: the old text, or no entry.
void restore_link(const std::shared_ptr<SecretStore>& secrets, const std::string& id,
                  const std::optional<std::string>& old_link) {
    // The result is nested: the outer level fails when the task threw, the inner one when the
    // store refused. Both have to be tested, and either is only logged, because the caller is
    // already returning the error that caused the rollback.
    auto done = on_blocking([secrets, id, old_link]() -> std::expected<void, std::string> {
        return old_link ? secrets->set(id, *old_link) : secrets->remove(id);
    });
    if (!done || !*done) log::warn(kTarget, "恢复订阅链接失败 profile={}", id);
}

// Both callers run this before they save a link or write profile files, so a dead link or a
// rejected configuration ends the command with nothing to undo. An empty `download` selects the
// state's own client.
std::expected<kernel_check::CheckedConfig, AppError> download_and_check(
    AppState& state, const subscription_url::SubscriptionLink& link, const Downloader& download) {
    auto body = download ? download(link) : state_downloader(state)(link);
    if (!body) return std::unexpected(fetch_error(body.error()));
    return kernel_check::check_config(state, *body);
}

}  // namespace

// The returned function captures the client by value and not the state, so it does not depend on
// the lifetime of the `state` reference.
Downloader state_downloader(const AppState& state) {
    return [client = state.http](const subscription_url::SubscriptionLink& link) {
        return fetch::download(client, link);
    };
}

std::expected<void, AppError> save_link(const std::shared_ptr<SecretStore>& secrets,
                                        std::string_view id, std::string_view link) {
    // The task gets its own strings, since it runs on another thread and must not rely on the
    // caller's views.
    auto done = on_blocking([secrets, id = std::string(id), link = std::string(link)] {
        return secrets->set(id, link);
    });
    if (!done) return std::unexpected(link_failure(done.error(), false));
    if (!*done) return std::unexpected(link_failure(done->error(), true));
    return {};
}

// Each known kind gets its own code and advice; `other` leaves the switch and becomes SYNC_FAILED,
// the one answer that carries the downloader's message. A rate limit names the wait only when it
// is known: retry_after 30 gives "请求太频繁，30 秒后再试".
AppError fetch_error(const fetch::FetchError& error) {
    using Kind = fetch::FetchError::Kind;
    switch (error.kind) {
        case Kind::unauthorized:
            return AppError::make("UNAUTHORIZED", "订阅链接已失效")
                .with_reason("主客户端重新生成过令牌，旧链接不再有效")
                .with_hint("回主客户端重新生成并复制新链接。");
        case Kind::forbidden:
            return AppError::make("FORBIDDEN", "账户当前不可用")
                .with_hint("回主客户端确认账户状态。");
        case Kind::rate_limited:
            return AppError::make(
                       "RATE_LIMITED",
                       error.retry_after
                           ? "请求太频繁，" + std::to_string(*error.retry_after) + " 秒后再试"
                           : std::string("请求太频繁"))
                .with_hint("稍等一会儿再刷新。");
        case Kind::other:
            break;
    }
    return AppError::make("SYNC_FAILED", "同步失败：" + error.message)
        .with_hint("检查网络后重试；现有配置不受影响。");
}

std::expected<std::string, std::string> compact_text(const nlohmann::json& config) {
    // dump() throws on strings that are not valid UTF-8. The exception becomes a value here, so
    // callers can return it like their other errors.
    try {
        // The value's objects keep their members sorted, so the text lists keys in order.
        return config.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The order matters: text first, then the files, and the index record last, so the index does not
// list a profile whose configuration failed to be written. A failure part-way removes nothing
// here; the import steps clean up by id.
std::expected<Profile, AppError> store_new_profile(const ProfileStore& store,
                                                   const CheckedImport& checked) {
    auto text = compact_text(checked.config);
    if (!text)
        return std::unexpected(AppError::make(codes::internal, "保存配置失败：" + text.error()));
    if (auto w = store::write_config(store, checked.id, *text); !w)
        return std::unexpected(w.error());
    // Without a candidate, runtime.json must be absent rather than stale, so that case is a
    // removal and its failure counts like a failed write.
    auto runtime = checked.runtime ? store::write_runtime(store, checked.id, *checked.runtime)
                                   : store::remove_runtime(store, checked.id);
    if (!runtime) return std::unexpected(runtime.error());

    Profile p;
    p.id = checked.id;
    p.name = checked.name;
    p.source = checked.source;
    p.node_count = checked.node_count;
    p.last_synced_at = checked.last_synced_at;
    p.sync_state = checked.sync_state;
    p.sync_error = checked.sync_error;
    p.created_at = store::now_millis();
    p.kernel_check = checked.kernel_check;
    p.connect_mode = ConnectMode::tun;
    p.traffic_scope = TrafficScope::smart;
    p.current_node = std::nullopt;
    if (auto put = store::put(store, p); !put) return std::unexpected(put.error());
    return p;
}

// A missing file is a valid state and is kept as no bytes. That differs from an empty file, which
// is kept as an empty string and comes back as an empty file.
std::expected<SavedFile, AppError> save_file(const std::filesystem::path& path) {
    auto bytes = zorl::base::read_file(path);
    if (bytes) return SavedFile{path, std::move(*bytes)};
    if (zorl::base::is_not_found(bytes.error())) return SavedFile{path, std::nullopt};
    return std::unexpected(AppError::from_io(bytes.error()));
}

bool restore_file(const SavedFile& saved) {
    auto done = saved.bytes ? store::write_atomic(saved.path, *saved.bytes)
                            : store::remove_file_if_exists(saved.path);
    if (!done) {
        log::warn(kTarget, "恢复配置文件失败 file={} error={}",
                  zorl::base::path_to_utf8(saved.path.filename()), done.error().describe());
        return false;
    }
    return true;
}

// Both files are tried even if the first cannot be put back; restore_file logs each failure, so
// the results are not needed here.
void SavedProfileFiles::restore() const {
    restore_file(config);
    restore_file(runtime);
}

// Fails unless both files could be captured, so a caller never starts a change with only half of
// its way back.
std::expected<SavedProfileFiles, AppError> save_profile_files(const ProfileStore& profiles,
                                                              std::string_view id) {
    auto dir = store::profile_dir(profiles, id);
    if (!dir) return std::unexpected(dir.error());
    auto config = save_file(*dir / L"profile.json");
    if (!config) return std::unexpected(config.error());
    auto runtime = save_file(*dir / L"runtime.json");
    if (!runtime) return std::unexpected(runtime.error());
    return SavedProfileFiles{std::move(*config), std::move(*runtime)};
}

// The two writes are not one atomic step: if the second fails, the new profile.json stands beside
// the old runtime.json. A caller that changes an existing profile therefore takes
// save_profile_files first and restores on error.
std::expected<void, AppError> write_profile_files(const ProfileStore& profiles,
                                                  std::string_view id, std::string_view text,
                                                  const std::optional<nlohmann::json>& candidate) {
    if (auto w = store::write_config(profiles, id, text); !w) return std::unexpected(w.error());
    return candidate ? store::write_runtime(profiles, id, *candidate)
                     : store::remove_runtime(profiles, id);
}

// ---------------------------------------------------------------- link import

namespace {

// Everything written here hangs on a freshly drawn id, so a rollback is plain deletion and no
// existing profile has to be saved beforehand.
std::expected<Profile, AppError> import_url_steps(AppState& state, std::string_view url,
                                                  const Downloader& download) {
    auto link = subscription_url::parse(url);
    if (!link) return std::unexpected(link.error());
    auto checked = download_and_check(state, *link, download);
    if (!checked) return std::unexpected(checked.error());
    const std::string id = store::new_uuid();
    const std::int64_t synced = store::now_millis();

    // The link is stored before the record, so the index does not come to list a subscription
    // whose link could not be kept.
    if (auto saved = save_link(state.secrets, id, link->url.href()); !saved)
        return std::unexpected(saved.error());

    CheckedImport in;
    in.id = id;
    in.name = "Zorl";
    // The record gets only the label made by host_label; the full link goes to the secret store.
    in.source = SubscriptionSource{subscription_url::host_label(link->url)};
    in.config = std::move(checked->config);
    in.node_count = checked->nodes.size();
    in.runtime = std::move(checked->candidate);
    in.kernel_check = checked->kernel_check;
    in.last_synced_at = synced;
    in.sync_state = SyncState::ok;
    auto stored = store_new_profile(state.profiles, in);
    if (!stored) {
        // Nothing of the new id may stay: the link, the index entry, the folder. The folder
        // goes even when the index cannot be saved (store::remove stops at that save).
        (void)on_blocking([secrets = state.secrets, id] { return secrets->remove(id); });
        (void)store::remove(state.profiles, id);
        if (auto dir = store::profile_dir(state.profiles, id)) (void)zorl::base::remove_tree(*dir);
        return std::unexpected(stored.error());
    }
    // The profile is complete by now, so a fingerprint that cannot be written is logged and the
    // import still succeeds.
    if (auto hash = store::write_source_hash(state.profiles, id, link_digest(*link)); !hash)
        log::warn(kTarget, "写入导入指纹失败 code={}", hash.error().code());
    return stored;
}

}  // namespace

// On failure only the error code is logged, not the link. The change event follows the store
// write, so listeners that reload find the new profile.
std::expected<Profile, AppError> import_url(EventSink& app, AppState& state, std::string_view url,
                                            const Downloader& download) {
    auto done = import_url_steps(state, url, download);
    if (!done) {
        log::warn(kTarget, "导入订阅失败 code={}", done.error().code());
        return done;
    }
    log::info(kTarget, "导入订阅 profile={} nodes={}", done->id, done->node_count);
    emit_profiles_changed(app, state);
    return done;
}

// ---------------------------------------------------------------- link edit

namespace {

// Replaces link, files and record of one profile in that order, with an undo from the first file
// write onwards. The permit is held until return, so the download and any rollback also happen
// under op_lock.
std::expected<Profile, AppError> edit_url_steps(AppState& state, std::string_view id,
                                                std::string_view url, const Downloader& download) {
    auto permit = state.op_lock.acquire();

    // This first lookup spares a download for an id that does not exist or a profile that came
    // from a file.
    auto first = store::get(state.profiles, id);
    if (!first) return std::unexpected(first.error());
    if (!*first) return std::unexpected(gone());
    if (std::holds_alternative<FileSource>((*first)->source)) {
        return std::unexpected(AppError::make(codes::invalid_argument, "文件导入的配置没有订阅链接")
                                   .with_hint("本地文件要换内容就删掉重新导入一份。"));
    }

    auto link = subscription_url::parse(url);
    if (!link) return std::unexpected(link.error());
    auto checked = download_and_check(state, *link, download);
    if (!checked) return std::unexpected(checked.error());

    // The first lookup may be out of date after the download. A profile that vanished meanwhile
    // ends the edit here, before a link or files are written for it.
    auto fresh = store::get(state.profiles, id);
    if (!fresh) return std::unexpected(fresh.error());
    if (!*fresh) return std::unexpected(gone());

    // Serialised before the first change, so a failure here needs no undo.
    auto text = compact_text(checked->config);
    if (!text) return std::unexpected(AppError::make(codes::internal, text.error()));

    // What the edit replaces, read before anything changes so that a later failure can put
    // it back: the link and the two configuration files. A stored link that cannot be read
    // (a damaged secret, say after the machine's identity changed) is what the user repairs
    // by pasting the link again: the edit goes on with no link to put back, and a later
    // failure leaves the new one in place.
    const std::string key(id);
    // Two levels, two meanings: an empty outer value means the link could not be read, an empty
    // inner one that there was no entry. In the second case undo removes the new link; in the
    // first it leaves the secret store alone.
    std::optional<std::optional<std::string>> old_link;
    if (auto read = on_blocking([secrets = state.secrets, key] { return secrets->get(key); });
        read && *read) {
        old_link = std::move(**read);
    }
    auto old_files = save_profile_files(state.profiles, id);
    if (!old_files) return std::unexpected(old_files.error());

    // A plain return is enough here, as the files have not been touched yet.
    if (auto saved = save_link(state.secrets, id, link->url.href()); !saved)
        return std::unexpected(saved.error());

    // Passes the original error through, so the user sees what stopped the edit and not a problem
    // met while restoring.
    const auto undo = [&](AppError error) -> std::expected<Profile, AppError> {
        old_files->restore();
        if (old_link) restore_link(state.secrets, key, *old_link);
        return std::unexpected(std::move(error));
    };

    if (auto w = write_profile_files(state.profiles, id, *text, checked->candidate); !w)
        return undo(w.error());

    // Only the fields the edit owns change, under the store's lock: a rename made meanwhile
    // stays.
    const std::int64_t now = store::now_millis();
    auto saved = store::update(state.profiles, id, [&](Profile& p) {
        p.source = SubscriptionSource{subscription_url::host_label(link->url)};
        p.node_count = checked->nodes.size();
        p.last_synced_at = now;
        p.sync_state = SyncState::ok;
        p.sync_error = std::nullopt;
        p.kernel_check = checked->kernel_check;
        // The selection survives if the new configuration still has a node with exactly that tag.
        // With "a" selected and new nodes "b" and "c", it is cleared, so the record does not point
        // at a node that is gone.
        if (p.current_node && !has_node(*checked, *p.current_node)) p.current_node = std::nullopt;
        return true;
    });
    if (!saved) return undo(saved.error());
    // The update succeeded but found no such profile: it went away after the second lookup. The
    // link and files written since then are rolled back too.
    if (!*saved) return undo(gone());

    // Undo does not cover the fingerprint, so it is written last, when no later step can fail the
    // edit.
    if (auto hash = store::write_source_hash(state.profiles, id, link_digest(*link)); !hash)
        log::warn(kTarget, "写入订阅指纹失败 code={}", hash.error().code());
    return std::move(**saved);
}

}  // namespace

std::expected<Profile, AppError> edit_url(EventSink& app, AppState& state, std::string_view id,
                                          std::string_view url, const Downloader& download) {
    auto done = edit_url_steps(state, id, url, download);
    if (!done) {
        log::warn(kTarget, "编辑订阅链接失败 profile={} code={}", id, done.error().code());
        return done;
    }
    log::info(kTarget, "编辑订阅链接 profile={} nodes={}", id, done->node_count);
    emit_profiles_changed(app, state);
    return done;
}

// ---------------------------------------------------------------- file import

ImportNames import_names(std::string_view path) {
    const auto full = file_name_of(path);
    if (!full) return {"本地配置", ""};
    std::string name = *full;
    // Only the last extension goes: "home.conf.json" becomes "home.conf". In ".json" the dot is at
    // position 0, so the name stays whole instead of becoming empty.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    return {name, *full};
}

namespace {

// Hashes the bytes as they are given, so two files that differ only in whitespace have different
// digests.
std::expected<std::string, AppError> sha256_hex(std::string_view bytes) {
    auto digest = zorl::base::crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!digest) {
        return std::unexpected(AppError::make(codes::internal, "计算摘要失败：" + digest.error()));
    }
    return zorl::base::hex::encode(*digest);
}

// Reading and name validation come before the kernel check, so a bad path or name fails early.
// Nothing is stored until the check has passed.
std::expected<Profile, AppError> import_file_steps(AppState& state, std::string_view path) {
    auto file = read_import_file(path);
    if (!file) return std::unexpected(file.error());
    const ImportNames names = import_names(file->path);
    auto name = validate_name(names.name);
    if (!name) return std::unexpected(name.error());
    const std::string id = store::new_uuid();
    auto checked = kernel_check::check_config(state, file->bytes);
    if (!checked) return std::unexpected(checked.error());

    CheckedImport in;
    in.id = id;
    in.name = std::move(*name);
    // The first path is relative and names the profile's own copy: id "ab12" gives
    // "profiles/ab12/profile.json". The second value keeps the imported file's full name,
    // extension included.
    in.source = FileSource{"profiles/" + id + "/profile.json", names.file_name};
    in.config = std::move(checked->config);
    in.node_count = checked->nodes.size();
    in.runtime = std::move(checked->candidate);
    in.kernel_check = checked->kernel_check;
    // A file has no remote to sync with, so last_synced_at also stays empty.
    in.sync_state = SyncState::never;
    auto stored = store_new_profile(state.profiles, in);
    // Same cleanup as for a link import, less the secret store, where a file import puts nothing.
    if (!stored) {
        (void)store::remove(state.profiles, id);
        if (auto dir = store::profile_dir(state.profiles, id)) (void)zorl::base::remove_tree(*dir);
        return std::unexpected(stored.error());
    }
    // The digest covers the file as read, not the checked configuration. If hashing fails, its
    // error takes the place of the write result, so a single warning handles both and the profile
    // stays.
    auto digest = sha256_hex(file->bytes);
    auto hash = digest ? store::write_source_hash(state.profiles, id, *digest)
                       : std::expected<void, AppError>(std::unexpected(digest.error()));
    if (!hash) log::warn(kTarget, "写入导入指纹失败 code={}", hash.error().code());
    return stored;
}

}  // namespace

// Logs the error code but not the path on failure, and emits the change event only once the
// profile is stored.
std::expected<Profile, AppError> import_file(EventSink& app, AppState& state,
                                             std::string_view path) {
    auto done = import_file_steps(state, path);
    if (!done) {
        log::warn(kTarget, "导入文件失败 code={}", done.error().code());
        return done;
    }
    log::info(kTarget, "导入文件 profile={} nodes={}", done->id, done->node_count);
    emit_profiles_changed(app, state);
    return done;
}

}  // namespace zorl_cli::commands
