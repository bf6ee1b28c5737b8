/*
 * Installs a packed set of rule files into the data folder, so that either the complete new set or
 * the previous one ends up in "rules". extract_rules drives the run: it checks the archive's
 * digest against SOURCE.txt and the anchor in the options, unpacks into a private staging folder,
 * lets verify_manifest copy the checked items into a flat folder, and has deploy_rules swap that
 * folder in by renames. The digest and the unpacking share one open handle, which ties the checked
 * bytes to the unpacked ones. Staging and backup names carry the pid from the options;
 * remove_stale_rules finds leftovers by the same prefixes.
 */
#include "src/installer/rules.hpp"

#include <sddl.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <variant>

#include "base/dir_handle.hpp"
#include "base/file.hpp"
#include "base/win_error.hpp"
#include "base/text.hpp"
#include "src/installer/digest.hpp"
#include "src/installer/file_ops.hpp"
#include "src/installer/tar.hpp"
#include "src/installer/zstd_stream.hpp"

namespace zorl_cli::install {
namespace {

namespace fs = std::filesystem;
using zorl::base::path_to_utf8;
using zorl::base::Win32Error;

// The version is what stands between these two in the archive's file name. find_rules_archive and
// extract_rules both rely on them, so a change here affects both.
constexpr std::string_view archive_prefix = "zorl-rules-";
constexpr std::string_view archive_suffix = ".tar.zst";
constexpr std::string_view staging_label = "规则 staging 目录";
// Reads as "O:BA" and "D:P": owned by the Administrators, with a protected DACL that takes no
// entries from the parent folder. SYSTEM and the Administrators get full access, and OICI passes
// it on to the files and folders made inside.
constexpr wchar_t admins_only_sddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool iequals(std::string_view a, std::string_view b) { return zorl::base::ascii_iequals(a, b); }

bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The file name as UTF-8 when it is valid (no unpaired surrogates).
std::optional<std::string> utf8_name(const fs::path& p) {
    const std::wstring w = p.filename().wstring();
    std::string u = path_to_utf8(p.filename());
    // The name must survive the way to UTF-8 and back; one that comes back changed could not be
    // named exactly in a log line or a comparison.
    if (zorl::base::widen(u) != w) return std::nullopt;
    return u;
}

// What lies at `p`, links not followed: nothing, or its attributes.
std::expected<std::optional<DWORD>, Win32Error> examine(const fs::path& p) {
    // For a link this gives the attributes of the link itself, with the reparse flag set, which is
    // what unpack_entry tests.
    const DWORD a = ::GetFileAttributesW(p.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) return a;
    const Win32Error err = Win32Error::last();
    // "Nothing there" is an answer and not a failure. Other errors, such as denied access, are
    // passed on, so callers do not take an unreadable path for a free one.
    if (zorl::base::is_not_found(err)) return std::nullopt;
    return std::unexpected(err);
}

// Deletes whatever lies at `p` (a file or link as itself, a folder with its tree).
std::expected<void, std::string> clear_path(const fs::path& p) {
    auto there = examine(p);
    if (!there) return std::unexpected(there.error().describe());
    if (!*there) return {};
    if (auto removed = zorl::base::remove_tree(p); !removed)
        return std::unexpected(removed.error().describe());
    return {};
}

// With no flags the move fails when `to` exists, and a folder cannot go to another volume. Callers
// therefore clear the destination first and keep both paths under the data folder.
bool rename_path(const fs::path& from, const fs::path& to, std::string& error) {
    if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
    error = Win32Error::last().describe();
    return false;
}

// The parts of an archive entry's path, "." and empty parts dropped; none when the path has a
// root, a drive or network prefix, a ".." part, a ":" anywhere (alternate data streams), or no
// ordinary name at all.
std::optional<std::vector<std::string>> entry_parts(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound is inclusive so that a path ending in a separator gets one last empty part, which
    // is dropped: "./a//b/" gives "a" and "b".
    while (start <= path.size()) {
        const auto end = path.find_first_of("/\\", start);
        const std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Refused wherever it stands, even in "a/../b", which would stay inside; nothing is
        // resolved here.
        if (part == "..") return std::nullopt;
        if (part.find(':') != std::string_view::npos) return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Works on the text alone, so the path need not exist. Windows' own rules are applied, which is
// how a device name such as "NUL" comes out as a path outside the folder it was joined to.
std::wstring full_path(const fs::path& p) {
    std::wstring out(32768, L'\0');
    const DWORD n =
        ::GetFullPathNameW(p.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    // On success the count is the length without the terminator. It is 0 on failure and the needed
    // size when the buffer is too small; both give an empty string, which lies_within treats as
    // "not inside".
    out.resize(n < out.size() ? n : 0);
    return out;
}

bool lies_within(const fs::path& base, const fs::path& candidate) {
    std::wstring b = full_path(base);
    std::wstring c = full_path(candidate);
    if (b.empty() || c.empty()) return false;
    // The closing backslash makes the comparison stop at a whole folder name: with base
    // "C:\d\extract", "C:\d\extract2\x" is outside. The base itself is outside too, since the
    // candidate must be longer.
    if (b.back() != L'\\') b += L'\\';
    return c.size() > b.size() &&
           std::equal(b.begin(), b.end(), c.begin(),
                      [](wchar_t x, wchar_t y) { return ::towlower(x) == ::towlower(y); });
}

struct Escape {};  // the entry would end up outside the extract folder
using UnpackError = std::variant<Escape, std::string>;

// One entry below `extract`: its parent folders are made as needed, an existing link is never
// written through.
std::expected<void, UnpackError> unpack_entry(tar::Reader& reader, const tar::Entry& entry,
                                              const std::vector<std::string>& parts,
                                              const fs::path& extract) {
    fs::path at = extract;
    // Goes down one part at a time and checks each level before anything is created or opened
    // there. For "a/b.srs" it makes or accepts the folder "a", then writes the file "b.srs".
    for (std::size_t i = 0; i < parts.size(); ++i) {
        at /= zorl::base::path_from_utf8(parts[i]);
        if (!lies_within(extract, at)) return std::unexpected(Escape{});
        const bool last = i + 1 == parts.size();
        auto there = examine(at);
        if (!there) return std::unexpected(there.error().describe());
        if (*there && (**there & FILE_ATTRIBUTE_REPARSE_POINT)) return std::unexpected(Escape{});
        if (last && entry.is_regular_file()) {
            if (*there && (**there & FILE_ATTRIBUTE_DIRECTORY))
                return std::unexpected(Win32Error{ERROR_ALREADY_EXISTS}.describe());
            // CREATE_ALWAYS lets a later entry of the same name replace an earlier one.
            // FILE_FLAG_OPEN_REPARSE_POINT keeps the open from following a link that might appear
            // after the check above.
            zorl::base::FileHandle file(
                ::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (!file) return std::unexpected(Win32Error::last().describe());
            // The entry's bytes go to the file in pieces as the reader delivers them. A failed
            // write is returned from the callback and comes back as the error of read_data.
            auto copied =
                reader.read_data([&](std::string_view bytes) -> std::expected<void, std::string> {
                    if (auto w = zorl::base::write_all(file.get(), bytes); !w)
                        return std::unexpected(w.error().describe());
                    return {};
                });
            if (!copied) return std::unexpected(copied.error());
            return {};
        }
        // An existing folder is reused, as archives may list a folder after files inside it. A
        // file standing where a folder is needed is an error.
        if (*there) {
            if (!(**there & FILE_ATTRIBUTE_DIRECTORY))
                return std::unexpected(Win32Error{ERROR_ALREADY_EXISTS}.describe());
        } else if (!::CreateDirectoryW(at.c_str(), nullptr)) {
            return std::unexpected(Win32Error::last().describe());
        }
    }
    // Only folder entries get here; a regular file returns from its last part.
    return {};
}

std::expected<void, std::string> default_remove_backup(const fs::path& p) {
    if (auto removed = zorl::base::remove_tree(p); !removed)
        return std::unexpected(removed.error().describe());
    return {};
}

// Unpacks the archive that `file` holds, read again from its start.
std::expected<void, std::string> unpack(zorl::base::FileHandle file, const fs::path& extract) {
    // The digest was taken through this same handle, so the position must go back to the start
    // before unpacking.
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN))
        return std::unexpected(fmt::format("打开规则归档失败：{}", Win32Error::last().describe()));
    auto stream = ZstdFileStream::create(std::move(file));
    if (!stream) return std::unexpected(fmt::format("解压规则归档失败：{}", stream.error()));
    // The reader pulls decompressed bytes from `stream` through a reference, so `stream` has to
    // outlive it.
    tar::Reader reader([&](char* buffer, std::size_t n) { return stream->read(buffer, n); });
    for (;;) {
        auto next = reader.next();
        if (!next) return std::unexpected(fmt::format("读取规则归档条目失败：{}", next.error()));
        if (!*next) return {};
        const tar::Entry& entry = **next;
        // Links, devices and other special entries end the whole unpacking instead of being
        // skipped. The path has not been checked as UTF-8 yet, hence the sanitized text in the
        // message.
        if (!entry.is_regular_file() && !entry.is_directory())
            return std::unexpected(fmt::format("规则归档含不允许的条目类型，拒绝解压：{}",
                                               zorl::base::sanitize_utf8(entry.path)));
        // Has to come before entry_parts and the later messages, which use the path as UTF-8 text.
        if (!zorl::base::is_valid_utf8(entry.path))
            return std::unexpected(
                fmt::format("规则归档条目路径非法：{}",
                            "路径不是 UTF-8 文本：" + zorl::base::sanitize_utf8(entry.path)));
        const auto parts = entry_parts(entry.path);
        if (!parts) return std::unexpected(fmt::format("规则归档条目路径不安全：{}", entry.path));
        auto unpacked = unpack_entry(reader, entry, *parts, extract);
        if (!unpacked) {
            if (std::holds_alternative<Escape>(unpacked.error()))
                return std::unexpected(fmt::format("规则归档条目越出 staging：{}", entry.path));
            return std::unexpected(fmt::format("展开 {} 失败：{}", entry.path,
                                               std::get<std::string>(unpacked.error())));
        }
    }
}

// The declared digest of SOURCE.txt: the rest of the first "archive_sha256:" line, trimmed.
std::optional<std::string> declared_digest(std::string_view text) {
    // Takes one line per turn, with LF or CRLF endings. The label must stand at the very start of
    // a line, and the first such line decides: if its value is blank the result is none, even if a
    // later line has one.
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("archive_sha256:")) {
            const auto value = trim(line.substr(std::string_view("archive_sha256:").size()));
            if (value.empty()) return std::nullopt;
            return std::string(value);
        }
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> create_private_dir(const fs::path& path, std::string_view label) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(admins_only_sddl, SDDL_REVISION_1,
                                                                &sd, nullptr))
        return std::unexpected(fmt::format("构造目录安全描述符失败（Win32 {}）", ::GetLastError()));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const BOOL made = ::CreateDirectoryW(path.c_str(), &sa);
    // Saved before LocalFree, which may change the last error.
    const DWORD err = ::GetLastError();
    ::LocalFree(sd);
    // An existing folder is accepted, but it keeps the descriptor it already has. The descriptor
    // above applies only to a folder made by this call, which is why extract_rules clears the
    // staging path first.
    if (!made && err != ERROR_ALREADY_EXISTS)
        return std::unexpected(fmt::format("创建{}失败（Win32 {}）", label, err));
    // Tells an existing folder from a file of that name, since CreateDirectoryW reports both as
    // ERROR_ALREADY_EXISTS.
    const DWORD a = ::GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(fmt::format("{}不是目录，拒绝使用", label));
    return {};
}

// The id becomes a file name in verify_manifest ("<id>.srs"), so it must be one plain component
// that Windows neither splits, shortens nor maps to a device.
bool valid_rule_id(std::string_view id) {
    if (id.empty() || id.find_first_of("/\\:") != std::string_view::npos) return false;
    // Windows drops trailing dots and spaces from names, so such an id would not keep its
    // spelling.
    if (id.back() == '.' || id.back() == ' ') return false;
    // Device names stay reserved with an extension or with spaces before it, so only the part
    // before the first dot counts: "nul .x" is reduced to "nul" and refused.
    std::string_view stem = id.substr(0, id.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL"})
        if (iequals(stem, reserved)) return false;
    // COM1 to COM9 and LPT1 to LPT9 are refused; "COM10" has a longer stem and passes.
    if (stem.size() == 4 &&
        (iequals(stem.substr(0, 3), "COM") || iequals(stem.substr(0, 3), "LPT")) &&
        stem[3] >= '1' && stem[3] <= '9')
        return false;
    return id != "." && id != "..";
}

bool safe_manifest_file(std::string_view file) {
    // The leading dot rules out hidden-style names as well as "./x" and "../x"; entry_parts then
    // refuses roots, colons and ".." further on.
    if (file.empty() || file.front() == '.') return false;
    return entry_parts(file).has_value();
}

void remove_stale_rules(const fs::path& data_dir, InstallLog& log) {
    // Listed, judged and deleted through handles: a leftover that is a link stays, and one
    // that becomes a link meanwhile is deleted as the link, never followed.
    auto folder = zorl::base::open_no_follow(
        data_dir, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES);
    // Cleaning up is optional work: when the folder cannot be opened or listed, the function
    // returns without a log line.
    if (!folder) return;
    const auto entries = zorl::base::list_folder(folder->get());
    if (!entries) return;
    for (const auto& e : *entries) {
        const auto utf8 = utf8_name(fs::path(e.name));
        // These prefixes must match the names that extract_rules and deploy_rules build; the pid
        // after them is not looked at, so leftovers of any run are found.
        if (!utf8 || !(utf8->starts_with("rules.staging-") || utf8->starts_with("rules.old-")))
            continue;
        const std::string shown = path_to_utf8(data_dir / e.name);
        // Starts out as success. An entry that vanished between the listing and the open leaves it
        // so and is logged as removed.
        std::expected<void, Win32Error> removed;
        {
            auto entry = zorl::base::open_child(folder->get(), e.name,
                                                {.access = DELETE | FILE_READ_ATTRIBUTES});
            if (entry) {
                const auto info = zorl::base::entry_info(entry->get());
                if (info && info->reparse_point()) {
                    log.line("install-rules", fmt::format("stale_refused_reparse={}", shown));
                    continue;
                }
                removed = zorl::base::remove_tree_at(entry->get());
            } else if (!zorl::base::is_not_found(entry.error())) {
                removed = std::unexpected(entry.error());
            }
        }
        if (removed) {
            log.line("install-rules", fmt::format("stale_removed={}", shown));
        } else {
            log.line("install-rules",
                     fmt::format("stale_failed={} error={}", shown, removed.error().describe()));
        }
    }
}

std::optional<fs::path> find_rules_archive(const fs::path& package_dir) {
    const fs::path folder = package_dir / L"resources" / L"rules";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<std::pair<std::string, fs::path>> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A separate error code, so an entry whose type cannot be read is skipped without ending
        // the search.
        std::error_code kind;
        if (!it->is_regular_file(kind) || kind) continue;
        const std::string name = path_to_utf8(it->path().filename());
        if (!name.starts_with(archive_prefix) || !name.ends_with(archive_suffix)) continue;
        // Names are compared as text and the greatest wins, whatever the file times say: of
        // versions 20250215 and 20250301 the second is taken, because "3" is greater than "2" at
        // the first difference.
        if (!best || name > best->first) best.emplace(name, it->path());
    }
    if (!best) return std::nullopt;
    return best->second;
}

std::expected<std::size_t, std::string> verify_manifest(const fs::path& extract,
                                                        const fs::path& flat) {
    auto text = zorl::base::read_file(extract / L"manifest.json");
    if (!text)
        return std::unexpected(fmt::format("读取 manifest.json 失败：{}", text.error().describe()));
    auto manifest = zorl::base::json::from_text<RulesManifest>(*text);
    if (!manifest)
        return std::unexpected(fmt::format("解析 manifest.json 失败：{}", manifest.error().text()));
    // An empty manifest is refused, because deploying it would replace the working rules with an
    // empty folder.
    if (manifest->items.empty()) return std::unexpected("manifest.json 没有任何规则项");
    // The first bad item ends the check. Files already copied do no harm, since extract_rules
    // deploys `flat` only after the whole manifest has passed.
    for (const auto& item : manifest->items) {
        if (!valid_rule_id(item.id))
            return std::unexpected(fmt::format("manifest 里的规则 id 不合法：{}", item.id));
        if (!safe_manifest_file(item.file))
            return std::unexpected(
                fmt::format("manifest 里 {} 的文件路径不安全：{}", item.id, item.file));
        const fs::path source = extract / zorl::base::path_from_utf8(item.file);
        // A device name ("CON", "NUL") resolves outside the unpacked tree: never read it.
        if (!lies_within(extract, source))
            return std::unexpected(
                fmt::format("manifest 里 {} 的文件路径不安全：{}", item.id, item.file));
        // The file is read once into memory; its size, its digest and the copy written below all
        // come from these same bytes.
        auto content = zorl::base::read_file(source);
        if (!content)
            return std::unexpected(
                fmt::format("读取 {} 失败：{}", path_to_utf8(source), content.error().describe()));
        if (content->size() != item.bytes)
            return std::unexpected(fmt::format("{} 大小不匹配：manifest {}，实际 {}", item.id,
                                               item.bytes, content->size()));
        const std::string digest = sha256_hex(*content);
        if (item.sha256.size() != digest.size() || !iequals(item.sha256, digest))
            return std::unexpected(fmt::format("{} sha256 不匹配", item.id));
        // Folders in the item's path are dropped and the id alone names the copy: id "a" with file
        // "x/y.srs" becomes "a.srs". A second item with the same id would overwrite the first
        // copy.
        const fs::path target = flat / zorl::base::path_from_utf8(item.id + ".srs");
        zorl::base::FileHandle out(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr,
                                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out)
            return std::unexpected(fmt::format("写入 {} 失败：{}", path_to_utf8(target),
                                               Win32Error::last().describe()));
        if (auto w = zorl::base::write_all(out.get(), *content); !w)
            return std::unexpected(
                fmt::format("写入 {} 失败：{}", path_to_utf8(target), w.error().describe()));
    }
    return manifest->items.size();
}

// Swaps `new_dir` in as `target` with two renames: the old folder moves to the backup name, then
// the new one takes its place. Both must be on one volume. On success `new_dir` no longer exists
// under its own name.
std::expected<void, std::string> deploy_rules(const fs::path& new_dir, const fs::path& target,
                                              const RulesOptions& options) {
    // A drive root is its own parent, so it is refused here along with a bare name.
    if (!target.has_parent_path() || target.parent_path() == target)
        return std::unexpected(fmt::format("{} 没有父目录", path_to_utf8(target)));
    const fs::path backup =
        target.parent_path() / fs::path(L"rules.old-" + std::to_wstring(options.pid));
    // A leftover at this name would make the rename below fail, as rename_path never replaces
    // anything.
    if (auto cleared = clear_path(backup); !cleared)
        return std::unexpected(
            fmt::format("清理旧规则备份 {} 失败：{}", path_to_utf8(backup), cleared.error()));
    auto target_there = examine(target);
    bool backed_up = false;
    std::string error;
    // On a first install there is no target, so no backup is made and nothing is rolled back
    // later.
    if (target_there && *target_there) {
        if (!rename_path(target, backup, error))
            return std::unexpected(
                fmt::format("备份旧规则目录 {} 失败：{}", path_to_utf8(target), error));
        backed_up = true;
    }
    if (!rename_path(new_dir, target, error)) {
        std::string ignored;
        // Puts the previous rules back under their name; the error returned is still that of the
        // failed switch.
        if (backed_up) rename_path(backup, target, ignored);
        return std::unexpected(
            fmt::format("切换规则目录 {} 失败：{}", path_to_utf8(target), error));
    }
    if (!backed_up) return {};
    const auto remove = options.remove_backup ? options.remove_backup : default_remove_backup;
    auto there = examine(backup);
    std::expected<void, std::string> removed;
    // The backup is looked at again before deletion; if it is already gone, `removed` keeps its
    // initial success.
    if (!there) {
        removed = std::unexpected(there.error().describe());
    } else if (*there) {
        removed = remove(backup);
    }
    // Only now is the swap final. Otherwise both renames are undone in reverse order, so the new
    // set returns to `new_dir`, where the caller's staging cleanup deletes it.
    if (removed) return {};
    // The previous rules cannot go: put everything back where it was.
    if (!rename_path(target, new_dir, error) || !rename_path(backup, target, error))
        return std::unexpected(fmt::format("删除旧规则备份失败：{}；恢复旧规则目录也失败：{}",
                                           removed.error(), error));
    return std::unexpected(fmt::format("删除旧规则备份失败：{}", removed.error()));
}

std::expected<RulesInstalled, std::string> extract_rules(const fs::path& archive,
                                                         const fs::path& data_dir,
                                                         const RulesOptions& options) {
    // 1. The version from the file name.
    const auto name = utf8_name(archive);
    // The length test refuses a name without a version and keeps the subtraction below from
    // wrapping. "zorl-rules-1.0.tar.zst" has 22 characters; less 11 and 8, that leaves 3 for
    // "1.0".
    if (!name || !name->starts_with(archive_prefix) || !name->ends_with(archive_suffix) ||
        name->size() <= archive_prefix.size() + archive_suffix.size())
        return std::unexpected(fmt::format("规则归档文件名不合法：{}", path_to_utf8(archive)));
    RulesInstalled result;
    result.version = name->substr(archive_prefix.size(),
                                  name->size() - archive_prefix.size() - archive_suffix.size());

    // 2. The archive's digest. The archive is read through this one handle from here to the
    // end of unpacking, and nobody may write, replace or rename it meanwhile: the bytes unpacked
    // are the bytes checked, even in a package folder that an ordinary user can change.
    auto held = open_held(archive);
    if (!held) return std::unexpected(fmt::format("打开规则归档失败：{}", held.error().describe()));
    auto digest = sha256_from(held->get());
    if (!digest)
        return std::unexpected(
            fmt::format("读取规则归档失败：{}", digest.error().error.describe()));

    // 3. SOURCE.txt beside it.
    if (!archive.has_parent_path() || archive.parent_path() == archive)
        return std::unexpected("规则归档没有父目录");
    const fs::path source = archive.parent_path() / L"SOURCE.txt";
    auto source_text = zorl::base::read_file(source);
    if (!source_text)
        return std::unexpected(
            fmt::format("读取 {} 失败：{}", path_to_utf8(source), source_text.error().describe()));
    if (!zorl::base::is_valid_utf8(*source_text))
        return std::unexpected(
            fmt::format("读取 {} 失败：{}", path_to_utf8(source), "内容不是 UTF-8 文本"));
    const auto declared = declared_digest(*source_text);
    if (!declared) return std::unexpected("SOURCE.txt 缺少 archive_sha256");
    if (declared->size() != digest->size() || !iequals(*declared, *digest))
        return std::unexpected(
            fmt::format("规则归档 sha256 不匹配：SOURCE.txt {}，实际 {}", *declared, *digest));

    // 4. The build's anchor. A build without one installs no rules: SOURCE.txt travels with the
    // archive and proves nothing on its own.
    const std::string_view anchor = trim(options.anchor);
    // The anchor's form is tested before its value, so a build without a usable anchor gets its
    // own message and not a mismatch.
    if (!is_hex64(anchor))
        return std::unexpected(
            fmt::format("本程序构建时没有规则归档的锚点（rules_sha256），拒绝安装规则：{}",
                        path_to_utf8(archive)));
    if (!iequals(anchor, *digest))
        return std::unexpected(
            fmt::format("规则归档 sha256 与编译期锚点不一致：锚点 {}，实际 {}", anchor, *digest));

    // 5. The private staging folder, deleted again whatever happens next.
    const fs::path staging = data_dir / fs::path(L"rules.staging-" + std::to_wstring(options.pid));
    struct Cleanup {
        // A reference, so `staging` must be declared before `cleanup` and is destroyed after it.
        const fs::path& p;
        // Runs on success too, when `flat` has moved away and the unpacked tree remains. A failure
        // is ignored here; remove_stale_rules can pick up the leftover in a later run.
        ~Cleanup() { (void)clear_path(p); }
    } cleanup{staging};
    // An earlier process with the same pid may have left this folder behind, and its content must
    // not mix with the new files.
    if (auto cleared = clear_path(staging); !cleared)
        return std::unexpected(fmt::format("清理旧规则 staging 失败：{}", cleared.error()));
    // The caller's own function is used for both private folders when there is one, else
    // create_private_dir from above.
    const auto create = options.create_private_dir ? options.create_private_dir
                                                   : CreatePrivateDir(create_private_dir);
    if (auto made = create(staging, staging_label); !made) return std::unexpected(made.error());
    const fs::path extract = staging / L"extract";
    const fs::path flat = staging / L"flat";
    if (auto made = zorl::base::create_folders(extract); !made)
        return std::unexpected(fmt::format("创建规则 staging 失败（{}）：{}", path_to_utf8(staging),
                                           made.error().describe()));
    // Unlike `extract`, this folder gets its own descriptor: it leaves staging to become "rules",
    // and a renamed folder keeps its descriptor instead of taking that of its new place.
    if (auto made = create(flat, staging_label); !made) return std::unexpected(made.error());

    // 6. Unpack, 7. check the manifest and build the flat folder, 8. swap it in.
    if (options.before_unpack) options.before_unpack();
    // The handle moves into unpack and closes when that returns, so the archive is held up to this
    // point and no longer.
    if (auto unpacked = unpack(std::move(*held), extract); !unpacked)
        return std::unexpected(unpacked.error());
    auto count = verify_manifest(extract, flat);
    if (!count) return std::unexpected(count.error());
    result.items = *count;
    if (auto deployed = deploy_rules(flat, data_dir / L"rules", options); !deployed)
        return std::unexpected(deployed.error());

    // 9. The data folders are checked again with the new rules in place.
    if (options.ensure_data_dirs) {
        // This comes after the swap: a failure is reported to the caller, but the new rules stay
        // in place.
        if (auto checked = options.ensure_data_dirs(data_dir); !checked)
            return std::unexpected(checked.error());
    }
    return result;
}

}  // namespace zorl_cli::install
