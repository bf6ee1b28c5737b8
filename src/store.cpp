/*
 * Writes files through a temporary file that replaces the target, and adds small helpers for node
 * lists and deletion. Both write_json overloads share one template, which turns the whole value
 * into text before write_atomic touches the disk. System failures come back as Win32Error values.
 */
#include "src/store.hpp"

#include "base/file.hpp"
#include "base/random.hpp"
#include "src/connection.hpp"

namespace zorl_cli::store {

using zorl::base::Win32Error;

std::expected<void, Win32Error> write_atomic(const std::filesystem::path& target,
                                             std::string_view bytes) {
    // The random number gives writers of the same target different temporary names, so they do not
    // write into one another's file.
    const auto temp = zorl::base::temp_file_name(target, "file", zorl::base::random_u64());
    return zorl::base::replace_file(target, bytes, temp, zorl::base::TempOpen::create_new);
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

std::vector<NodeBrief> nodes_of(const nlohmann::json& outbounds) {
    std::vector<NodeBrief> nodes;
    if (!outbounds.is_array()) return nodes;
    for (const auto& outbound : outbounds) {
        // An outbound for which node_kind gives nothing is left out, so the result can be shorter
        // than the input.
        if (auto node = connection::node_kind(outbound)) nodes.push_back(std::move(*node));
    }
    return nodes;
}

std::expected<void, Win32Error> remove_file_if_exists(const std::filesystem::path& path) {
    // Deleting first and judging the error afterwards leaves no gap between an existence check and
    // the delete.
    if (::DeleteFileW(path.c_str())) return {};
    const Win32Error err = Win32Error::last();
    if (zorl::base::is_not_found(err)) return {};
    return std::unexpected(err);
}

}  // namespace zorl_cli::store
