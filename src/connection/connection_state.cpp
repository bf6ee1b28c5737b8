/*
 * Builds connection states, writes them as JSON and supplies the user-facing texts for error
 * codes. Each factory fills the fields of its own kind, to_json writes the fields that the kind
 * selects, and to_reply turns the result into text or an error. Tunnel errors are looked up by
 * position in a constant table, and their codes then pass through code_name, which folds unknown
 * ones. Apart from constant tables nothing is shared, so the functions depend on their arguments
 * alone and need no order of calls.
 */
#include "src/connection/connection_state.hpp"

#include <algorithm>

namespace zorl_cli {

// Starts from a default state, as the other factories do, so nothing of an earlier state, such as
// a pid or a failure text, carries over.
ConnectionState ConnectionState::connecting(std::string config_id) {
    ConnectionState s;
    s.kind = Kind::connecting;
    s.config_id = std::move(config_id);
    return s;
}

// The since text may be empty: to_json then leaves it out, and uptime_seconds can rely only on the
// steady start time.
ConnectionState ConnectionState::connected(std::string config_id, std::uint32_t pid,
                                           std::string since, std::optional<std::string> node) {
    ConnectionState s;
    s.kind = Kind::connected;
    s.config_id = std::move(config_id);
    s.pid = pid;
    s.since = std::move(since);
    s.node = std::move(node);
    return s;
}

ConnectionState ConnectionState::disconnecting() {
    ConnectionState s;
    s.kind = Kind::disconnecting;
    return s;
}

ConnectionState ConnectionState::failed(std::string code, std::string message, std::string reason,
                                        std::string hint) {
    ConnectionState s;
    s.kind = Kind::failed;
    s.code = std::move(code);
    s.message = std::move(message);
    s.reason = std::move(reason);
    s.hint = std::move(hint);
    return s;
}

std::string_view state_name(ConnectionState::Kind kind) {
    // No default case, so compilers can warn when a new kind is left out. The return after the
    // switch serves values outside the enumeration.
    switch (kind) {
        case ConnectionState::Kind::idle:
            return "idle";
        case ConnectionState::Kind::connecting:
            return "connecting";
        case ConnectionState::Kind::connected:
            return "connected";
        case ConnectionState::Kind::disconnecting:
            return "disconnecting";
        case ConnectionState::Kind::failed:
            return "failed";
    }
    return "idle";
}

namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    // A default-constructed JSON value is null, so an absent value keeps its key in the output
    // instead of vanishing.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json ConnectionSnapshot::to_json() const {
    // The ordered type keeps insertion order, so the order of the assignments below is the order
    // of the keys in the output.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["state"] = std::string(state_name(state.kind));
    switch (state.kind) {
        case ConnectionState::Kind::connecting:
            j["config_id"] = state.config_id;
            break;
        case ConnectionState::Kind::connected:
            j["config_id"] = state.config_id;
            j["pid"] = state.pid;
            // An empty start text drops the key altogether, while a missing node on the next line
            // is written as null.
            if (!state.since.empty()) j["since"] = state.since;
            j["node"] = or_null(state.node);
            break;
        case ConnectionState::Kind::failed:
            j["code"] = state.code;
            j["message"] = state.message;
            j["reason"] = state.reason;
            j["hint"] = state.hint;
            break;
        case ConnectionState::Kind::idle:
        case ConnectionState::Kind::disconnecting:
            break;
    }
    // These three keys are written for every kind. An idle state with no node chosen has them as
    // null next to its state name.
    j["uptime_seconds"] = or_null(uptime_seconds);
    j["selected_node"] = or_null(selected_node);
    j["proxy_endpoint"] = or_null(proxy_endpoint);
    return j;
}

nlohmann::ordered_json Traffic::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["up"] = up;
    j["down"] = down;
    j["up_total"] = up_total;
    j["down_total"] = down_total;
    return j;
}

nlohmann::ordered_json NodeDelay::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["tag"] = tag;
    j["delay_ms"] = or_null(delay_ms);
    j["error"] = or_null(error);
    return j;
}

namespace connection {
namespace {

using zorl_tun::TunErrorCode;

constexpr std::string_view kRejected = "这条配置被后台助手拒绝了。";
constexpr std::string_view kReexport = "回主客户端重新导出一份配置，再导入一次。";
constexpr std::string_view kIncomplete = "随包的运行时或规则缺失，安装包不完整。";
constexpr std::string_view kReinstall = "重新安装完整安装包。";
constexpr std::string_view kRetryRestart = "先重试一次；反复出现就重启应用再连。";

// The views point at string literals, so what tun_reason and tun_hint return stays valid for the
// whole run.
struct TunRow {
    std::string_view code;
    std::string_view reason;
    std::string_view hint;
};

// The position is the key: the row at index i serves the error code with value i, so rows must
// follow the order of TunErrorCode. The code text cannot be the key, as TUN_ERROR stands in
// several rows. A row too many fails to compile, but a missing one would silently leave empty
// texts at the end.
constexpr std::array<TunRow, zorl_tun::tun_error_code_count> kTunRows{{
    {"BAD_REQUEST", kRejected, kReexport},
    {"CONFIG_TOO_LARGE", kRejected, kReexport},
    {"CONFIG_INVALID", kRejected, kReexport},
    {"CONFIG_FORBIDDEN", kRejected, kReexport},
    {"RULE_SET_MISSING", kIncomplete, kReinstall},
    {"RUNTIME_MISSING", kIncomplete, kReinstall},
    {"TUN_START_FAILED", "隧道没有启动成功：内核未就绪，或后台组件启动较慢 / 被另一个应用占用。",
     "先重试一次；后台组件启动较慢或被另一个应用占用时，重试即可。反复失败再换一个节点。"},
    {"TUN_ERROR", "后台助手返回了意外的结果。", kRetryRestart},
    {"TUN_DENIED", "后台助手还没有被系统允许。",
     "到「系统设置 → 通用 → 登录项」里允许本应用的后台项，然后再连一次。"},
    {"HELPER_MISSING", "系统里找不到可用的后台助手。", "重新安装应用；仍然不行就重启一次系统。"},
    {"HELPER_INSTALL_FAILED", "后台助手没有安装成功，这是安装或签名问题，不是网络问题。",
     "重新安装完整安装包；仍然不行就重启一次系统。"},
    {"HELPER_UNAVAILABLE", "后台助手的注册与系统状态不一致，已尝试修复。",
     "重新安装应用；仍然不行就重启一次系统。"},
    {"TUN_ERROR", "后台助手没有在限定时间内回复。", kRetryRestart},
    {"TUN_ERROR", "后台助手的身份校验没有通过，请重新安装应用。",
     "重新安装完整安装包；仍然不行就重启一次系统。"},
    {"TUN_ERROR", "和后台助手的连接中断了。", kRetryRestart},
    {"TUN_ERROR", "这个平台还不能接管全部流量。", "这份配置在这个平台上不能接管全部流量。"},
    {"TUN_ERROR", "这次连接已经结束了。", "这次连接已经结束了；要连的话再点一次。"},
}};

const TunRow& row(TunErrorCode code) {
    // A value outside the table, a negative one included since it becomes huge as size_t, gets the
    // row of the internal error instead of a read past the end.
    const auto i = static_cast<std::size_t>(code);
    return i < kTunRows.size() ? kTunRows[i]
                               : kTunRows[static_cast<std::size_t>(TunErrorCode::internal)];
}

}  // namespace

// The match is exact, and an unknown code becomes the last entry, so that entry must remain the
// general one. The result points into kErrorCodes and not at the argument, so it may outlive the
// caller's text.
std::string_view code_name(std::string_view code) {
    const auto it = std::ranges::find(kErrorCodes, code);
    return it != kErrorCodes.end() ? *it : kErrorCodes.back();
}

std::string_view tun_code(TunErrorCode code) { return code_name(row(code).code); }
std::string_view tun_reason(TunErrorCode code) { return row(code).reason; }
std::string_view tun_hint(TunErrorCode code) { return row(code).hint; }

// Prefers the steady start time, which changes to the system clock do not affect, and falls back
// to the state's own start text when none was recorded.
std::optional<std::uint64_t> uptime_seconds(
    const ConnectionState& state, std::optional<std::chrono::steady_clock::time_point> connected_at,
    std::chrono::steady_clock::time_point now, zorl::base::SystemTime wall_now) {
    using namespace std::chrono;
    if (!state.is(ConnectionState::Kind::connected)) return std::nullopt;
    if (connected_at) {
        const auto secs = duration_cast<seconds>(now - *connected_at).count();
        // Whole seconds, cut and not rounded: 59.9 s gives 59. A negative difference becomes 0, as
        // the unsigned cast would otherwise make it enormous.
        return static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0));
    }
    if (state.since.empty()) return std::nullopt;
    const auto since = zorl::base::parse_rfc3339(state.since);
    // An unreadable start text gives no uptime, which the JSON shows as null, and not a misleading
    // 0.
    if (!since) return std::nullopt;
    const auto elapsed = duration_cast<seconds>(time_point_cast<microseconds>(wall_now) - *since);
    // The wall clock may have been set back since the start, so this too is held at 0. With a
    // start at 12:00:00 and a present time of 12:01:30.9 the result is 90.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
}

std::expected<std::string, std::string> to_reply(ConnectionSnapshot snapshot) {
    try {
        std::string body;
        body.reserve(128);
        // dump throws when a string is not valid UTF-8, which a node tag or message might contain.
        // The handler below returns that as the error text, so the exception does not reach the
        // caller.
        body = snapshot.to_json().dump();
        return body;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace connection
}  // namespace zorl_cli
