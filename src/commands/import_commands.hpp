// Bringing subscriptions and files in: the link import, the link edit, the file import, and
// the steps they share (keeping the link, turning a download failure into an error, writing a
// new profile, putting a profile's files back after a failed change).
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/task.hpp"
#include "src/core/error.hpp"
#include "src/core/events.hpp"
#include "src/profiles/fetch.hpp"
#include "src/profiles/profile.hpp"
#include "src/profiles/secret_store.hpp"
#include "src/profiles/store.hpp"
#include "src/profiles/subscription_url.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli::commands {

// How a subscription is downloaded. The commands use fetch::download over the state's shared
// client; tests aim it at a local server.
using Downloader = std::function<std::expected<std::string, fetch::FetchError>(
    const subscription_url::SubscriptionLink&)>;

// fetch::download through the state's shared HTTP client.
Downloader state_downloader(const AppState& state);

// Runs f on the blocking pool and waits for it: f's result, or the text of the failure of a
// task that ended abnormally.
template <class F>
auto on_blocking(F&& f) -> std::expected<std::invoke_result_t<F&>, std::string> {
    using R = std::invoke_result_t<F&>;
    auto task = zorl::base::spawn(std::forward<F>(f));
    try {
        if constexpr (std::is_void_v<R>) {
            task.get();
            return {};
        } else {
            return task.get();
        }
    } catch (const std::exception& e) {
        return std::unexpected(exception_text(e));
    } catch (...) {
        return std::unexpected(std::string("未知错误"));
    }
}

// Sets the secret store's entry `id` to the link on a blocking thread and waits. INTERNAL
// "保存订阅链接失败：{}" when the store or the task fails.
std::expected<void, AppError> save_link(const std::shared_ptr<SecretStore>& secrets,
                                        std::string_view id, std::string_view link);

// The error a failed download of an import or a link edit answers with.
AppError fetch_error(const fetch::FetchError& error);

// What an import hands to store_new_profile.
struct CheckedImport {
    std::string id;
    std::string name;
    ProfileSource source;
    nlohmann::json config;
    std::uint64_t node_count = 0;
    std::optional<nlohmann::json> runtime;
    KernelCheck kernel_check = KernelCheck::unavailable;
    std::optional<std::int64_t> last_synced_at;
    SyncState sync_state = SyncState::never;
    std::optional<std::string> sync_error;
};

// Writes profile.json (compact, keys sorted), writes or removes runtime.json, then stores the
// record (tun, smart, no current node, created now). A failed index save leaves the files.
std::expected<Profile, AppError> store_new_profile(const ProfileStore& store,
                                                   const CheckedImport& checked);

// The configuration as compact JSON text with sorted keys; the writer's message on failure.
std::expected<std::string, std::string> compact_text(const nlohmann::json& config);

// The content of one file as it stood (none: it did not exist), to put back after a change
// that failed half-way.
struct SavedFile {
    std::filesystem::path path;
    std::optional<std::string> bytes;
};

// Reads the file as it stands; a read failure other than "not found" is the store's INTERNAL.
std::expected<SavedFile, AppError> save_file(const std::filesystem::path& path);

// Puts the file back as it was saved (rewritten, or deleted when it did not exist). A failure
// is logged and reported as false.
bool restore_file(const SavedFile& saved);

// A profile's two configuration files (profile.json, runtime.json) as they stand, to put
// back when a change that rewrites them fails half-way.
struct SavedProfileFiles {
    SavedFile config;
    SavedFile runtime;
    void restore() const;
};
std::expected<SavedProfileFiles, AppError> save_profile_files(const ProfileStore& profiles,
                                                              std::string_view id);

// Writes a checked configuration's files: profile.json from `text`, and runtime.json from
// the candidate (removed when there is none).
std::expected<void, AppError> write_profile_files(const ProfileStore& profiles,
                                                  std::string_view id, std::string_view text,
                                                  const std::optional<nlohmann::json>& candidate);

// profile_import_url: a new profile from a subscription link.
std::expected<Profile, AppError> import_url(EventSink& app, AppState& state, std::string_view url,
                                            const Downloader& download = {});

// profile_edit_url: the profile's link and configuration replaced in place. A failure leaves
// the profile, its files, the index and the secret store as they were; a stored link that
// could not be read is not put back, and the edit's new link stays.
std::expected<Profile, AppError> edit_url(EventSink& app, AppState& state, std::string_view id,
                                          std::string_view url, const Downloader& download = {});

// The display name and the stored file name of a file import: the last path component
// without its last extension (a name whose only dot leads stays whole), "本地配置" when
// there is none; the full name, "" when there is none.
struct ImportNames {
    std::string name;
    std::string file_name;
};
ImportNames import_names(std::string_view path);

// profile_import_file: a new profile from a local sing-box configuration file.
std::expected<Profile, AppError> import_file(EventSink& app, AppState& state,
                                             std::string_view path);

}  // namespace zorl_cli::commands
