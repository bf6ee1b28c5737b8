/*
 * Reads a parsed sing-box configuration to tell which outbounds count as nodes and which selector
 * group switches between them. Both answers rest on one member lookup that turns a wrong shape
 * into null, so a malformed outbound is passed over or gives an empty result instead of a JSON
 * type exception. Nothing is kept between calls.
 */
#include "src/connection.hpp"

#include <array>
#include <string_view>

namespace zorl_cli::connection {
namespace {

// The text at `key` of an object, or null when the value is not an object or the member is
// missing or not a string.
const std::string* text_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    // Points into `value` itself, so it is good only while that JSON lives unchanged; both public
    // functions return copies of the text.
    return it->get_ptr<const std::string*>();
}

}  // namespace

std::optional<NodeBrief> node_kind(const nlohmann::json& outbound) {
    static constexpr std::array<std::string_view, 5> kNotNodes{"dns", "block", "direct", "urltest",
                                                               "selector"};
    const std::string* tag = text_member(outbound, "tag");
    const std::string* type = text_member(outbound, "type");
    if (tag == nullptr || type == nullptr) return std::nullopt;
    for (std::string_view other : kNotNodes) {
        // The comparison is exact, so a type outside the list, even an unknown one, counts as a
        // node.
        if (*type == other) return std::nullopt;
    }
    return NodeBrief{.tag = *tag, .kind = *type};
}

std::optional<std::string> selector_tag(const nlohmann::json& config) {
    if (!config.is_object()) return std::nullopt;
    const auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array()) return std::nullopt;

    const auto is_selector = [](const nlohmann::json& outbound) {
        const std::string* type = text_member(outbound, "type");
        return type != nullptr && *type == "selector";
    };

    const auto route = config.find("route");
    if (route != config.end()) {
        // When `route.final` names, say, a "direct" outbound, no entry passes both tests and the
        // first selector is used instead.
        if (const std::string* final_tag = text_member(*route, "final")) {
            for (const auto& outbound : *outbounds) {
                const std::string* tag = text_member(outbound, "tag");
                if (tag != nullptr && *tag == *final_tag && is_selector(outbound)) {
                    return *final_tag;
                }
            }
        }
    }
    for (const auto& outbound : *outbounds) {
        if (!is_selector(outbound)) continue;
        const std::string* tag = text_member(outbound, "tag");
        if (tag == nullptr) return std::nullopt;
        return *tag;
    }
    return std::nullopt;
}

}  // namespace zorl_cli::connection
