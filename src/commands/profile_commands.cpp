/*
 * Lists, selects, renames and describes stored profiles, and tells whether a link or file has been
 * imported already. Duplicate checks reduce the source to a SHA-256 digest and look it up in the
 * index; files pass through read_import_file first, which checks path, type and size before
 * loading the bytes. Nothing is cached here, so the commands read the store afresh through
 * state.profiles. Selecting and renaming write to the store first and emit the change event only
 * on success. profile_detail also has a side effect: it sets the connection manager's selected
 * node while no connection is being made or running.
 */
#include "src/commands/profile_commands.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"
#include "src/kernel/assemble.hpp"
#include "src/kernel/outbounds.hpp"
#include "src/kernel/route_scope.hpp"
#include "src/profiles/store.hpp"

namespace zorl_cli::commands {
namespace {

// Counted in Unicode scalar values after trimming, not in bytes: 60 Chinese characters of three
// bytes each take 180 bytes and still pass.
constexpr std::size_t kMaxNameChars = 60;

AppError gone() { return AppError::not_found("这套配置已经不存在了").with_hint("刷新列表。"); }

// Number of Unicode scalar values of valid UTF-8 text: every byte that does not continue a
// sequence starts one.
std::size_t scalar_count(std::string_view text) {
    // Continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. For "é中",
    // the bytes C3 A9 E4 B8 AD, it skips A9, B8 and AD and counts 2. A letter followed by a
    // separate combining mark counts as two.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// This is 512 KiB. The check uses a plain greater-than, so a file of exactly this size is
// accepted.
constexpr std::uintmax_t kMaxImportBytes = 524288;

// The text is hashed in place through an unsigned view. The 32-byte digest becomes 64 hex
// characters, and a failure stays an error here; link_digest is the caller that turns it into an
// empty string.
std::expected<std::string, AppError> sha256_hex(std::string_view bytes) {
    auto digest = zorl::base::crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!digest) {
        return std::unexpected(AppError::make(codes::internal, "计算摘要失败：" + digest.error()));
    }
    return zorl::base::hex::encode(*digest);
}

// The kind is searched along with the digest, because the two sorts of digest cover different
// things: host label and token for a subscription, the raw bytes for a file. No match is an empty
// optional, distinct from an index that could not be loaded.
std::expected<std::optional<Profile>, AppError> find_by_digest(const AppState& state,
                                                               std::string_view digest,
                                                               store::SourceKind kind) {
    auto index = store::load_index(state.profiles);
    if (!index) return std::unexpected(index.error());
    return store::find_by_source_hash(std::move(index->profiles), state.profiles, digest, kind);
}

struct Metadata {
    bool regular_file = false;
    std::uint64_t size = 0;
};

// The metadata of the file a path names, following links: a folder or a device is no
// regular file. A failure is the system's error.
std::expected<Metadata, zorl::base::Win32Error> metadata_of(const std::filesystem::path& path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened at all; without it, picking one
    // would be reported as unreadable instead of as not a file. Asking only for attributes and
    // sharing every access lets this work while another program has the file open.
    const zorl::base::FileHandle file(::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::unexpected(zorl::base::Win32Error::last());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info))
        return std::unexpected(zorl::base::Win32Error::last());
    Metadata out;
    // Both tests are needed: a folder's handle is also of disk type, so only the attribute rules
    // it out, while a device such as NUL is ruled out by its type.
    out.regular_file = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                       ::GetFileType(file.get()) == FILE_TYPE_DISK;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. A high part of 1
    // with a low part of 0 gives 4294967296 bytes.
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return out;
}

}  // namespace

std::expected<ImportFile, AppError> read_import_file(std::string_view path) {
    const std::string trimmed(zorl::base::trim_unicode(path));
    const auto invalid = [](std::string message, std::string hint) {
        return std::unexpected(
            AppError::make(codes::invalid_argument, std::move(message)).with_hint(std::move(hint)));
    };
    const std::filesystem::path native = zorl::base::path_from_utf8(trimmed);
    // A relative path would depend on the working directory of the process, so it is refused along
    // with an empty one.
    if (trimmed.empty() || !native.is_absolute())
        return invalid("需要一个绝对路径", "重新选一次文件。");
    auto meta = metadata_of(native);
    if (!meta) {
        // The system's own text, in UTF-8 whatever the user's code page.
        return std::unexpected(
            AppError::make("FILE_UNREADABLE", "读不了这个文件：" + meta.error().message())
                .with_hint("确认文件还在，并且有读取权限。"));
    }
    if (!meta->regular_file) return invalid("选中的不是文件", "重新选一次文件。");
    const std::uint64_t size = meta->size;
    // Decided from the metadata, so an oversized file is turned away without being loaded.
    if (size > kMaxImportBytes) {
        return invalid("文件过大（" + std::to_string(size) + " 字节，上限 " +
                           std::to_string(kMaxImportBytes) + "）",
                       "选一份 sing-box 配置 JSON。");
    }
    auto bytes = zorl::base::read_file(native);
    if (!bytes) return std::unexpected(AppError::from_io(bytes.error()));
    // The path is returned trimmed and the bytes as read; whether they hold a usable configuration
    // is not checked here.
    return ImportFile{trimmed, std::move(*bytes)};
}

// Only the host label and the token enter the digest, so two links that differ elsewhere count as
// the same subscription.
std::string link_digest(const subscription_url::SubscriptionLink& link) {
    // SHA-256 only fails when the system cannot provide it; the empty digest then matches
    // no stored profile.
    return sha256_hex(subscription_url::host_label(link.url) + ":" + link.token).value_or("");
}

std::expected<std::optional<Profile>, AppError> find_duplicate_url(const AppState& state,
                                                                   std::string_view url) {
    auto link = subscription_url::parse(url);
    if (!link) return std::unexpected(link.error());
    return find_by_digest(state, link_digest(*link), store::SourceKind::subscription);
}

std::expected<std::optional<Profile>, AppError> find_duplicate_file(const AppState& state,
                                                                    std::string_view path) {
    auto file = read_import_file(path);
    if (!file) return std::unexpected(file.error());
    // The digest covers the contents and not the path: a renamed copy is found as a duplicate,
    // while a file changed by one byte is not.
    auto digest = sha256_hex(file->bytes);
    if (!digest) return std::unexpected(digest.error());
    return find_by_digest(state, *digest, store::SourceKind::file);
}

// Reloads the index, so call it after the change has been stored. If loading fails or no profile
// is active, active_id stays null and the event still goes out; listeners cannot tell these two
// cases apart.
void emit_profiles_changed(EventSink& app, const AppState& state) {
    nlohmann::ordered_json payload = {{"active_id", nullptr}};
    if (auto index = store::load_index(state.profiles); index && index->active_id)
        payload["active_id"] = *index->active_id;
    (void)app.emit("profiles-changed", payload);
}

// Returns the trimmed name, which is the one to store: "  Home  " passes as "Home". Length is
// measured after trimming, so surrounding blanks do not count towards the limit.
std::expected<std::string, AppError> validate_name(std::string_view name) {
    const std::string trimmed(zorl::base::trim_unicode(name));
    if (trimmed.empty()) {
        return std::unexpected(AppError::make(codes::invalid_argument, "名称不能为空")
                                   .with_hint("换一个名字再保存。"));
    }
    if (scalar_count(trimmed) > kMaxNameChars) {
        return std::unexpected(
            AppError::make(codes::invalid_argument,
                           "名称最多 " + std::to_string(kMaxNameChars) + " 个字符")
                .with_hint("缩短一点再保存。"));
    }
    return trimmed;
}

std::expected<std::vector<Profile>, AppError> profiles_list(const AppState& state) {
    auto index = store::load_index(state.profiles);
    if (!index) return std::unexpected(index.error());
    return std::move(index->profiles);
}

std::expected<std::optional<std::string>, AppError> profiles_active(const AppState& state) {
    auto index = store::load_index(state.profiles);
    if (!index) return std::unexpected(index.error());
    return std::move(index->active_id);
}

std::expected<void, AppError> profile_select(EventSink& app, const AppState& state,
                                             std::string_view id) {
    if (auto set = store::set_active(state.profiles, id); !set) return set;
    emit_profiles_changed(app, state);
    return {};
}

std::expected<Profile, AppError> rename_profile(const AppState& state, std::string_view id,
                                                std::string_view name) {
    // Looked up before the name is checked, so a missing profile is reported as missing even when
    // the name is invalid too.
    auto existing = store::get(state.profiles, id);
    if (!existing) return std::unexpected(existing.error());
    if (!*existing) return std::unexpected(gone());
    auto valid = validate_name(name);
    if (!valid) return std::unexpected(valid.error());
    // The callback returns whether it altered the profile: false when the name is already the
    // same, true after assigning it.
    auto updated = store::update(state.profiles, id, [&](Profile& p) {
        if (p.name == *valid) return false;
        p.name = *valid;
        return true;
    });
    if (!updated) return std::unexpected(updated.error());
    if (!*updated) return std::unexpected(gone());  // removed meanwhile
    return std::move(**updated);
}

std::expected<Profile, AppError> profile_rename(EventSink& app, const AppState& state,
                                                std::string_view id, std::string_view name) {
    auto renamed = rename_profile(state, id, name);
    // rename_profile sends no event itself, so code that calls it directly has to announce the
    // change.
    if (renamed) emit_profiles_changed(app, state);
    return renamed;
}

std::expected<ProfileDetail, AppError> profile_detail(AppState& state, std::string_view id) {
    auto found = store::get(state.profiles, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(gone());
    ProfileDetail detail;
    detail.profile = std::move(**found);

    auto text = store::read_config(state.profiles, id);
    if (!text) return std::unexpected(text.error());
    std::optional<std::string> default_node;
    // A profile without stored text still gets a detail: no nodes are collected and default_node
    // stays empty. Text that is present but does not parse is an error.
    if (*text) {
        auto config = assemble::parse_config(**text);
        if (!config) {
            return std::unexpected(AppError::make(codes::config_invalid, "这份配置读不出来")
                                       .with_reason(config.error().message())
                                       .with_hint("重新导入这份配置。"));
        }
        const auto outbounds = config->find("outbounds");
        if (outbounds != config->end() && outbounds->is_array())
            detail.nodes = store::nodes_of(*outbounds);
        detail.scope_supported = assemble::scope_supported(*config);
        default_node = assemble::default_node(*config);
    }

    const auto& remembered = detail.profile.current_node;
    // The remembered node counts only while the configuration still has it. If "A" is remembered
    // but the nodes are now "B" and "C" with default "B", "B" is selected. The remembered value in
    // the profile itself is left unchanged.
    const bool remembered_exists =
        remembered &&
        std::ranges::any_of(detail.nodes, [&](const NodeBrief& n) { return n.tag == *remembered; });
    detail.selected_node = remembered_exists ? remembered : default_node;

    const auto snapshot = state.connection->snapshot();
    // While a connection is being made or runs, the manager's selected node belongs to it, and
    // opening another profile's page must not overwrite it.
    if (!snapshot.state.is(ConnectionState::Kind::connecting) &&
        !snapshot.state.is(ConnectionState::Kind::connected))
        state.connection->set_selected_node(detail.selected_node);

    detail.source_label = source_label(detail.profile.source);
    return detail;
}

}  // namespace zorl_cli::commands
