#include "src/core/store_file.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "base/hex.hpp"
#include "base/random.hpp"

namespace zorl_cli::store {

using zorl::base::Win32Error;

namespace {

constexpr int replace_attempts = 10;
constexpr std::chrono::milliseconds longest_pause{50};

}  // namespace

// ---------------------------------------------------------------- shared file operations

std::expected<void, Win32Error> write_atomic(const std::filesystem::path& target,
                                             std::string_view bytes) {
    // This process's own readers never stop the replace (see replace_file), but another
    // program that has the file open (without delete sharing, or on a system without the
    // POSIX rename) makes the rename fail with access denied or a sharing violation for
    // that moment. Such a conflict passes quickly, so the whole write is tried again a few
    // times, 1 ms to 50 ms apart, before its failure counts. Every attempt cleans up after
    // itself, so a final failure still leaves the old target and no temporary file.
    std::chrono::milliseconds pause{1};
    for (int attempt = 1;; ++attempt) {
        const auto temp = zorl::base::temp_file_name(target, "file", zorl::base::random_u64());
        auto written =
            zorl::base::replace_file(target, bytes, temp, zorl::base::TempOpen::create_new);
        const bool conflict = !written && (written.error().code == ERROR_ACCESS_DENIED ||
                                           written.error().code == ERROR_SHARING_VIOLATION);
        if (!conflict || attempt == replace_attempts) return written;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, longest_pause);
    }
}

namespace {

template <typename Json>
std::expected<void, Win32Error> write_json_value(const std::filesystem::path& target,
                                                 const Json& value) {
    std::string text;
    try {
        text = value.dump(2);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(Win32Error{ERROR_INVALID_DATA});
    }
    return write_atomic(target, text);
}

}  // namespace

std::expected<void, Win32Error> write_json(const std::filesystem::path& target,
                                           const nlohmann::json& value) {
    return write_json_value(target, value);
}

std::expected<void, Win32Error> write_json(const std::filesystem::path& target,
                                           const nlohmann::ordered_json& value) {
    return write_json_value(target, value);
}

std::expected<void, Win32Error> remove_file_if_exists(const std::filesystem::path& path) {
    if (::DeleteFileW(path.c_str())) return {};
    const Win32Error err = Win32Error::last();
    if (zorl::base::is_not_found(err)) return {};
    return std::unexpected(err);
}

// ---------------------------------------------------------------- small shared operations

std::string new_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    zorl::base::fill_random(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string digits = zorl::base::hex::encode(bytes);
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20, 12);
}

std::int64_t now_millis(const zorl::base::WallClock& clock) {
    return zorl::base::unix_millis(clock());
}

}  // namespace zorl_cli::store
