/*
 * Copies the kernel and its driver library into a folder named after the kernel's digest and
 * returns the path of the kernel to run. stage checks the digests and paths, has install_file put
 * each file in place, and only then lets prune_versions delete the folders of other digests, so a
 * failed staging leaves those untouched. A file that already has the right digest is not written
 * again, which makes repeated calls cheap in writes, though each call still reads and hashes the
 * staged files in full.
 */
#include "src/service/staging.hpp"

#include <windows.h>

#include <system_error>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/dir_handle.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "src/service/paths.hpp"

namespace zorl_service::runtime {

namespace {

using zorl::base::Win32Error;
using zorl_tun::TunErrorCode;

// Gives an std::unexpected rather than a finished result, so the same helper serves install_file,
// which returns nothing, and stage, which returns a path.
std::unexpected<TunServerError> fail(TunErrorCode code, std::string message) {
    return std::unexpected(TunServerError{code, std::move(message)});
}

// Accepts exactly 64 hexadecimal digits in either case. Such a text holds no separator, dot or
// drive letter, so stage can use it as a folder name, and prune_versions can tell version folders
// from other entries by it.
bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// The error_code overload does not throw; a path that is missing or cannot be examined simply
// counts as no file.
bool is_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

std::string file_name(const std::filesystem::path& p) {
    return zorl::base::path_to_utf8(p.filename());
}

}  // namespace

std::string file_sha256(std::string_view bytes) {
    const auto digest = zorl::base::crypto::sha256(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    // The system hash does not fail for valid arguments; an empty text never matches.
    if (!digest) return {};
    return zorl::base::hex::encode(*digest);
}

std::expected<void, TunServerError> install_file(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination,
                                                 std::string_view expected_sha256) {
    // A destination that cannot be read, most often because it does not exist yet, is treated like
    // one with the wrong digest and is installed anew. The comparison is exact, so expected_sha256
    // has to be in lower case, as file_sha256 writes it.
    if (const auto staged = zorl::base::read_file(destination);
        staged && file_sha256(*staged) == expected_sha256)
        return {};
    const std::string name = file_name(source);
    // The whole file is held in memory, and both the hash and the write below use this one buffer.
    // Reading the source a second time for the copy could pick up bytes that were never checked.
    const auto bytes = zorl::base::read_file(source);
    if (!bytes)
        return fail(TunErrorCode::runtime_missing,
                    fmt::format("读取 {} 失败：{}", name, bytes.error().describe()));
    const std::string actual = file_sha256(*bytes);
    if (actual != expected_sha256)
        return fail(TunErrorCode::runtime_missing,
                    fmt::format("{} 的哈希与编译进服务的值不符（实际 {}）", name, actual));

    auto temp = destination;
    // The extension is replaced, not added: sing-box.exe becomes sing-box.tmp and wintun.dll
    // becomes wintun.tmp. The temporary file lies in the destination's folder, so the final move
    // is a rename, and a write that breaks off never leaves a partial file under the real name.
    temp.replace_extension(L".tmp");
    {
        // Opened without sharing, so nobody else can open the file while it is written.
        // CREATE_ALWAYS empties a leftover from an interrupted run. The enclosing block closes the
        // handle before the move, which would fail on a file still open this way.
        zorl::base::FileHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr,
                                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file)
            return fail(TunErrorCode::tun_start_failed,
                        fmt::format("写入运行时失败：{}", Win32Error::last().describe()));
        if (auto written = zorl::base::write_all(file.get(), *bytes); !written)
            return fail(TunErrorCode::tun_start_failed,
                        fmt::format("写入运行时失败：{}", written.error().describe()));
    }
    // MoveFileW does not replace an existing file, so the old one has to go first. If the process
    // ends between the two calls, the destination is missing and the next staging installs it
    // again.
    if (::GetFileAttributesW(destination.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !::DeleteFileW(destination.c_str()))
        return fail(TunErrorCode::tun_start_failed,
                    fmt::format("替换旧运行时失败：{}", Win32Error::last().describe()));
    if (!::MoveFileW(temp.c_str(), destination.c_str()))
        return fail(TunErrorCode::tun_start_failed,
                    fmt::format("落盘运行时失败：{}", Win32Error::last().describe()));
    return {};
}

void prune_versions(const std::filesystem::path& data_dir, std::string_view current_sha256) {
    // The runtime folder is listed, and its entries judged and deleted, through handles: a
    // folder swapped for a link meanwhile is skipped as a link, never followed.
    auto folder = zorl::base::open_no_follow(
        data_dir / L"runtime", FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES);
    if (!folder) return;
    const auto entries = zorl::base::list_folder(folder->get());
    if (!entries) return;
    for (const auto& entry : *entries) {
        const std::string name = zorl::base::narrow(entry.name);
        if (zorl::base::widen(name) != entry.name) continue;  // not valid text
        // Leaves alone the version in use and whatever is not named like a digest, so other
        // content of the runtime folder survives. An entry that cannot be opened or removed is
        // passed over and met again at the next staging.
        if (!is_hex_digest(name) || name == current_sha256) continue;
        auto held = zorl::base::open_child(folder->get(), entry.name,
                                           {.access = DELETE | FILE_READ_ATTRIBUTES});
        if (!held) continue;
        // Only a real folder: links and junctions are judged without following them.
        const auto info = zorl::base::entry_info(held->get());
        if (!info || !info->real_folder()) continue;
        (void)zorl::base::remove_tree_at(held->get());
    }
}

std::expected<std::filesystem::path, TunServerError> stage(const std::filesystem::path& install_dir,
                                                           const std::filesystem::path& data_dir,
                                                           std::string_view kernel_sha256,
                                                           std::string_view wintun_sha256) {
    // A build made without the runtime files is refused here, before any folder is created or file
    // touched.
    if (!is_hex_digest(kernel_sha256) || !is_hex_digest(wintun_sha256))
        return fail(TunErrorCode::runtime_missing,
                    "这份构建里没有随包运行时（构建时没找到 sing-box.exe 或 wintun.dll）");
    const auto source = install_dir / L"runtime";
    if (!paths::is_within(install_dir, source))
        return fail(TunErrorCode::runtime_missing, "运行时目录不在安装目录下");
    const auto kernel_source = source / L"sing-box.exe";
    const auto wintun_source = source / L"wintun.dll";
    // Both sources are checked before either is copied, so a missing wintun.dll is refused without
    // the kernel having been staged.
    for (const auto& file : {kernel_source, wintun_source}) {
        if (!paths::is_within(install_dir, file))
            return fail(TunErrorCode::runtime_missing, "运行时不位于安装目录");
        if (!is_file(file))
            return fail(TunErrorCode::runtime_missing,
                        fmt::format("安装目录里缺少 {}", file_name(file)));
    }
    const auto destination = data_dir / L"runtime" / zorl::base::path_from_utf8(kernel_sha256);
    if (!paths::is_within(data_dir, destination))
        return fail(TunErrorCode::runtime_missing, "staging 目录不合法");
    if (auto made = zorl::base::create_folders(destination); !made)
        return fail(TunErrorCode::tun_start_failed,
                    fmt::format("创建运行时目录失败：{}", made.error().describe()));
    const auto kernel = destination / L"sing-box.exe";
    if (auto ok = install_file(kernel_source, kernel, kernel_sha256); !ok)
        return std::unexpected(ok.error());
    // The folder is named by the kernel's digest alone. A build with the same kernel but another
    // driver library therefore reuses the folder, and install_file replaces just wintun.dll in it.
    if (auto ok = install_file(wintun_source, destination / L"wintun.dll", wintun_sha256); !ok)
        return std::unexpected(ok.error());
    prune_versions(data_dir, kernel_sha256);
    // Looks once more after the copying and pruning, so the caller is not handed a path from which
    // the kernel has vanished in the meantime.
    if (!is_file(kernel))
        return fail(TunErrorCode::tun_start_failed, "staging 后找不到 sing-box.exe");
    return kernel;
}

}  // namespace zorl_service::runtime
