// The profile store.
//
// Layout under the application data folder:
//   profiles.json                   the index (ProfilesFile)
//   profiles\<id>\profile.json      the profile's sing-box configuration, as stored
//   profiles\<id>\runtime.json      optional JSON supplied by the command layer
//   profiles\<id>\source.sha256     the digest that identifies the profile's source
//
// Every change of profiles.json is a load-change-save under the store's lock; reads take no
// lock and rely on write_atomic never exposing a half-written file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"
#include "base/win_error.hpp"
#include "src/core/error.hpp"
#include "src/core/store_file.hpp"
#include "src/profiles/profile.hpp"

namespace zorl_cli {

// The content of profiles.json.
struct ProfilesFile {
    // Format number; nothing compares it, a save writes back what was read.
    std::uint32_t version = 1;
    std::optional<std::string> active_id;
    std::vector<Profile> profiles;

    bool operator==(const ProfilesFile&) const = default;
};

inline auto json_record(zorl::base::json::Tag<ProfilesFile>) {
    namespace json = zorl::base::json;
    return json::record<ProfilesFile>(
        "struct ProfilesFile",
        json::field("version", &ProfilesFile::version).or_default(std::uint32_t{1}),
        json::field("active_id", &ProfilesFile::active_id),
        json::field("profiles", &ProfilesFile::profiles).or_default());
}

// The profile store: the application data folder and the lock that serialises every
// load-change-save of profiles.json. Copies share the one lock.
class ProfileStore {
  public:
    // Creates `root` and its `profiles` subfolder (missing parents too; existing folders are
    // fine). Fails with AppError::from_io when either cannot be created.
    static std::expected<ProfileStore, AppError> open(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path index_path() const { return root_ / L"profiles.json"; }
    std::mutex& lock() const { return *lock_; }

  private:
    explicit ProfileStore(std::filesystem::path root)
        : root_(std::move(root)), lock_(std::make_shared<std::mutex>()) {}

    std::filesystem::path root_;
    std::shared_ptr<std::mutex> lock_;
};

namespace store {

// ---------------------------------------------------------------- index

// The index as stored. A missing profiles.json is version 1 with no profiles (nothing is
// written); any other read failure or a file that breaks the reading rules is INTERNAL
// "配置清单读不出来：{text}". Takes no lock.
std::expected<ProfilesFile, AppError> load_index(const ProfileStore& store);

// Writes the index through write_atomic. Takes no lock: callers that change the index hold
// store.lock() around their load, change and save.
std::expected<void, AppError> save_index(const ProfileStore& store, const ProfilesFile& index);

// A copy of the first profile with exactly this identifier, or none. Takes no lock.
std::expected<std::optional<Profile>, AppError> get(const ProfileStore& store, std::string_view id);

// The stored active identifier, whether or not such a profile exists. Takes no lock.
std::expected<std::optional<std::string>, AppError> active_id(const ProfileStore& store);

// Under the lock: replaces the entry with the same identifier in its place, or appends the
// profile; when no profile is active, this one becomes active; saves.
std::expected<void, AppError> put(const ProfileStore& store, const Profile& profile);

// Under the lock: changes one stored profile in place. `change` gets the stored record and
// returns whether it changed anything; only then is the index saved (the identifier cannot
// be changed this way). Result: the profile as stored afterwards, or none when no profile has
// this identifier (nothing is written). Callers that change a field or two of a profile use
// this rather than get followed by put, so that a concurrent change of another field is kept.
std::expected<std::optional<Profile>, AppError> update(const ProfileStore& store,
                                                       std::string_view id,
                                                       const std::function<bool(Profile&)>& change);

// Under the lock: drops every entry with this identifier; when it was the active one, the
// remaining profile with the greatest created_at becomes active (the last of equals), none
// when no profile is left; saves; then deletes the profile's folder with its content (a
// missing folder is fine). A malformed identifier fails with INVALID_ARGUMENT after the save.
std::expected<void, AppError> remove(const ProfileStore& store, std::string_view id);

// Remembers the node as the profile's current_node, under the store lock, when a profile
// with that id exists and its node differs; nothing without a tag. Logs "记录当前节点 id={}"
// when it changed the node and "记录当前节点失败 id={} code={}" when loading or saving
// failed, both under the command layer's target (it runs for the connect and switch
// commands); never fails towards its caller.
void remember_node(const ProfileStore& store, std::string_view id,
                   const std::optional<std::string>& tag);

// Under the lock: makes the profile active and saves (also when it already was). An unknown
// identifier is NOT_FOUND "这套配置已经不存在了" / "刷新列表后重新选择。", nothing written.
std::expected<void, AppError> set_active(const ProfileStore& store, std::string_view id);

enum class MarkOutcome { not_found, unchanged, changed };

// Under the lock: a profile whose kernel_check is "unavailable" becomes "passed" (saved);
// one that already passed is left alone and nothing is written.
std::expected<MarkOutcome, AppError> mark_kernel_passed(const ProfileStore& store,
                                                        std::string_view id);

// ---------------------------------------------------------------- per-profile files

// Every operation here first checks the identifier: 1 to 64 bytes of ASCII letters, digits
// and "-"; anything else is INVALID_ARGUMENT "配置标识不合法".
std::expected<void, AppError> check_id(std::string_view id);

// <root>\profiles\<id>; nothing is created.
std::expected<std::filesystem::path, AppError> profile_dir(const ProfileStore& store,
                                                           std::string_view id);
// The same, with the folder created.
std::expected<std::filesystem::path, AppError> ensure_profile_dir(const ProfileStore& store,
                                                                  std::string_view id);

// The text of profile.json, or none when it does not exist. Content that is not UTF-8 is a
// read failure (ERROR_INVALID_DATA).
std::expected<std::optional<std::string>, AppError> read_config(const ProfileStore& store,
                                                                std::string_view id);
std::expected<void, AppError> write_config(const ProfileStore& store, std::string_view id,
                                           std::string_view bytes);

// runtime.json as indented JSON; removing a missing file is success.
std::expected<void, AppError> write_runtime(const ProfileStore& store, std::string_view id,
                                            const nlohmann::json& value);
std::expected<void, AppError> remove_runtime(const ProfileStore& store, std::string_view id);

// The trimmed text of source.sha256; none for a malformed identifier, a file that cannot be
// read for any reason, or an empty text. Never fails.
std::optional<std::string> read_source_hash(const ProfileStore& store, std::string_view id);
std::expected<void, AppError> write_source_hash(const ProfileStore& store, std::string_view id,
                                                std::string_view bytes);

enum class SourceKind { subscription, file };

// The first profile of `profiles` (in order) whose source is of `kind` and whose stored
// digest equals `digest` byte for byte; profiles of the other kind are not read, and one
// whose digest cannot be read is passed over.
std::optional<Profile> find_by_source_hash(std::vector<Profile> profiles, const ProfileStore& store,
                                           std::string_view digest, SourceKind kind);

}  // namespace store
}  // namespace zorl_cli
