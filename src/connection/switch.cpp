// Node selection and switching through the running kernel's selector group.
#include <fmt/format.h>

#include "base/log.hpp"
#include "src/connection/connection.hpp"
#include "src/connection/controller.hpp"

namespace zorl_cli::connection {
namespace {

namespace log = zorl::base::log;

constexpr std::string_view kRetryHint = "重试一次；仍然不行就断开重连。";

AppError switch_error(std::string message, std::string_view hint = {}) {
    return AppError::make("SWITCH_FAILED", std::move(message)).with_hint(std::string(hint));
}

// Returns a copy of the tag, so the controller requests that follow run outside with_record.
std::optional<std::string> selector_of(ConnectionManager& m) {
    return m.with_record([](ConnectionRecord& r) { return r.selector_tag; });
}

}  // namespace

// Puts the tag into the selector group and then reads the group back; only an exact match counts
// as success. It changes the kernel alone: callers record the new node themselves once it has
// succeeded.
std::expected<void, AppError> select_node(ConnectionManager& m, std::string_view addr,
                                          std::string_view secret, const std::string& tag) {
    const auto selector = selector_of(m);
    if (!selector)
        return std::unexpected(AppError::make("NO_SELECTOR", "这套配置里没有可切换的节点组"));
    if (auto put = controller::put(m.http(), addr, secret, *selector, tag); !put)
        return std::unexpected(switch_error("切换节点失败：" + put.error(), kRetryHint));
    auto now = controller::get(m.http(), addr, secret, *selector);
    if (!now) return std::unexpected(switch_error("切换后读不回来：" + now.error()));
    // Covers both a group that reports no current node and one that still reports another.
    if (!*now || **now != tag) return std::unexpected(switch_error("切换没有生效", kRetryHint));
    return {};
}

// A missing selector, a failed read and a group without a current node all give none, so callers
// fall back to the manager's own record.
std::optional<std::string> read_current_node(ConnectionManager& m, std::string_view addr,
                                             std::string_view secret) {
    const auto selector = selector_of(m);
    if (!selector) return std::nullopt;
    auto now = controller::get(m.http(), addr, secret, *selector);
    if (!now) return std::nullopt;
    return *now;
}

std::optional<std::string> current_node(ConnectionManager& m, std::string_view addr,
                                        std::string_view secret) {
    if (auto node = read_current_node(m, addr, secret)) return node;
    return m.selected_node();
}

// Holds the operation lock from start to end, so the tunnel check, which only tries the lock,
// skips its writes meanwhile. While connected the kernel is switched first and the node recorded
// after; in any other state the choice is only remembered, without a controller request.
std::expected<ConnectionSnapshot, AppError> switch_node(ConnectionManager& m,
                                                        const std::string& tag) {
    // Taken before the state is read, so that the choice between switching and remembering rests
    // on a state no other holder of the lock is changing.
    auto permit = m.op_lock().acquire();
    try {
        const bool connected = m.state().is(ConnectionState::Kind::connected);
        if (connected) {
            const auto endpoint = m.controller();
            if (!endpoint)
                return std::unexpected(
                    AppError::make("NOT_RUNNING", "隧道没有在运行，无法切换节点"));
            if (auto selected = select_node(m, endpoint->addr, endpoint->secret, tag); !selected)
                return std::unexpected(std::move(selected.error()));
            // Dots and colons occur in host names and addresses, so a tag like `a.b:443` is logged
            // as a placeholder, while `node-1` is written out.
            const bool hidden = tag.find_first_of(".:") != std::string::npos;
            log::info(kLogTarget, "切换节点 tag={}", hidden ? std::string("(已隐去)") : tag);
            m.record_node(tag);
        } else {
            m.remember_node(tag);
        }
        return m.snapshot();
    } catch (const std::exception& e) {
        // The switch never moves the state machine, so an abnormal end changes nothing.
        return std::unexpected(
            AppError::make(codes::internal, fmt::format("切换节点异常：{}", exception_text(e))));
    }
}

}  // namespace zorl_cli::connection
