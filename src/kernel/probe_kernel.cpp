/*
 * Builds the configuration for a short-lived measuring kernel and owns the running process
 * together with its file. build_config reads the profile without changing it and returns a new
 * JSON object, or an error text when no outbound can serve as the route's final. ProbeKernel holds
 * the child process and the file path as one unit: moving hands over both, and drop, which the
 * destructor and move assignment also call, ends the process before it deletes the file.
 */
#include "src/kernel/probe_kernel.hpp"

#include <windows.h>

#include <utility>

#include "base/json_value.hpp"
#include "base/log.hpp"
#include "src/kernel/assemble.hpp"

namespace zorl_cli {

using nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "zorl_cli_lib::probe_kernel";
}  // namespace

ProbeKernel::ProbeKernel(zorl::base::process::ChildProcess child, std::filesystem::path config_path,
                         std::string controller_addr, std::string secret,
                         std::chrono::milliseconds end_wait)
    : child_(std::move(child)),
      config_path_(std::move(config_path)),
      controller_addr_(std::move(controller_addr)),
      secret_(std::move(secret)),
      end_wait_(end_wait) {}

ProbeKernel::~ProbeKernel() { drop(); }

// The path is exchanged for an empty one because a moved-from path may keep its text, and the old
// object's destructor would then delete the file this one uses.
ProbeKernel::ProbeKernel(ProbeKernel&& other) noexcept
    : child_(std::move(other.child_)),
      config_path_(std::exchange(other.config_path_, {})),
      controller_addr_(std::move(other.controller_addr_)),
      secret_(std::move(other.secret_)),
      end_wait_(other.end_wait_) {}

ProbeKernel& ProbeKernel::operator=(ProbeKernel&& other) noexcept {
    // Without this check, assigning a probe to itself would end its own process and delete its
    // file.
    if (this != &other) {
        drop();
        child_ = std::move(other.child_);
        config_path_ = std::exchange(other.config_path_, {});
        controller_addr_ = std::move(other.controller_addr_);
        secret_ = std::move(other.secret_);
        end_wait_ = other.end_wait_;
    }
    return *this;
}

void ProbeKernel::drop() {
    zorl::base::process::ChildProcess child = std::move(child_);
    if (child) {
        child.end(std::chrono::milliseconds(0), end_wait_);  // an ended one needs nothing
        if (child.running())
            zorl::base::log::error(kLogTarget, "探测内核 pid={} 在 {} 毫秒内没有结束，不再等它",
                                   child.pid(), end_wait_.count());
    }
    child.reset();
    if (!config_path_.empty()) ::DeleteFileW(config_path_.c_str());
}

namespace probe_kernel {

namespace {

using zorl::base::json::member;
using zorl::base::json::text_is;
using zorl::base::json::text_member;

}  // namespace

std::expected<json, std::string> build_config(const json& config, std::uint16_t mixed_port,
                                              std::uint16_t control_port, std::string_view secret) {
    const json* outbounds = member(config, "outbounds");
    if (!outbounds || !outbounds->is_array() || outbounds->empty())
        return std::unexpected("配置里没有 outbounds");

    // The first non-direct outbound with a text tag wins: for a direct "d", an untagged node and a
    // node "n1", final becomes "n1".
    const json* chosen = nullptr;
    for (const json& outbound : *outbounds) {
        if (!text_is(outbound, "type", "direct") && text_member(outbound, "tag")) {
            chosen = &outbound;
            break;
        }
    }
    if (!chosen) chosen = &outbounds->front();
    const std::string* final_tag = text_member(*chosen, "tag");
    if (!final_tag) return std::unexpected("outbounds 里没有可用的 tag");

    json route = {{"final", *final_tag}};
    if (const json* route_in = member(config, "route")) {
        if (const json* resolver = member(*route_in, "default_domain_resolver"))
            route["default_domain_resolver"] = *resolver;
    }

    json probe = json::object();
    probe["log"] = assemble::log_section();
    probe["inbounds"] = json::array({assemble::mixed_inbound("probe-in", mixed_port)});
    // The list is taken whole because group outbounds name their members by tag, and leaving
    // entries out could break those references.
    probe["outbounds"] = *outbounds;
    probe["route"] = std::move(route);
    probe["experimental"] = assemble::controller_section(control_port, secret);

    if (const json* dns = member(config, "dns"); dns && dns->is_object()) {
        json kept = json::object();
        // Other DNS members, such as rules, are left out, since they may refer to rule sets in the
        // route that the probe does not take over.
        for (const char* key : {"servers", "final"})
            if (const json* value = member(*dns, key)) kept[key] = *value;
        if (!kept.empty()) probe["dns"] = std::move(kept);
    }
    return probe;
}

void drop(ProbeKernel& probe) { probe.drop(); }

}  // namespace probe_kernel

}  // namespace zorl_cli
