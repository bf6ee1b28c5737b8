// The profile store and the client's shared file operations.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/win.hpp"

namespace zorl_cli::store {

// Replaces `target` with `bytes` so that a reader sees the old content or the new one, never
// a part: the bytes go to a new file "." + name + ".tmp-" + 16 random hexadecimal digits
// beside the target, which is flushed, closed and renamed over the target. On failure the
// temporary file is deleted and the target keeps its old content.
std::expected<void, zorl::base::Win32Error> write_atomic(const std::filesystem::path& target,
                                                         std::string_view bytes);

// Deletes the file; a missing file is success.
std::expected<void, zorl::base::Win32Error> remove_file_if_exists(
    const std::filesystem::path& path);

}  // namespace zorl_cli::store
