#include "src/assemble.hpp"

#include "base/json.hpp"

namespace zorl_cli::assemble {
namespace {

constexpr const char* kReimportHint = "重新导入一份 sing-box 配置。";

AppError config_invalid(std::string message, const char* hint) {
    return AppError::make(codes::config_invalid, std::move(message)).with_hint(hint);
}

}  // namespace

std::expected<nlohmann::json, AppError> parse_config(std::string_view text) {
    auto value = zorl::base::json::parse(text);
    if (!value) {
        return std::unexpected(
            config_invalid("配置不是合法 JSON：" + value.error().text(), kReimportHint));
    }
    if (!value->is_object()) {
        return std::unexpected(config_invalid("配置必须是一个 JSON 对象", kReimportHint));
    }
    return std::move(*value);
}

}  // namespace zorl_cli::assemble
