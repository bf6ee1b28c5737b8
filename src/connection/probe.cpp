// Probing the node in use after a connect, and picking the fastest reachable member of the
// selector group when it does not answer.
#include <algorithm>

#include "base/log.hpp"
#include "src/connection/connection.hpp"
#include "src/connection/controller.hpp"
#include "src/connection/task_set.hpp"

namespace zorl_cli::connection {
namespace {

namespace log = zorl::base::log;

}  // namespace

// The endpoint is taken from the manager on each call, so a probe made after the controller has
// gone fails with a text instead of using an old address. The request gets no stop token, so it
// ends by its answer, an error or the request limit of the timing.
speed::ProbeOutcome probe_node(ConnectionManager& m, std::string_view tag) {
    const auto endpoint = m.controller();
    if (!endpoint) return std::unexpected(std::string("控制口不可用"));
    return speed::probe_delay(m.http(), endpoint->addr, endpoint->secret, tag,
                              m.options().probe_timing);
}

// Each way to fail, from a missing controller to an `all` array without strings, gives none, so a
// returned list holds at least one tag.
std::optional<std::vector<std::string>> group_members(ConnectionManager& m) {
    const auto endpoint = m.controller();
    if (!endpoint) return std::nullopt;
    const auto selector = m.with_record([](ConnectionRecord& r) { return r.selector_tag; });
    if (!selector) return std::nullopt;
    auto doc = controller::get_json(m.http(), endpoint->addr, endpoint->secret,
                                    "/proxies/" + controller::encode_segment(*selector),
                                    controller::kGroupLimit);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto all = doc->find("all");
    if (all == doc->end() || !all->is_array()) return std::nullopt;
    std::vector<std::string> members;
    for (const auto& item : *all)
        if (item.is_string()) members.push_back(item.get<std::string>());
    if (members.empty()) return std::nullopt;
    return members;
}

// Keeps a limited number of probes in flight: a first batch starts at once, then each finished
// probe makes room for the next tag. With 5 tags and a parallelism of 2, tags 0 and 1 start
// together and tags 2, 3 and 4 follow one per finish. Probes that fail leave no entry in the
// result.
std::vector<ProbeResult> probe_candidates(ConnectionManager& m, std::vector<std::string> tags,
                                          std::stop_token stop) {
    std::vector<ProbeResult> results;
    const auto endpoint = m.controller();
    if (!endpoint) return results;

    using Probe = std::pair<std::string, speed::ProbeOutcome>;
    TaskSet<Probe> set;
    std::size_t next = 0;
    const auto start_next = [&] {
        // The closure owns copies of the address, the secret and the tag, because probe_delay
        // takes views and runs on a pool thread.
        set.spawn([http = m.http(), addr = endpoint->addr, secret = endpoint->secret,
                   tag = tags[next], timing = m.options().probe_timing](std::stop_token) {
            return Probe{tag, speed::probe_delay(http, addr, secret, tag, timing)};
        });
        ++next;
    };
    // At least one, since with 0 no probe would start and join_next would report an empty set at
    // once.
    const std::size_t parallel = std::max<std::size_t>(m.options().probe_parallel, 1);
    while (next < tags.size() && next < parallel) start_next();
    // Results that are already finished are still collected after a stop, but no new probe is
    // started then.
    while (auto done = set.join_next(stop)) {
        if (const auto* probe = std::get_if<Probe>(&*done); probe && probe->second)
            results.push_back({probe->first, *probe->second});
        if (next < tags.size() && !stop.stop_requested()) start_next();
    }
    // A stop leaves the set with probes still running: the set stops and joins them.
    std::ranges::stable_sort(results, {}, &ProbeResult::delay_ms);
    // Fastest first, so callers can try from the front; equal delays keep the order in which they
    // finished.
    return results;
}

// Gives the node in use two attempts, then walks the other members by delay until the kernel
// accepts one. An unknown current node counts as success, as there is nothing to probe. On
// NODE_UNREACHABLE the disconnect named in the text is left to the caller.
std::expected<void, AppError> probe_and_pick(ConnectionManager& m, std::string_view addr,
                                             std::string_view secret,
                                             const std::vector<std::string>& node_list,
                                             std::stop_token stop) {
    auto current = read_current_node(m, addr, secret);
    if (!current) current = m.selected_node();
    if (!current) return {};

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1 && !m.options().sleep(m.options().probe_pause, stop)) break;
        if (probe_node(m, *current)) {
            log::info(kLogTarget, "连接探活：节点正常");
            return {};
        }
    }

    std::vector<std::string> candidates = group_members(m).value_or(std::vector<std::string>{});
    // An empty node_list means no filter. With members A, B, C and auto, a list of A, B, C and A
    // in use, the candidates become B and C.
    if (!node_list.empty())
        std::erase_if(candidates, [&](const std::string& tag) {
            return std::ranges::find(node_list, tag) == node_list.end();
        });
    std::erase(candidates, *current);

    for (const auto& result : probe_candidates(m, std::move(candidates), stop)) {
        if (!select_node(m, addr, secret, result.tag)) continue;
        // Recorded only after select_node has read the switch back, so the record does not name a
        // node the kernel refused.
        m.record_node(result.tag);
        log::info(kLogTarget, "连接探活：已切换节点");
        return {};
    }
    return std::unexpected(AppError::make("NODE_UNREACHABLE", "节点连不上，已断开")
                               .with_hint("换一个节点，或等网络恢复后再试。"));
}

}  // namespace zorl_cli::connection
