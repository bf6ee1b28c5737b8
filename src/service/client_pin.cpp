/*
 * Records the SHA-256 of the client image in a small pin file and reads it back. pin_client hashes
 * the image, writes one line to a temporary file and moves that over the pin, so a reader does not
 * meet a half-written one. read_pin gets the text from the same pin_path and leaves the format
 * check to parse_pin. Both sides must use the same data folder, which check_pin_location verifies.
 */
#include "src/service/client_pin.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/win_error.hpp"
#include "src/service/file_digest.hpp"
#include "base/path.hpp"
#include "base/win.hpp"

namespace zorl_cli::install {
namespace {

using zorl::base::path_to_utf8;

// `candidate` equals `base` or lies inside it, both in the path normal form.
bool is_within(const std::filesystem::path& base, const std::filesystem::path& candidate) {
    const std::string b = zorl::base::path::canonical_form(path_to_utf8(base));
    const std::string c = zorl::base::path::canonical_form(path_to_utf8(candidate));
    // The separator test stops a sibling from passing as a child: for c:\data and c:\data2, the
    // character at index 7 is '2', not a backslash.
    return c == b || (c.size() > b.size() && c.starts_with(b) && c[b.size()] == '\\');
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::filesystem::path pin_path(const std::filesystem::path& data_dir) {
    return data_dir / L"state" / L"client.sha256";
}

std::expected<void, std::string> check_pin_location(const std::filesystem::path& installer_data_dir,
                                                    const std::filesystem::path& service_data_dir) {
    const auto written = pin_path(installer_data_dir);
    const auto read = pin_path(service_data_dir);
    // Each path lying within the other can only mean that their normal forms are equal.
    if (is_within(read, written) && is_within(written, read)) return {};
    return std::unexpected(
        fmt::format("钉住值写出的位置与服务端要读的位置不一致：写入 {}，服务端读 {}",
                    path_to_utf8(written), path_to_utf8(read)));
}

std::expected<std::string, std::string> pin_client(const std::filesystem::path& client_image,
                                                   const std::filesystem::path& data_dir) {
    const DWORD attributes = ::GetFileAttributesW(client_image.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(fmt::format("找不到客户端镜像 {}", path_to_utf8(client_image)));
    auto digest = zorl_service::sha256_file(client_image);
    if (!digest) {
        const std::string reason = digest.error().error.describe();
        return std::unexpected(digest.error().opening
                                   ? fmt::format("打开客户端镜像失败：{}", reason)
                                   : fmt::format("读取客户端镜像失败：{}", reason));
    }
    // Checked and lowered here so that the line written is one that parse_pin accepts: 3 + 64
    // characters and the newline, 68 in all.
    std::string digits = *digest;
    if (digits.size() != 64) return std::unexpected("客户端哈希格式非法");
    for (char& c : digits) {
        if (!is_hex_digit(c)) return std::unexpected("客户端哈希格式非法");
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string line = "v1 " + digits + "\n";

    const auto pin = pin_path(data_dir);
    if (!pin.has_parent_path()) return std::unexpected("钉住文件没有父目录");
    // In the pin's own folder, so the move stays on one volume and is a rename, not a copy.
    const auto temp = pin.parent_path() / L"client.sha256.tmp";
    ::DeleteFileW(temp.c_str());
    {
        // Share mode 0 keeps others out during the write. It would block the move as well, so the
        // handle's scope ends before that.
        zorl::base::FileHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr,
                                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file)
            return std::unexpected(
                fmt::format("写入临时钉住文件失败：{}", zorl::base::Win32Error::last().describe()));
        if (auto w = zorl::base::write_all(file.get(), line); !w)
            return std::unexpected(fmt::format("写入临时钉住文件失败：{}", w.error().describe()));
        // Puts the content on disk before the rename can make it the current pin.
        if (!::FlushFileBuffers(file.get()))
            return std::unexpected(
                fmt::format("写入临时钉住文件失败：{}", zorl::base::Win32Error::last().describe()));
    }
    if (!::MoveFileExW(temp.c_str(), pin.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Saved before the clean-up, whose DeleteFileW could overwrite the last error.
        const auto err = zorl::base::Win32Error::last();
        ::DeleteFileW(temp.c_str());
        return std::unexpected(fmt::format("替换钉住文件失败：{}", err.describe()));
    }
    return digits;
}

std::optional<std::string> parse_pin(std::string_view text) {
    // Drops one newline at most; a line ending in CR LF keeps its CR, is 68 long and is refused.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() != 67 || !text.starts_with("v1 ")) return std::nullopt;
    std::string digits(text.substr(3));
    for (char& c : digits) {
        if (!is_hex_digit(c)) return std::nullopt;
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return digits;
}

std::optional<std::string> read_pin(const std::filesystem::path& data_dir) {
    auto text = zorl::base::read_file(pin_path(data_dir));
    // A file that cannot be read and one with malformed text give the same empty result, so the
    // caller cannot tell them apart.
    if (!text) return std::nullopt;
    return parse_pin(*text);
}

}  // namespace zorl_cli::install
