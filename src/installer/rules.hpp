// The rules bundle: the rule sets travel in the install package as
// resources\rules\zorl-rules-<version>.tar.zst with SOURCE.txt beside it declaring the archive's
// SHA-256. The installer checks the archive against SOURCE.txt and the build's anchor, unpacks it
// into a private staging folder of the data folder, checks every rule file against manifest.json,
// builds a flat folder of <id>.srs files and swaps it in as the data folder's "rules".
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "src/installer/install_log.hpp"

namespace zorl_cli::install {

struct RulesManifestItem {
    std::string id;
    std::string file;
    std::string sha256;
    std::uint64_t bytes = 0;
};

struct RulesManifest {
    std::vector<RulesManifestItem> items;
};

inline auto json_record(zorl::base::json::Tag<RulesManifestItem>) {
    namespace json = zorl::base::json;
    return json::record<RulesManifestItem>("struct RulesManifestItem",
                                           json::field("id", &RulesManifestItem::id),
                                           json::field("file", &RulesManifestItem::file),
                                           json::field("sha256", &RulesManifestItem::sha256),
                                           json::field("bytes", &RulesManifestItem::bytes))
        .with_array_form();
}

inline auto json_record(zorl::base::json::Tag<RulesManifest>) {
    namespace json = zorl::base::json;
    return json::record<RulesManifest>("struct RulesManifest",
                                       json::field("items", &RulesManifest::items))
        .with_array_form();
}

// Creates a folder that only SYSTEM and the Administrators may use (the parent must exist); an
// existing folder is accepted unchanged. The error text names the folder by its label.
using CreatePrivateDir = std::function<std::expected<void, std::string>(
    const std::filesystem::path& path, std::string_view label)>;

// The stand-in until the service's protected-folder code plugs in: CreateDirectoryW with the
// administrators-only descriptor, then the path must be a folder.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& path,
                                                    std::string_view label);

struct RulesOptions {
    // The build's anchor: the identity's rules_sha256.
    std::string anchor;
    CreatePrivateDir create_private_dir = install::create_private_dir;
    // Re-checks the data folders after the swap; none: no re-check.
    std::function<std::expected<void, std::string>(const std::filesystem::path& data_dir)>
        ensure_data_dirs;
    // Names the staging folder and the backup.
    std::uint32_t pid = ::GetCurrentProcessId();
    // Deletes the previous rules folder after the swap (a tree, links removed as links).
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> remove_backup;
    // Runs after the checks of the archive, just before it is unpacked (tests try to change
    // the archive there).
    std::function<void()> before_unpack;
};

struct RulesInstalled {
    std::string version;
    std::size_t items = 0;
};

// The rule-set id rules: one ordinary file name, no device name, not ending in "." or a blank.
bool valid_rule_id(std::string_view id);
// The manifest's file rule: a relative path of ordinary names only.
bool safe_manifest_file(std::string_view file);

// Deletes the staging folders and backups ("rules.staging-*", "rules.old-*") that earlier runs
// left in the data folder; links are never followed and only logged. Never fails.
void remove_stale_rules(const std::filesystem::path& data_dir, InstallLog& log);

// The archive of the package's resources\rules folder with the greatest file name.
std::optional<std::filesystem::path> find_rules_archive(const std::filesystem::path& package_dir);

// The whole check and deployment; the version and the number of manifest items, or the error text.
std::expected<RulesInstalled, std::string> extract_rules(const std::filesystem::path& archive,
                                                         const std::filesystem::path& data_dir,
                                                         const RulesOptions& options = {});

// Checks every item of extract\manifest.json and writes flat\<id>.srs; the item count.
std::expected<std::size_t, std::string> verify_manifest(const std::filesystem::path& extract,
                                                        const std::filesystem::path& flat);

// Replaces `target` by `new_dir`, keeping the previous folder as a backup until the swap is done.
std::expected<void, std::string> deploy_rules(const std::filesystem::path& new_dir,
                                              const std::filesystem::path& target,
                                              const RulesOptions& options = {});

}  // namespace zorl_cli::install
