/*
 * Keeps the profile index and each profile's own files on disk. Changes to the index go through
 * modify_index, or through remove, which repeats its pattern; both hold the store's lock from load
 * to save. Lookups load the whole index afresh, so no profile data is cached between calls. The
 * per-profile functions turn an identifier into a folder through profile_dir, which checks it
 * first, and they work without the lock. Low-level Win32 errors are turned into AppError before
 * they reach a caller.
 */
#include "src/profiles/store.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "src/core/store_file.hpp"

namespace zorl_cli {

namespace json = zorl::base::json;
using zorl::base::Win32Error;

std::expected<ProfileStore, AppError> ProfileStore::open(const std::filesystem::path& root) {
    for (const auto& folder : {root, root / L"profiles"}) {
        if (auto made = zorl::base::create_folders(folder); !made)
            return std::unexpected(AppError::from_io(made.error()));
    }
    // The constructor makes a new mutex, so two calls of open on one root give stores that do not
    // exclude each other. Code that changes the same index must share one store or copies of it.
    return ProfileStore(root);
}

namespace store {

namespace {

// Counted in bytes: an identifier of 64 passes check_id, one of 65 does not. The usual
// 36-character text form of a UUID fits.
constexpr std::size_t max_id_bytes = 64;

// Shared by a failed read and a failed parse, so both reach the user with the same code and hint
// and differ only in the text at the end.
AppError index_unreadable(const std::string& text) {
    return AppError::make(codes::internal, "配置清单读不出来：" + text)
        .with_hint("重试一次；仍然失败就检查应用数据目录。");
}

AppError profile_gone() {
    return AppError::not_found("这套配置已经不存在了").with_hint("刷新列表后重新选择。");
}

// Runs `change` on the index under the store's lock: load, change, and save when `change`
// says so. `change` returns whether to save, or an error that ends the operation unsaved.
template <class Change>
std::expected<void, AppError> modify_index(const ProfileStore& store, Change&& change) {
    // The mutex is not recursive and stays held while `change` runs. A `change` that calls put,
    // update, remove or set_active on the same store would lock it a second time, which must not
    // happen; load_index and the plain lookups take no lock.
    std::lock_guard guard(store.lock());
    auto index = load_index(store);
    if (!index) return std::unexpected(std::move(index.error()));
    // Three results are possible: an error ends the call with the file untouched, false is success
    // without a write, and true goes on to the save. The edits are made to a local copy, so
    // whatever is not saved is simply dropped.
    std::expected<bool, AppError> save = change(*index);
    if (!save) return std::unexpected(std::move(save.error()));
    if (*save) return save_index(store, *index);
    return {};
}

// Gives the first match, or end() when there is none. The iterator points into `index` and is
// invalid once the profiles vector grows or shrinks.
std::vector<Profile>::iterator find_profile(ProfilesFile& index, std::string_view id) {
    return std::find_if(index.profiles.begin(), index.profiles.end(),
                        [&](const Profile& p) { return p.id == id; });
}

// Used by the writers only. Readers and remove_runtime call profile_dir instead, so asking about
// an unknown profile leaves no empty folder behind.
std::expected<std::filesystem::path, AppError> file_in_new_dir(const ProfileStore& store,
                                                               std::string_view id,
                                                               const wchar_t* name) {
    auto dir = ensure_profile_dir(store, id);
    if (!dir) return dir;
    return *dir / name;
}

std::expected<void, AppError> io_result(std::expected<void, Win32Error> result) {
    if (!result) return std::unexpected(AppError::from_io(result.error()));
    return {};
}

}  // namespace

// ---------------------------------------------------------------- index

std::expected<ProfilesFile, AppError> load_index(const ProfileStore& store) {
    auto bytes = zorl::base::read_file(store.index_path());
    if (!bytes) {
        // A first run has no index yet, so a missing file counts as an empty list. Other read
        // errors must not: the next save would replace an existing index with a nearly empty one.
        if (zorl::base::is_not_found(bytes.error())) return ProfilesFile{};
        return std::unexpected(index_unreadable(bytes.error().describe()));
    }
    auto index = json::from_text<ProfilesFile>(*bytes);
    if (!index) return std::unexpected(index_unreadable(index.error().text()));
    return std::move(*index);
}

std::expected<void, AppError> save_index(const ProfileStore& store, const ProfilesFile& index) {
    return io_result(write_atomic(store.index_path(), json::to_text(index, json::Style::indented)));
}

std::expected<std::optional<Profile>, AppError> get(const ProfileStore& store,
                                                    std::string_view id) {
    auto index = load_index(store);
    if (!index) return std::unexpected(std::move(index.error()));
    const auto it = find_profile(*index, id);
    if (it == index->profiles.end()) return std::optional<Profile>{};
    // The index is a local that dies on return, so the profile can be moved out instead of copied.
    return std::optional<Profile>{std::move(*it)};
}

std::expected<std::optional<std::string>, AppError> active_id(const ProfileStore& store) {
    auto index = load_index(store);
    if (!index) return std::unexpected(std::move(index.error()));
    return std::move(index->active_id);
}

std::expected<void, AppError> put(const ProfileStore& store, const Profile& profile) {
    return modify_index(store, [&](ProfilesFile& index) -> std::expected<bool, AppError> {
        const auto it = find_profile(index, profile.id);
        if (it != index.profiles.end())
            *it = profile;
        else
            index.profiles.push_back(profile);
        // Only an unset value is filled. An active identifier that names no stored profile counts
        // as set and is kept.
        if (!index.active_id) index.active_id = profile.id;
        return true;
    });
}

void remember_node(const ProfileStore& store, std::string_view id,
                   const std::optional<std::string>& tag) {
    if (!tag) return;
    bool changed = false;
    // The comparison runs inside update, on the record loaded under the lock, so an unchanged node
    // costs no write and a change made meanwhile by another thread is seen.
    auto done = update(store, id, [&](Profile& p) {
        if (p.current_node == tag) return false;
        p.current_node = tag;
        changed = true;
        return true;
    });
    if (!done) {
        zorl::base::log::warn("zorl_cli_lib::commands", "记录当前节点失败 id={} code={}", id,
                              done.error().code());
        return;
    }
    // Reached only after update succeeded, so the message never reports a node whose save failed.
    // An unknown identifier leaves `changed` false and logs nothing.
    if (changed) zorl::base::log::info("zorl_cli_lib::commands", "记录当前节点 id={}", id);
}

std::expected<std::optional<Profile>, AppError> update(
    const ProfileStore& store, std::string_view id, const std::function<bool(Profile&)>& change) {
    std::optional<Profile> after;
    auto done = modify_index(store, [&](ProfilesFile& index) -> std::expected<bool, AppError> {
        const auto it = find_profile(index, id);
        if (it == index.profiles.end()) return false;
        // `change` gets the whole record and could overwrite the identifier, so a copy is taken
        // first and put back afterwards.
        const std::string kept_id = it->id;
        const bool changed = change(*it);
        it->id = kept_id;
        // Copied even when `change` returned false. A callback that edits the record must
        // therefore return true, or the caller gets values that were not saved. If the save fails,
        // this copy is discarded and the error is returned.
        after = *it;
        return changed;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return after;
}

std::expected<void, AppError> remove(const ProfileStore& store, std::string_view id) {
    std::lock_guard guard(store.lock());
    auto index = load_index(store);
    if (!index) return std::unexpected(std::move(index.error()));

    // Drops duplicates too, whereas find_profile would stop at the first.
    std::erase_if(index->profiles, [&](const Profile& p) { return p.id == id; });
    if (index->active_id == id) {
        index->active_id.reset();
        const Profile* newest = nullptr;
        // With created_at values 5, 9, 9 the third profile wins, because >= lets a later equal
        // replace an earlier one.
        for (const Profile& p : index->profiles)
            if (!newest || p.created_at >= newest->created_at) newest = &p;
        if (newest) index->active_id = newest->id;
    }
    // The index is saved before the folder is deleted. If the save fails, the files are still
    // there for the entry that remains; if the deletion fails, the profile is already off the list
    // and only its folder is left over.
    if (auto saved = save_index(store, *index); !saved) return saved;

    auto dir = profile_dir(store, id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (auto removed = zorl::base::remove_tree(*dir); !removed)
        return std::unexpected(AppError::from_io(removed.error()));
    return {};
}

std::expected<void, AppError> set_active(const ProfileStore& store, std::string_view id) {
    return modify_index(store, [&](ProfilesFile& index) -> std::expected<bool, AppError> {
        // Returns an error rather than false, since false would look like success to the caller.
        if (find_profile(index, id) == index.profiles.end()) return std::unexpected(profile_gone());
        index.active_id = std::string(id);
        return true;
    });
}

std::expected<MarkOutcome, AppError> mark_kernel_passed(const ProfileStore& store,
                                                        std::string_view id) {
    // Stays `unchanged` unless the callback sets it. An unknown identifier never runs the callback
    // and is recognised below by the empty result of update.
    MarkOutcome outcome = MarkOutcome::unchanged;
    auto after = update(store, id, [&](Profile& p) {
        if (p.kernel_check == KernelCheck::passed) return false;
        p.kernel_check = KernelCheck::passed;
        outcome = MarkOutcome::changed;
        return true;
    });
    if (!after) return std::unexpected(std::move(after.error()));
    if (!*after) return MarkOutcome::not_found;
    return outcome;
}

// ---------------------------------------------------------------- per-profile files

std::expected<void, AppError> check_id(std::string_view id) {
    // Dots, slashes, backslashes and colons are all refused, so the identifier is a single folder
    // name and cannot lead out of `profiles`. The ranges are spelled out so that the result does
    // not depend on the locale.
    const bool good =
        !id.empty() && id.size() <= max_id_bytes && std::all_of(id.begin(), id.end(), [](char c) {
            return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                   (c >= 'a' && c <= 'z');
        });
    if (!good) return std::unexpected(AppError::make(codes::invalid_argument, "配置标识不合法"));
    return {};
}

std::expected<std::filesystem::path, AppError> profile_dir(const ProfileStore& store,
                                                           std::string_view id) {
    if (auto checked = check_id(id); !checked) return std::unexpected(checked.error());
    // The identifier is plain ASCII, so it converts to a path unchanged.
    return store.root() / L"profiles" / std::filesystem::path(std::string(id));
}

std::expected<std::filesystem::path, AppError> ensure_profile_dir(const ProfileStore& store,
                                                                  std::string_view id) {
    auto dir = profile_dir(store, id);
    if (!dir) return dir;
    if (auto made = zorl::base::create_folders(*dir); !made)
        return std::unexpected(AppError::from_io(made.error()));
    return dir;
}

std::expected<std::optional<std::string>, AppError> read_config(const ProfileStore& store,
                                                                std::string_view id) {
    auto dir = profile_dir(store, id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto bytes = zorl::base::read_file(*dir / L"profile.json");
    if (!bytes) {
        if (zorl::base::is_not_found(bytes.error())) return std::optional<std::string>{};
        return std::unexpected(AppError::from_io(bytes.error()));
    }
    // Checked on reading only; write_config stores its bytes as given, so its callers must pass
    // UTF-8 for the text to be readable again.
    if (!zorl::base::is_valid_utf8(*bytes))
        return std::unexpected(AppError::from_io(Win32Error{ERROR_INVALID_DATA}));
    return std::optional<std::string>{std::move(*bytes)};
}

std::expected<void, AppError> write_config(const ProfileStore& store, std::string_view id,
                                           std::string_view bytes) {
    auto path = file_in_new_dir(store, id, L"profile.json");
    if (!path) return std::unexpected(std::move(path.error()));
    return io_result(write_atomic(*path, bytes));
}

std::expected<void, AppError> write_runtime(const ProfileStore& store, std::string_view id,
                                            const nlohmann::json& value) {
    auto path = file_in_new_dir(store, id, L"runtime.json");
    if (!path) return std::unexpected(std::move(path.error()));
    return io_result(write_json(*path, value));
}

std::expected<void, AppError> remove_runtime(const ProfileStore& store, std::string_view id) {
    auto dir = profile_dir(store, id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return io_result(remove_file_if_exists(*dir / L"runtime.json"));
}

std::optional<std::string> read_source_hash(const ProfileStore& store, std::string_view id) {
    auto dir = profile_dir(store, id);
    if (!dir) return std::nullopt;
    auto bytes = zorl::base::read_file(*dir / L"source.sha256");
    if (!bytes || !zorl::base::is_valid_utf8(*bytes)) return std::nullopt;
    // `trimmed` is a view into `bytes`, hence the copy into a new string on return.
    const std::string_view trimmed = zorl::base::trim_unicode(*bytes);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::expected<void, AppError> write_source_hash(const ProfileStore& store, std::string_view id,
                                                std::string_view bytes) {
    auto path = file_in_new_dir(store, id, L"source.sha256");
    if (!path) return std::unexpected(std::move(path.error()));
    return io_result(write_atomic(*path, bytes));
}

std::optional<Profile> find_by_source_hash(std::vector<Profile> profiles, const ProfileStore& store,
                                           std::string_view digest, SourceKind kind) {
    for (Profile& p : profiles) {
        const bool of_kind = kind == SourceKind::subscription
                                 ? std::holds_alternative<SubscriptionSource>(p.source)
                                 : std::holds_alternative<FileSource>(p.source);
        if (!of_kind) continue;
        // An empty optional equals no digest, so a profile without a readable one never matches,
        // not even an empty `digest`. Moving the match out is fine because `profiles` was taken by
        // value.
        if (read_source_hash(store, p.id) == digest) return std::move(p);
    }
    return std::nullopt;
}

}  // namespace store
}  // namespace zorl_cli
