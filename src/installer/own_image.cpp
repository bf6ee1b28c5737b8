/*
 * Decides whether a file opened by name is the very file this process runs from, by having ntdll
 * compare two mappings instead of comparing names. hold_own_image opens the file first and only
 * then passes that handle to check_running_image, so the verdict is about the file the caller goes
 * on holding. The view and the mapping last just for the comparison, while the handle moves into
 * the returned OwnImage.
 */
#include "src/installer/own_image.hpp"

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/win_error.hpp"
#include "src/installer/file_ops.hpp"

namespace zorl_cli::install {
namespace {

using zorl::base::path_to_utf8;

// STATUS_NOT_SAME_DEVICE: the two mappings are of different files.
constexpr LONG status_not_same_device = static_cast<LONG>(0xC00000D4L);

// ntdll's comparison of the file behind an image's mapping with the file behind a mapped view:
// STATUS_SUCCESS when it is the same file. ntdll is in every process.
using AreMappedFilesTheSame = LONG(NTAPI*)(PVOID image, PVOID view);

AreMappedFilesTheSame are_mapped_files_the_same() {
    // The lookup runs once and its result is kept, including a null when ntdll has no such export.
    static const auto fn = reinterpret_cast<AreMappedFilesTheSame>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtAreMappedFilesTheSame")));
    return fn;
}

struct View {
    void* base = nullptr;
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (base) ::UnmapViewOfFile(base);
    }
};

}  // namespace

std::expected<void, std::string> check_running_image(HANDLE file, const std::filesystem::path& path,
                                                     HMODULE image) {
    // Being unable to tell is an error like a mismatch, so success always means a proven match.
    const auto unknown = [&](const std::string& why) {
        return std::unexpected(
            fmt::format("无法核对 {} 是否就是正在运行的程序：{}", path_to_utf8(path), why));
    };
    const auto same = are_mapped_files_the_same();
    if (!same) return unknown("系统不提供 NtAreMappedFilesTheSame");
    // The zero sizes here and in MapViewOfFile below mean the whole file; an empty file cannot be
    // mapped and ends in the error.
    const zorl::base::Handle mapping(
        ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping)
        return unknown(fmt::format("映射文件失败：{}", zorl::base::Win32Error::last().describe()));
    View view;
    view.base = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (!view.base)
        return unknown(fmt::format("映射文件失败：{}", zorl::base::Win32Error::last().describe()));
    const LONG status = same(image, view.base);
    if (status == 0) return {};
    if (status == status_not_same_device)
        return std::unexpected(fmt::format(
            "{} 已不是正在运行的程序本身（启动后被改名或替换），已中止", path_to_utf8(path)));
    return unknown(fmt::format("NTSTATUS {:#010x}", static_cast<unsigned long>(status)));
}

std::expected<OwnImage, std::string> hold_own_image(const std::filesystem::path& exe) {
    auto held = open_held(exe);
    if (!held)
        return std::unexpected(
            fmt::format("打开自身文件 {} 失败：{}", path_to_utf8(exe), held.error().describe()));
    // GetModuleHandleW(nullptr) gives the base of the process's executable, not of a DLL. On
    // failure `held` closes the file on return.
    if (auto checked = check_running_image(held->get(), exe, ::GetModuleHandleW(nullptr)); !checked)
        return std::unexpected(checked.error());
    return OwnImage{exe, std::move(*held)};
}

}  // namespace zorl_cli::install
