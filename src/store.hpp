// The profile store and the client's shared file operations.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/win.hpp"
#include "src/profile.hpp"

namespace zorl_cli::store {

// Replaces `target` with `bytes` so that a reader sees the old content or the new one, never
// a part: the bytes go to a new file "." + name + ".tmp-" + 16 random hexadecimal digits
// beside the target, which is flushed, closed and renamed over the target. On failure the
// temporary file is deleted and the target keeps its old content.
std::expected<void, zorl::base::Win32Error> write_atomic(const std::filesystem::path& target,
                                                         std::string_view bytes);

// Writes `value` as JSON indented by two blanks (members in the value's own order, no
// trailing newline) through write_atomic. A value that cannot be written as JSON (a text
// that is not UTF-8) fails with ERROR_INVALID_DATA and leaves the target untouched.
std::expected<void, zorl::base::Win32Error> write_json(const std::filesystem::path& target,
                                                       const nlohmann::json& value);
std::expected<void, zorl::base::Win32Error> write_json(const std::filesystem::path& target,
                                                       const nlohmann::ordered_json& value);

// The nodes among `outbounds`, in their order (see connection::node_kind).
std::vector<NodeBrief> nodes_of(const nlohmann::json& outbounds);

// Deletes the file; a missing file is success.
std::expected<void, zorl::base::Win32Error> remove_file_if_exists(
    const std::filesystem::path& path);

}  // namespace zorl_cli::store
