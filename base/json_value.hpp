// Looking into generic JSON values (`nlohmann::json`) without exceptions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorl::base::json {

// The member `key` of an object; null when the value is not an object or has no such member.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// The member `key` of an object when it is a string; null otherwise.
const std::string* text_member(const nlohmann::json& value, std::string_view key);

// The member `key` of an object when it is an array; null otherwise.
const nlohmann::json* list_member(const nlohmann::json& value, std::string_view key);

// Whether the member `key` of an object is a string equal to `text`, byte for byte.
bool text_is(const nlohmann::json& value, std::string_view key, std::string_view text);

}  // namespace zorl::base::json
