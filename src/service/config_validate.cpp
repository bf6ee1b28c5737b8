/*
 * Turns a configuration text into the JSON document the kernel is to run, or into the first
 * refusal met on the way. validate_config parses the text, has check_structure compare keys and
 * types with the lists below, and only then edits the document: log output is removed, rule sets
 * are pointed at local files and the controller entry is replaced. The edits rely on the structure
 * check having run, since they take list elements to be objects. A failure drops the half-edited
 * document, which is local to the call.
 */
#include "src/service/config_validate.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "base/file.hpp"
#include "base/json_reader.hpp"
#include "base/json_value.hpp"

namespace zorl_service::protocol {

namespace {

using nlohmann::json;
using zorl_tun::TunErrorCode;
using Keys = std::initializer_list<std::string_view>;
using Check = std::expected<void, TunServerError>;

// An initializer_list only refers to its array, but the array of a named list lives as long as the
// list, so these namespace-scope lists stay valid. A key added to one of them reaches the kernel
// with the client's value, unless a later step checks or overwrites it.
const Keys top_keys = {"log", "dns", "inbounds", "outbounds", "route", "experimental"};
const Keys log_keys = {"level", "timestamp", "disabled", "output"};
const Keys inbound_keys = {"type", "tag",   "address",      "auto_route", "route_exclude_address",
                           "mtu",  "stack", "strict_route", "dns_mode",   "interface_name"};
const Keys outbound_keys = {"type", "tag",  "server", "server_port", "method",  "password",
                            "uuid", "flow", "tls",    "outbounds",   "default", "multiplex"};
const Keys tls_keys = {"enabled", "server_name", "insecure", "utls", "reality"};
const Keys multiplex_keys = {"enabled", "protocol", "max_connections"};
const Keys dns_keys = {"servers", "rules", "final", "strategy", "independent_cache"};
const Keys dns_server_keys = {"type", "tag", "server", "detour"};
const Keys dns_rule_keys = {"rule_set", "server",        "action",
                            "domain",   "domain_suffix", "domain_keyword"};
const Keys route_keys = {"rules", "rule_set", "final", "auto_detect_interface",
                         "default_domain_resolver"};
const Keys rule_set_keys = {"tag", "type", "format", "path"};
const Keys route_rule_keys = {"action",  "outbound",      "protocol",       "sniffer",
                              "timeout", "rule_set",      "ip_is_private",  "ip_version",
                              "domain",  "domain_suffix", "domain_keyword", "ip_cidr",
                              "port"};
const Keys experimental_keys = {"clash_api"};

const Keys outbound_types = {"vless", "direct", "selector", "hysteria2", "shadowsocks"};
const Keys dns_server_types = {"h3", "udp", "tcp", "tls", "quic", "https"};

// Compares exactly, case included: with "type" in the list, "Type" is not found and so is refused.
bool contains(const Keys& keys, std::string_view key) {
    for (std::string_view k : keys)
        if (k == key) return true;
    return false;
}

// The result converts to every std::expected with this error type, so one helper serves both the
// checks, which carry no value, and validate_config, which returns a document.
std::unexpected<TunServerError> fail(TunErrorCode code, std::string message) {
    return std::unexpected(TunServerError{code, std::move(message)});
}

// Keys that name files the kernel would read or write.
bool names_a_file(std::string_view key) {
    // Affects the wording of the refusal, not the decision. "cache_file" and "certificate" match;
    // a bare "path" does not, since the underscore is part of the suffix.
    return (key.size() >= 5 && (key.ends_with("_path") || key.ends_with("_file"))) ||
           key.find("certificate") != std::string_view::npos;
}

// Object members are held in ascending byte order, so the first refused key is the
// smallest one.
Check check_keys(const json& object, std::string_view label, const Keys& allowed) {
    for (const auto& [key, value] : object.items()) {
        if (contains(allowed, key)) continue;
        return fail(
            TunErrorCode::config_forbidden,
            fmt::format("{} 不允许字段 {}{}", label, key,
                        names_a_file(key) ? "（这类字段会把 root 的文件读写指到别处）" : ""));
    }
    return {};
}

// The keys of `parent[name]` when it is an object.
Check check_object(const json& parent, std::string_view name, std::string_view label,
                   const Keys& allowed) {
    // Absence is no refusal here; validate_config itself demands the one part that must exist,
    // inbounds.
    const json* v = zorl::base::json::member(parent, name);
    if (v == nullptr || !v->is_object()) return {};
    return check_keys(*v, label, allowed);
}

// The text of `type`, empty when missing or not a string.
std::string type_of(const json& object) {
    // The empty text is in neither type list and is not "tun", so an element without a type is
    // refused by the same comparison as one with an unknown type.
    const json* t = zorl::base::json::member(object, "type");
    return t && t->is_string() ? t->get<std::string>() : std::string();
}

// Each element of `parent[name]` when it is an array: an object, with allowed keys, and
// whatever `more` checks.
template <class More>
Check check_array(const json& parent, std::string_view name, std::string_view label,
                  const Keys& allowed, More&& more) {
    const json* v = zorl::base::json::member(parent, name);
    if (v == nullptr || !v->is_array()) return {};
    for (const json& element : *v) {
        if (!element.is_object())
            return fail(TunErrorCode::config_invalid,
                        fmt::format("{} 的每一项都必须是对象", label));
        // Keys come before `more`, so `more` can take for granted that its element is an object
        // with admitted keys. The first failing element ends the walk.
        if (auto ok = check_keys(element, label, allowed); !ok) return ok;
        if (auto ok = more(element); !ok) return ok;
    }
    return {};
}

const auto nothing_more = [](const json&) { return Check{}; };

// Stops at the first refusal, so of several offences the client hears of the earliest in this
// order. For {"log":{"x":1},"foo":2} the top level is checked first and "foo" is named, not "x".
Check check_structure(const json& doc) {
    if (auto ok = check_keys(doc, "顶层", top_keys); !ok) return ok;
    if (auto ok = check_object(doc, "log", "log", log_keys); !ok) return ok;
    if (auto ok = check_array(doc, "inbounds", "inbounds", inbound_keys, nothing_more); !ok)
        return ok;
    if (auto ok = check_array(
            doc, "outbounds", "outbounds", outbound_keys,
            [](const json& outbound) -> Check {
                const std::string type = type_of(outbound);
                if (!contains(outbound_types, type))
                    return fail(TunErrorCode::config_forbidden,
                                fmt::format("outbounds 不支持的类型：{}", type));
                if (auto ok = check_object(outbound, "tls", "outbounds.tls", tls_keys); !ok)
                    return ok;
                return check_object(outbound, "multiplex", "outbounds.multiplex", multiplex_keys);
            });
        !ok)
        return ok;
    if (const json* dns = zorl::base::json::member(doc, "dns"); dns && dns->is_object()) {
        if (auto ok = check_keys(*dns, "dns", dns_keys); !ok) return ok;
        if (auto ok = check_array(*dns, "servers", "dns.servers", dns_server_keys,
                                  [](const json& server) -> Check {
                                      const std::string type = type_of(server);
                                      if (contains(dns_server_types, type)) return {};
                                      return fail(
                                          TunErrorCode::config_forbidden,
                                          fmt::format("dns.servers 不支持的类型：{}", type));
                                  });
            !ok)
            return ok;
        if (auto ok = check_array(*dns, "rules", "dns.rules", dns_rule_keys, nothing_more); !ok)
            return ok;
    }
    if (const json* route = zorl::base::json::member(doc, "route"); route && route->is_object()) {
        if (auto ok = check_keys(*route, "route", route_keys); !ok) return ok;
        if (auto ok =
                check_array(*route, "rule_set", "route.rule_set", rule_set_keys, nothing_more);
            !ok)
            return ok;
        if (auto ok = check_array(*route, "rules", "route.rules", route_rule_keys, nothing_more);
            !ok)
            return ok;
    }
    return check_object(doc, "experimental", "experimental", experimental_keys);
}

// Needs a document that check_structure has accepted: writing element["path"] into a string or
// number would throw. Without a route or a rule_set list there is nothing to rewrite, which is a
// success.
Check rewrite_rule_sets(json& doc, const RuleSetMap& rule_sets) {
    const auto route = doc.find("route");
    if (route == doc.end() || !route->is_object()) return {};
    const auto list = route->find("rule_set");
    if (list == route->end() || !list->is_array()) return {};
    for (json& element : *list) {
        const json* tag_value = zorl::base::json::member(element, "tag");
        if (tag_value == nullptr || !tag_value->is_string())
            return fail(TunErrorCode::config_invalid, "rule_set 缺少 tag");
        const std::string tag = tag_value->get<std::string>();
        // Runs before the lookup, so "a/b" is refused as config_forbidden and not reported as
        // missing data. The ".." test matches anywhere in the tag: "a..b" is refused although it
        // has no separator.
        if (tag.find('/') != std::string::npos || tag.find('\\') != std::string::npos ||
            tag.find("..") != std::string::npos)
            return fail(TunErrorCode::config_forbidden,
                        fmt::format("rule_set tag 含路径成分：{}", tag));
        const auto file = rule_sets.find(tag);
        if (file == rule_sets.end())
            return fail(TunErrorCode::rule_set_missing, fmt::format("缺少规则数据：{}", tag));
        // Overwrites what the client sent: {"tag":"cn","type":"remote","path":"x"} keeps its tag
        // but becomes a local, binary set with the path from the map. Two elements with the same
        // tag get the same file.
        element["path"] = zorl::base::path_to_utf8(file->second);
        element["type"] = "local";
        element["format"] = "binary";
    }
    return {};
}

}  // namespace

std::expected<json, TunServerError> validate_config(std::string_view text,
                                                    const RuleSetMap& rule_sets,
                                                    std::uint16_t controller_port,
                                                    std::string_view controller_secret) {
    // Comes before parsing, so an oversized text never reaches the parser. A text of 524288 bytes
    // is accepted, one of 524289 refused.
    if (text.size() > max_config_len)
        return fail(TunErrorCode::config_too_large,
                    fmt::format("配置 {} 字节，超过上限 {}", text.size(), max_config_len));
    auto parsed = zorl::base::json::parse(text);
    if (!parsed)
        return fail(TunErrorCode::config_invalid,
                    fmt::format("配置不是合法 JSON：{}", parsed.error().text()));
    json doc = std::move(*parsed);
    if (!doc.is_object()) return fail(TunErrorCode::config_invalid, "配置必须是一个 JSON 对象");

    if (auto ok = check_structure(doc); !ok) return std::unexpected(ok.error());

    // Log output stays with the service, which collects the kernel's output itself.
    if (const auto log = doc.find("log"); log != doc.end() && log->is_object())
        log->erase("output");
    if (auto ok = rewrite_rule_sets(doc, rule_sets); !ok) return std::unexpected(ok.error());

    // Tested after the document's structure, so a refused key is reported first even when the port
    // is 0 as well.
    if (controller_port == 0) return fail(TunErrorCode::bad_request, "clash 端口不能为 0");
    auto experimental = doc.find("experimental");
    // The member is optional for the client, but the controller entry is not, so the object is
    // made when absent. It must be looked up again, because the first search gave the end
    // iterator. The assignment below replaces clash_api as a whole, so nothing the client put
    // inside it survives.
    if (experimental == doc.end()) {
        doc["experimental"] = json::object();
        experimental = doc.find("experimental");
    } else if (!experimental->is_object()) {
        return fail(TunErrorCode::config_invalid, "experimental 必须是对象");
    }
    (*experimental)["clash_api"] = json{
        {"external_controller", fmt::format("127.0.0.1:{}", controller_port)},
        {"secret", std::string(controller_secret)},
    };

    // check_structure lets a document without an inbounds list pass, so the demand for one is made
    // here.
    const auto inbounds = doc.find("inbounds");
    if (inbounds == doc.end() || !inbounds->is_array())
        return fail(TunErrorCode::config_invalid, "配置缺少 inbounds");
    // Needs its own refusal, because the loop below would accept an empty list without looking at
    // anything.
    if (inbounds->empty()) return fail(TunErrorCode::config_invalid, "配置没有入站");
    for (const json& inbound : *inbounds) {
        // One wrong element is enough: a list of a tun and a socks inbound is refused because of
        // the second.
        const std::string type = type_of(inbound);
        if (type != "tun")
            return fail(TunErrorCode::config_forbidden,
                        fmt::format("接管模式下只接受 tun 入站，收到 {}", type));
    }
    return doc;
}

}  // namespace zorl_service::protocol
