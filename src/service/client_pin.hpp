// The pin of the desktop client: state\client.sha256 in the service's data folder holds
// "v1 " + the SHA-256 of zorl-cli.exe as 64 lower-case hexadecimal digits + "\n". The
// service answers a pipe client only when its executable has that digest.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorl_cli::install {

// state\client.sha256 in the data folder.
std::filesystem::path pin_path(const std::filesystem::path& data_dir);

// Success when the pin this installer writes below `installer_data_dir` is the file that the
// service reads below `service_data_dir` (both compared in their normal form: resolved,
// case-insensitive, either separator); else the text naming both paths.
std::expected<void, std::string> check_pin_location(const std::filesystem::path& installer_data_dir,
                                                    const std::filesystem::path& service_data_dir);

// Writes the pin of `client_image` into the data folder's existing state folder, through
// client.sha256.tmp renamed over the pin, so a reader sees the old line or the new one.
// Result: the 64 digits, or the error text.
std::expected<std::string, std::string> pin_client(const std::filesystem::path& client_image,
                                                   const std::filesystem::path& data_dir);

// The pinned digest (64 lower-case digits) of a pin file's text: one final line feed may be
// dropped, what is left must be "v1 " and 64 hexadecimal digits of either case, nothing else.
// None for any other text.
std::optional<std::string> parse_pin(std::string_view text);

// The pinned digest of the data folder's pin file; none when it is missing, unreadable or
// not of that shape.
std::optional<std::string> read_pin(const std::filesystem::path& data_dir);

}  // namespace zorl_cli::install
