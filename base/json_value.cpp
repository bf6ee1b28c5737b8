/*
 * Looks up members of parsed JSON by name and reports a missing member or a wrong type as null or
 * false; the typed lookups all go through one untyped lookup.
 */
#include "base/json_value.hpp"

namespace zorl::base::json {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    // The pointer refers into `value`, so it is good only while that value lives unchanged.
    return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* found = member(value, key);
    return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

const nlohmann::json* list_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* found = member(value, key);
    return found != nullptr && found->is_array() ? found : nullptr;
}

bool text_is(const nlohmann::json& value, std::string_view key, std::string_view text) {
    const std::string* found = text_member(value, key);
    return found != nullptr && *found == text;
}

}  // namespace zorl::base::json
