// The node commands of the profile detail: the delay test of every node (through the running
// kernel's controller, or a short-lived probe kernel of its own) and the node switch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/job.hpp"
#include "src/connection/connection.hpp"
#include "src/connection/speed.hpp"
#include "src/connection/task_set.hpp"
#include "src/core/error.hpp"
#include "src/kernel/probe_kernel.hpp"
#include "src/net/http_client.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli {

namespace probe_kernel {

// The probe's mixed and controller ports as the system assigns them (port::os_assigned, then
// port::os_assigned_other_than the mixed port).
std::pair<std::uint16_t, std::uint16_t> system_assigned_ports();

// The ports and the readiness wait of a probe kernel.
struct StartOptions {
    std::chrono::milliseconds ready_limit{8000};    // from the start
    std::chrono::milliseconds poll_pause{200};      // between two readiness requests
    std::chrono::milliseconds request_limit{1000};  // of one readiness request
    // The mixed and controller ports (tests give ports of their own: one the system assigned
    // may be taken by another program before the kernel binds it).
    std::function<std::pair<std::uint16_t, std::uint16_t>()> ports = system_assigned_ports;
    // Told of the kernel once it runs, before the readiness wait (tests watch its process).
    std::function<void(const ProbeKernel&)> on_started;
};

// A started probe kernel and the job object that holds it: the kernel dies with the job,
// so a client that ends abruptly leaves no probe behind. Destroying the owner ends the
// probe (process killed and waited for, configuration file deleted), whatever step the
// command had reached.
class ProbeOwner {
  public:
    ProbeOwner() = default;
    ~ProbeOwner() { end(); }
    ProbeOwner(const ProbeOwner&) = delete;
    ProbeOwner& operator=(const ProbeOwner&) = delete;

    // The configuration file, once written: deleted by end() even before a kernel runs.
    void own_file(std::filesystem::path path) { file_ = std::move(path); }
    void own_job(zorl::base::job::Job job) { job_ = std::move(job); }
    void own_kernel(ProbeKernel kernel) { kernel_.emplace(std::move(kernel)); }

    const ProbeKernel* kernel() const { return kernel_ ? &*kernel_ : nullptr; }
    // Ends the probe (probe_kernel::drop), deletes the file, closes the job.
    void end();

  private:
    std::filesystem::path file_;
    zorl::base::job::Job job_;
    std::optional<ProbeKernel> kernel_;
};

// Starts a probe kernel for the profile's parsed configuration: two loopback ports chosen
// by the system, a fresh secret, the probe configuration written to
// `data_dir`\staging\probe-<16 hex>.json, the kernel at `kernel` run in a kill-on-close job
// of its own, then the readiness wait. Failure texts: build_config's own,
// "创建测速临时目录失败：{}", "写测速配置失败：{}", "启动测速内核失败（{}）：{}",
// "测速内核启动后立刻退出了", "测速内核 8 秒内没有就绪"; a stop during the wait gives
// "测速已取消". Nothing is left behind by a failure.
std::expected<std::unique_ptr<ProbeOwner>, std::string> start(const http_client::Client& http,
                                                              const std::filesystem::path& kernel,
                                                              const std::filesystem::path& data_dir,
                                                              const nlohmann::json& config,
                                                              std::stop_token stop = {},
                                                              const StartOptions& options = {});

}  // namespace probe_kernel

namespace commands {

struct NodesTestOptions {
    probe_kernel::StartOptions start;
    speed::Timing timing;
    std::size_t parallel = 4;
};

// Starts the worker of the node at `index` in the set (the delay test's is
// spawn_test_worker).
using SpawnWorker = std::function<void(TaskSet<speed::WorkerOutput>& set, std::size_t index)>;

// Step 7 of the delay test over `count` nodes: one worker per node, at most `parallel` at a
// time, the next started as one ends; results sorted by position. A worker that ended
// abnormally contributes no entry. A stop ends the workers still running and gives what was
// collected.
std::vector<NodeDelay> measure_nodes(std::size_t count, const SpawnWorker& spawn,
                                     std::stop_token stop = {}, std::size_t parallel = 4);

// measure_nodes with one speed::test_worker per tag against the controller at `addr`.
std::vector<NodeDelay> measure_nodes(const http_client::Client& http, std::string_view addr,
                                     std::string_view secret, const std::vector<std::string>& tags,
                                     std::stop_token stop = {}, std::size_t parallel = 4,
                                     const speed::Timing& timing = {});

// nodes_test: one NodeDelay per node of the profile, in configuration order. A stop (the
// client quitting) ends the test early: a probe kernel is ended at once, so the requests
// still open on it fail straight away, and the reply holds what was measured by then.
std::expected<std::vector<NodeDelay>, AppError> nodes_test(AppState& state, std::string_view id,
                                                           std::stop_token stop = {},
                                                           const NodesTestOptions& options = {});

// The reply of nodes_test: the list of NodeDelay records.
nlohmann::ordered_json to_reply(const std::vector<NodeDelay>& delays);

// switch_node: the tag must be a node of the connection's profile (or of `id` while nothing
// is being connected); the switch itself is the manager's, and the node is remembered in
// the profile afterwards.
std::expected<ConnectionSnapshot, AppError> switch_node(AppState& state, std::string_view tag,
                                                        std::string_view id);

}  // namespace commands
}  // namespace zorl_cli
