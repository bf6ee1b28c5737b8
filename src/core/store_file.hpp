// The client's shared file operations: atomic replace, JSON and record files, and the small
// helpers every store uses (identifiers, the clock in milliseconds).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"
#include "base/win_error.hpp"

namespace zorl_cli::store {

// ---------------------------------------------------------------- shared file operations

// Replaces `target` with `bytes` so that a reader sees the old content or the new one, never
// a part: the bytes go to a new file "." + name + ".tmp-" + 16 random hexadecimal digits
// beside the target, which is flushed, closed and renamed over the target. While another
// handle holds the target open the rename is refused; the write is then tried again a few
// times within about a quarter of a second. On failure the temporary file is deleted and the target
// keeps its old content.
std::expected<void, zorl::base::Win32Error> write_atomic(const std::filesystem::path& target,
                                                         std::string_view bytes);

// Writes `value` as JSON indented by two blanks (members in the value's own order, no
// trailing newline) through write_atomic. A value that cannot be written as JSON (a text
// that is not UTF-8) fails with ERROR_INVALID_DATA and leaves the target untouched.
std::expected<void, zorl::base::Win32Error> write_json(const std::filesystem::path& target,
                                                       const nlohmann::json& value);
std::expected<void, zorl::base::Win32Error> write_json(const std::filesystem::path& target,
                                                       const nlohmann::ordered_json& value);

// Deletes the file; a missing file is success.
std::expected<void, zorl::base::Win32Error> remove_file_if_exists(
    const std::filesystem::path& path);

// Why a record file could not be read: the system's error, or the JSON reader's text for
// content that breaks the record's reading rules.
struct RecordReadError {
    std::string text;
};

// A record kept in a JSON file of its own: none when the file does not exist, the record
// read by its JSON rules otherwise.
template <typename T>
std::expected<std::optional<T>, RecordReadError> read_record(const std::filesystem::path& path) {
    auto bytes = zorl::base::read_file(path);
    if (!bytes) {
        if (zorl::base::is_not_found(bytes.error())) return std::optional<T>{};
        return std::unexpected(RecordReadError{bytes.error().describe()});
    }
    auto record = zorl::base::json::from_text<T>(*bytes);
    if (!record) return std::unexpected(RecordReadError{record.error().text()});
    return std::optional<T>(std::move(*record));
}

// Replaces the record's file through write_atomic with the record as indented JSON.
template <typename T>
std::expected<void, zorl::base::Win32Error> write_record(const std::filesystem::path& path,
                                                         const T& record) {
    return write_atomic(path, zorl::base::json::to_text(record, zorl::base::json::Style::indented));
}

// ---------------------------------------------------------------- small shared operations

// A random version-4 UUID: 36 characters, lowercase hexadecimal in groups 8-4-4-4-12.
std::string new_uuid();

// The clock as milliseconds since 1970-01-01 00:00:00 UTC, rounded down; 0 before 1970.
std::int64_t now_millis(const zorl::base::WallClock& clock = zorl::base::system_now);

}  // namespace zorl_cli::store
