/*
 * Gives the installer its file work: resolving and comparing paths, judging folders and runtime
 * files, and copying, replacing and deleting files. Sources are opened with sharing that keeps
 * writers out and copied from that same handle; deploy_runtime also judges each file through it,
 * so the bytes that arrive are those of the file that was checked. copy_into_place goes through a
 * temporary file and a rename, while deploy_runtime writes straight to its targets. Both end in
 * copy_held, which flushes before it reports success.
 */
#include "src/installer/file_ops.hpp"

#include <shlobj.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "base/dir_handle.hpp"
#include "base/file.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"
#include "src/service/paths.hpp"

namespace zorl_cli::install {
namespace {

namespace fs = std::filesystem;

// The final path of an existing file or folder, as the system resolves it.
std::optional<fs::path> final_path(const fs::path& p) {
    // The backup flag lets CreateFileW open a folder as well as a file. Links are followed, as no
    // flag asks for the link itself, and full sharing keeps this look from blocking other users of
    // the file.
    zorl::base::FileHandle h(::CreateFileW(
        p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return std::nullopt;
    std::vector<wchar_t> buffer(1024);
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer.data(),
                                                    static_cast<DWORD>(buffer.size()), 0);
        if (n == 0) return std::nullopt;
        // On success the count leaves out the terminator and is below the buffer's size; otherwise
        // it is the size needed. A path of 1500 characters gives 1501 first, the buffer grows to
        // 1502, and the second call returns 1500.
        if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
        buffer.resize(n + 1);
    }
}

std::string error_text(const zorl::base::Win32Error& e) { return e.describe(); }

// Writes everything `source` holds, from its start, into the file `to` (a new one, or one
// truncated when `disposition` is CREATE_ALWAYS), flushed to disk.
std::expected<void, zorl::base::Win32Error> copy_held(HANDLE source, const fs::path& to,
                                                      DWORD disposition = CREATE_NEW) {
    // The handle may have been read before, so its position goes back to 0 first.
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(source, start, nullptr, FILE_BEGIN))
        return std::unexpected(zorl::base::Win32Error::last());
    // Sharing 0 keeps others from opening the file until the copy is complete.
    zorl::base::FileHandle out(::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return std::unexpected(zorl::base::Win32Error::last());
    if (auto copied = zorl::base::copy_bytes(source, out.get()); !copied)
        return std::unexpected(copied.error());
    if (!::FlushFileBuffers(out.get())) return std::unexpected(zorl::base::Win32Error::last());
    return {};
}

}  // namespace

// The buffer is freed before the result is judged, because the shell asks for this on failure as
// well; freeing null does nothing.
std::expected<fs::path, std::string> known_folder(const KNOWNFOLDERID& id) {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
    fs::path result;
    if (SUCCEEDED(hr) && raw) result = fs::path(raw);
    ::CoTaskMemFree(raw);
    if (FAILED(hr))
        return std::unexpected(
            fmt::format("读取系统目录失败（HRESULT {:#x}）", static_cast<std::uint32_t>(hr)));
    return result;
}

// Compares what the system resolves, so a link and its target count as the same place. The
// components must match exactly and end together: C:\a and C:\a\b differ. If either path cannot be
// resolved, two paths that lie within each other count as equal.
bool same_location(const fs::path& a, const fs::path& b) {
    const auto ca = final_path(a);
    const auto cb = final_path(b);
    if (ca && cb) {
        auto ia = ca->begin();
        auto ib = cb->begin();
        for (; ia != ca->end() && ib != cb->end(); ++ia, ++ib)
            if (*ia != *ib) return false;
        return ia == ca->end() && ib == cb->end();
    }
    return zorl_service::paths::is_within(a, b) && zorl_service::paths::is_within(b, a);
}

// Checks an already open folder, first its kind and then its owner and access list. Without `read`
// both come from the handle, so a swap of the folder at `path` does not change what is judged.
std::expected<void, std::string> check_held_folder(
    HANDLE folder, const fs::path& path, std::string_view label,
    const zorl_service::acl::DescriptorReader& read) {
    const auto info = zorl::base::entry_info(folder);
    if (!info) return std::unexpected(fmt::format("{}不是目录，拒绝使用", label));
    if (auto fit = judge_folder_entry(*info, label); !fit) return fit;
    // Only a starting value; each of the three branches below replaces it.
    std::expected<zorl_service::acl::Descriptor, DWORD> descriptor =
        std::unexpected(DWORD{ERROR_INVALID_HANDLE});
    if (read) {
        descriptor = read(folder, path);
    } else if (auto held = zorl::base::owner_and_dacl(folder)) {
        descriptor = zorl_service::acl::Descriptor(held->release());
    } else {
        descriptor = std::unexpected(DWORD{held.error().code});
    }
    if (!descriptor)
        return std::unexpected(
            fmt::format("读取{}的 ACL 失败（Win32 {}）", label, descriptor.error()));
    return zorl_service::acl::check_descriptor(descriptor->get(), label);
}

// A junction or a link to a folder carries the folder attribute too, so the second test is needed
// to refuse it.
std::expected<void, std::string> judge_folder_entry(const zorl::base::EntryInfo& entry,
                                                    std::string_view label) {
    if (!entry.folder()) return std::unexpected(fmt::format("{}不是目录，拒绝使用", label));
    if (entry.reparse_point())
        return std::unexpected(fmt::format("{} 是 reparse point，拒绝使用", label));
    return {};
}

// Looks at the entry itself without following it. A path whose attributes cannot be read, a
// missing one included, answers false.
bool is_reparse_point(const fs::path& p) {
    const DWORD a = ::GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The error_code overload reports a failed query as false instead of throwing. Links are followed,
// so a link to a regular file counts.
bool regular_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool folder_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// While the handle lives, others may read the file but not write, rename or delete it. The open
// fails if someone already has the file open for writing.
std::expected<zorl::base::FileHandle, zorl::base::Win32Error> open_held(const fs::path& file) {
    zorl::base::FileHandle h(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return std::unexpected(zorl::base::Win32Error::last());
    return h;
}

std::expected<void, std::string> copy_into_place(const fs::path& source, const fs::path& target) {
    auto held = open_held(source);
    if (!held)
        return std::unexpected(fmt::format("复制到临时文件失败：{}", error_text(held.error())));
    return copy_into_place(held->get(), target);
}

std::expected<void, std::string> copy_into_place(HANDLE source, const fs::path& target) {
    const fs::path parent = target.parent_path();
    if (parent.empty() || parent == target)
        return std::unexpected(fmt::format("{} 没有父目录", zorl::base::path_to_utf8(target)));
    if (auto made = zorl::base::create_folders(parent); !made)
        return std::unexpected(fmt::format("创建 {} 失败：{}", zorl::base::path_to_utf8(parent),
                                           error_text(made.error())));
    if (!target.has_filename())
        return std::unexpected(fmt::format("{} 不是有效文件名", zorl::base::path_to_utf8(target)));
    // Beside the target, so that the rename stays in one folder: app.exe goes through app.exe.new.
    // A leftover of that name is deleted first, since copy_held creates with CREATE_NEW and would
    // fail on it.
    const fs::path temp = parent / (target.filename().wstring() + L".new");
    ::DeleteFileW(temp.c_str());
    if (auto copied = copy_held(source, temp); !copied) {
        ::DeleteFileW(temp.c_str());
        return std::unexpected(fmt::format("复制到临时文件失败：{}", error_text(copied.error())));
    }
    DWORD code = 0;
    // Up to 26 tries with 25 pauses of 200 ms, about 5 seconds in all, for a target that is still
    // in use. Other errors end the loop at once.
    for (int attempt = 0; attempt < 26; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (::MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        code = ::GetLastError();
        if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    }
    ::DeleteFileW(temp.c_str());
    return std::unexpected(fmt::format("替换目标文件失败（Win32 {}）", code));
}

// Opens the folder without following a link, so that the overload below can see and refuse one.
// Any failure to open it is reported as a missing sing-box.exe.
std::expected<void, std::string> deploy_runtime(const fs::path& source, const fs::path& target) {
    auto folder = zorl::base::open_no_follow(
        source, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES);
    if (!folder)
        return std::unexpected(
            fmt::format("随包运行时缺少 {}", zorl::base::path_to_utf8(source / L"sing-box.exe")));
    return deploy_runtime(folder->get(), source, target);
}

// Works in two passes: both files are opened and judged before the target folder is made, so a
// refusal leaves the target untouched. The second pass truncates and rewrites the target's files
// in place.
std::expected<void, std::string> deploy_runtime(HANDLE source_folder, const fs::path& source,
                                                const fs::path& target) {
    const auto shown = [](const fs::path& p) { return zorl::base::path_to_utf8(p); };
    if (const auto folder = zorl::base::entry_info(source_folder))
        if (auto refused = runtime_folder_refusal(*folder, source))
            return std::unexpected(std::move(*refused));
    const wchar_t* names[] = {L"sing-box.exe", L"wintun.dll"};
    // Each file is opened once, as itself and never through a link, and held so that nobody
    // writes, replaces or renames it until its bytes have been copied from this handle.
    zorl::base::FileHandle held[2];
    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path from = source / names[i];
        auto file = zorl::base::open_child(source_folder, names[i],
                                           {.access = GENERIC_READ,
                                            .share = FILE_SHARE_READ,
                                            .kind = zorl::base::EntryKind::file});
        // Folds a failed open and a failed query into one error, handled once below.
        const auto info = file ? zorl::base::entry_info(file->get())
                               : std::expected<zorl::base::EntryInfo, zorl::base::Win32Error>(
                                     std::unexpected(file.error()));
        if (!info) {
            const DWORD code = info.error().code;
            // Missing, or a folder in its place.
            if (zorl::base::is_not_found(info.error()) || code == ERROR_ACCESS_DENIED)
                return std::unexpected(fmt::format("随包运行时缺少 {}", shown(from)));
            return std::unexpected(
                fmt::format("打开 {} 失败：{}", shown(from), error_text(info.error())));
        }
        const auto links = zorl::base::link_count(file->get());
        if (!links)
            return std::unexpected(
                fmt::format("打开 {} 失败：{}", shown(from), error_text(links.error())));
        if (auto refused = runtime_file_refusal(*info, *links, from))
            return std::unexpected(std::move(*refused));
        // Kept beyond this round of the loop, because closing the handle would let others write to
        // the file before the second pass.
        held[i] = std::move(*file);
    }
    if (auto made = zorl::base::create_folders(target); !made)
        return std::unexpected(
            fmt::format("创建 {} 失败：{}", shown(target), error_text(made.error())));
    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path from = source / names[i];
        const fs::path to = target / names[i];
        if (auto copied = copy_held(held[i].get(), to, CREATE_ALWAYS); !copied)
            return std::unexpected(fmt::format("复制 {} → {} 失败：{}", shown(from), shown(to),
                                               error_text(copied.error())));
    }
    return {};
}

std::optional<std::string> runtime_folder_refusal(const zorl::base::EntryInfo& folder,
                                                  const fs::path& source) {
    if (folder.reparse_point())
        return fmt::format("随包运行时目录 {} 是 reparse point，拒绝使用",
                           zorl::base::path_to_utf8(source));
    return std::nullopt;
}

std::optional<std::string> runtime_file_refusal(const zorl::base::EntryInfo& file,
                                                std::uint32_t links, const fs::path& path) {
    if (file.reparse_point())
        return fmt::format("随包运行时 {} 是 reparse point，拒绝使用",
                           zorl::base::path_to_utf8(path));
    // A file with a single name has a count of 1. A higher count means that another path leads to
    // the same bytes.
    if (links > 1)
        return fmt::format("随包运行时 {} 有多个硬链接，拒绝使用", zorl::base::path_to_utf8(path));
    return std::nullopt;
}

// A null destination together with this flag asks the system to delete the file at the next start.
// The request needs administrator rights.
bool delete_on_reboot(const fs::path& path) {
    return ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

// False means deleted now, true means left for the next restart. A missing file is an error here,
// unlike in a delete that tolerates absence.
std::expected<bool, std::string> remove_or_schedule(const fs::path& file) {
    if (::DeleteFileW(file.c_str())) return false;
    // Read before delete_on_reboot, whose own call could overwrite the last error.
    const auto err = zorl::base::Win32Error::last();
    if (err.code == ERROR_ACCESS_DENIED || err.code == ERROR_SHARING_VIOLATION) {
        if (delete_on_reboot(file)) return true;
        return std::unexpected(error_text(err) + "；登记重启后删除也失败");
    }
    return std::unexpected(error_text(err));
}

}  // namespace zorl_cli::install
