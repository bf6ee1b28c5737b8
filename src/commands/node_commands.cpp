/*
 * Measures the delay of a profile's nodes and switches the node in use. nodes_test reads the
 * stored configuration, collects its tags, and sends requests to the controller of the current
 * connection or, when there is none, to a temporary kernel made by probe_kernel::start and held by
 * a ProbeOwner. measure_nodes keeps a bounded number of workers running and puts their results
 * back in tag order. The probe has to outlive the measuring, and it is ended before the results
 * are returned. switch_node takes no part in the test: it checks the tag against the stored
 * configuration, lets the connection manager switch, then records the choice.
 */
#include "src/commands/node_commands.hpp"

#include <windows.h>

#include <algorithm>
#include <stop_token>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/task.hpp"
#include "src/commands/helpers.hpp"
#include "src/connection/controller.hpp"
#include "src/connection/task_set.hpp"
#include "src/core/store_file.hpp"
#include "src/kernel/assemble.hpp"
#include "src/kernel/outbounds.hpp"
#include "src/profiles/store.hpp"
#include "src/proxy/port.hpp"

namespace zorl_cli {

namespace log = zorl::base::log;
namespace process = zorl::base::process;

namespace probe_kernel {

// The process goes first, then the configuration file it was started with, and the job last. Each
// step clears what it handled, so a second call does nothing: start calls end() on a failed wait,
// and the destructor calls it again.
void ProbeOwner::end() {
    if (kernel_) {
        drop(*kernel_);
        kernel_.reset();
    }
    if (!file_.empty()) {
        (void)store::remove_file_if_exists(file_);
        file_.clear();
    }
    job_.reset();
}

namespace {

bool has_exited(HANDLE process) {
    // A zero timeout makes this a poll. Anything but WAIT_TIMEOUT counts as exited, a failed wait
    // included, so the readiness loop gives up on a bad handle instead of polling it until the
    // deadline.
    return process == nullptr || ::WaitForSingleObject(process, 0) != WAIT_TIMEOUT;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> system_assigned_ports() {
    const std::uint16_t mixed = port::os_assigned();
    return {mixed, port::os_assigned_other_than(mixed)};
}

// The owner takes over the file, the job and the kernel one after the other as they come into
// being. An early return destroys the owner, which undoes just the steps reached so far; a new
// resource should be handed over in the same way.
std::expected<std::unique_ptr<ProbeOwner>, std::string> start(const http_client::Client& http,
                                                              const std::filesystem::path& kernel,
                                                              const std::filesystem::path& data_dir,
                                                              const nlohmann::json& config,
                                                              std::stop_token stop,
                                                              const StartOptions& options) {
    if (stop.stop_requested()) return std::unexpected(std::string("测速已取消"));
    const auto [mixed_port, control_port] = options.ports();
    const std::string secret = zorl::base::hex::random(32);
    // Built before the disk is touched, so a rejected configuration leaves nothing to clean up.
    auto probe_config = build_config(config, mixed_port, control_port, secret);
    if (!probe_config) return std::unexpected(std::move(probe_config.error()));

    const std::filesystem::path staging = data_dir / L"staging";
    if (auto made = zorl::base::create_folders(staging); !made)
        return std::unexpected("创建测速临时目录失败：" + made.error().describe());

    auto owner = std::make_unique<ProbeOwner>();
    const std::filesystem::path file =
        staging / zorl::base::path_from_utf8("probe-" + zorl::base::hex::random(16) + ".json");
    // Handed over before the write, so a file left half written by a failure is deleted too.
    owner->own_file(file);
    if (auto written = store::write_json(file, *probe_config); !written)
        return std::unexpected("写测速配置失败：" + written.error().describe());

    const auto start_failed = [&](const std::string& why) {
        return std::unexpected(
            fmt::format("启动测速内核失败（{}）：{}", zorl::base::path_to_utf8(kernel), why));
    };
    // The kernel starts suspended and runs only once it is in its job, so no moment exists
    // in which it could outlive the client.
    auto job = zorl::base::job::Job::create();
    if (!job) return start_failed(job.error().describe());
    // Both handles are locals of start and so stay open across the process creation below. The
    // kernel reads from the null device, and its output and error streams share the other handle.
    zorl::base::FileHandle input = process::open_null_device(GENERIC_READ);
    zorl::base::FileHandle output = process::open_null_device(GENERIC_WRITE);
    // The command line is one string, so both paths are quoted; a data folder with a space in its
    // name would otherwise split into two arguments.
    auto child =
        process::start(kernel.wstring(),
                       process::quote_argument(kernel.wstring()) + L" run -c " +
                           process::quote_argument(file.wstring()),
                       CREATE_NO_WINDOW | CREATE_SUSPENDED,
                       {.input = input.get(), .output = output.get(), .error = output.get()});
    if (!child) return start_failed(child.error().describe());
    // The child has not joined the job, so closing the job would not end it. It is ended here by
    // hand, still suspended and before running any of its own code.
    if (auto joined = job->add(child->handle()); !joined) {
        (void)child->end(std::chrono::milliseconds(0), std::chrono::milliseconds(10'000));
        return start_failed(joined.error().describe());
    }
    // The owner gets the job before the thread resumes. Until own_kernel is called below, closing
    // the job is what ends the process if start is left.
    owner->own_job(std::move(*job));
    ::ResumeThread(child->thread());
    const std::string addr = fmt::format("127.0.0.1:{}", control_port);
    owner->own_kernel(ProbeKernel(std::move(*child), file, addr, secret));
    if (options.on_started) options.on_started(*owner->kernel());

    // The deadline is looked at only after a request has failed, so at least one is made even with
    // a limit of zero. With the defaults, a request begun at 7.9 s may still run for its 1 s, and
    // the wait then ends near 8.9 s.
    const auto deadline = std::chrono::steady_clock::now() + options.ready_limit;
    for (;;) {
        // Checked ahead of the request, so a kernel that quits, say over its configuration, is
        // reported at once and not as a timeout.
        if (has_exited(owner->kernel()->process())) {
            owner->end();
            return std::unexpected(std::string("测速内核启动后立刻退出了"));
        }
        if (controller::ping(http, addr, secret, options.request_limit)) return owner;
        if (std::chrono::steady_clock::now() >= deadline) {
            owner->end();
            return std::unexpected(std::string("测速内核 8 秒内没有就绪"));
        }
        if (!zorl::base::sleep_for(options.poll_pause, stop)) {
            owner->end();
            return std::unexpected(std::string("测速已取消"));
        }
    }
}

}  // namespace probe_kernel

namespace commands {

namespace {
constexpr std::string_view kTarget = "zorl_cli_lib::commands";
}  // namespace

// Each result goes to the slot of its own index, whatever the finishing order. With count 5 and
// parallel 2, nodes 0 and 1 start; if 1 ends first, its result goes to slot 1 and node 2 starts.
std::vector<NodeDelay> measure_nodes(std::size_t count, const SpawnWorker& spawn,
                                     std::stop_token stop, std::size_t parallel) {
    std::vector<std::optional<NodeDelay>> slots(count);
    {
        TaskSet<speed::WorkerOutput> set;
        // With a limit of 0 the loop below would start nothing, and later starts depend on a
        // worker finishing, so no node would be measured.
        parallel = std::max<std::size_t>(parallel, 1);
        std::size_t next = 0;
        for (; next < count && next < parallel && !stop.stop_requested(); ++next) spawn(set, next);
        while (auto done = set.join_next(stop)) {
            // A worker that threw leaves its node out of the reply.
            if (const auto* out = std::get_if<speed::WorkerOutput>(&*done);
                out && out->index < count) {
                // A node whose test failed still gets an entry, with the error in place of the
                // delay. nodes_test counts successes by whether delay_ms is set.
                NodeDelay d;
                d.tag = out->tag;
                if (out->outcome)
                    d.delay_ms = *out->outcome;
                else
                    d.error = out->outcome.error();
                slots[out->index] = std::move(d);
            }
            // Outside the result check, so a worker that threw also makes room for the next node.
            // One start per finished worker keeps the number running within the limit.
            if (next < count && !stop.stop_requested()) {
                spawn(set, next);
                ++next;
            }
        }
        // Leaving the block stops and joins the workers still running after a stop.
    }
    std::vector<NodeDelay> out;
    // Empty slots are skipped, so the list can be shorter than count: with slot 1 of 3 empty, it
    // holds nodes 0 and 2. Match entries by tag, not by position.
    for (auto& slot : slots)
        if (slot) out.push_back(std::move(*slot));
    return out;
}

std::vector<NodeDelay> measure_nodes(const http_client::Client& http, std::string_view addr,
                                     std::string_view secret, const std::vector<std::string>& tags,
                                     std::stop_token stop, std::size_t parallel,
                                     const speed::Timing& timing) {
    // Capturing by reference is sound because the call returns only after its workers are joined.
    return measure_nodes(
        tags.size(),
        [&](TaskSet<speed::WorkerOutput>& set, std::size_t index) {
            spawn_test_worker(set, http, addr, secret, tags[index], index, timing);
        },
        stop, parallel);
}

std::expected<std::vector<NodeDelay>, AppError> nodes_test(AppState& state, std::string_view id,
                                                           std::stop_token stop,
                                                           const NodesTestOptions& options) {
    auto profile = store::get(state.profiles, id);
    if (!profile) return std::unexpected(std::move(profile.error()));
    if (!*profile)
        return std::unexpected(AppError::not_found("这套配置已经不存在了").with_hint("刷新列表。"));
    auto text = store::read_config(state.profiles, id);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text)
        return std::unexpected(
            AppError::make("CONFIG_MISSING", "找不到这套配置的内容").with_hint("重新导入一次。"));
    auto config = assemble::parse_config(**text);
    if (!config) return std::unexpected(std::move(config.error()));

    std::vector<std::string> tags;
    if (const auto outbounds = config->find("outbounds");
        outbounds != config->end() && outbounds->is_array())
        for (auto& node : store::nodes_of(*outbounds)) tags.push_back(std::move(node.tag));
    // A configuration without an outbounds array, or without nodes in it, gives an empty list and
    // not an error, and no probe is started for it.
    if (tags.empty()) return std::vector<NodeDelay>{};

    std::string addr;
    std::string secret;
    std::unique_ptr<probe_kernel::ProbeOwner> probe;
    // With a controller at hand `probe` stays null, and the steps below use that to tell the two
    // cases apart.
    if (auto endpoint = state.connection ? state.connection->controller() : std::nullopt) {
        addr = std::move(endpoint->addr);
        secret = std::move(endpoint->secret);
    } else {
        auto started = probe_kernel::start(state.http, state.kernel_path, state.data_dir, *config,
                                           stop, options.start);
        if (!started)
            return std::unexpected(AppError::make("PROBE_FAILED", std::move(started.error()))
                                       .with_hint("也可以先连接，再用连接中的内核测速。"));
        probe = std::move(*started);
        addr = probe->kernel()->controller_addr();
        secret = probe->kernel()->secret();
    }

    std::vector<NodeDelay> results;
    {
        // A stop ends the probe kernel at once: the requests still open on it then fail now
        // instead of running out their time. The owner ends it for good below.
        const HANDLE probe_process = probe ? probe->kernel()->process() : nullptr;
        // The raw handle stays valid because the callback is destroyed at the end of this block,
        // before the probe is reset, and its destructor waits for a call in progress on another
        // thread. A null handle means the connection's own kernel is in use, which a stop must
        // leave running.
        const std::stop_callback end_probe(stop, [probe_process] {
            if (probe_process != nullptr) ::TerminateProcess(probe_process, 1);
        });
        results =
            measure_nodes(state.http, addr, secret, tags, stop, options.parallel, options.timing);
    }
    // The probe ends before the reply is built.
    probe.reset();
    const auto succeeded =
        std::ranges::count_if(results, [](const NodeDelay& d) { return d.delay_ms.has_value(); });
    log::info(kTarget, "测速完成 共={} 成功={}", results.size(), succeeded);
    return results;
}

nlohmann::ordered_json to_reply(const std::vector<NodeDelay>& delays) {
    // Made an array explicitly, so an empty list is sent as [] and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& d : delays) out.push_back(d.to_json());
    return out;
}

std::expected<ConnectionSnapshot, AppError> switch_node(AppState& state, std::string_view tag,
                                                        std::string_view id) {
    ConnectionManager& m = *state.connection;
    // State and profile id come from one snapshot, so they describe the same moment.
    const ConnectionSnapshot before = m.snapshot();
    // While a connection is being made or runs, its own profile's nodes count. A tunnel
    // taken over without knowing its profile names none: then the page's profile counts.
    std::string chosen(id);
    if ((before.state.is(ConnectionState::Kind::connecting) ||
         before.state.is(ConnectionState::Kind::connected)) &&
        !before.state.config_id.empty())
        chosen = before.state.config_id;

    auto text = store::read_config(state.profiles, chosen);
    if (!text) return std::unexpected(std::move(text.error()));
    const auto not_a_node = [] {
        return std::unexpected(AppError::make("NODE_NOT_FOUND", "这套配置里没有这个节点")
                                   .with_hint("刷新配置后重新选择。"));
    };
    if (!*text) return not_a_node();
    const auto tags = connection::node_tags(**text);
    // Checked before the manager is called, so an unknown tag leaves the connection untouched.
    if (std::ranges::find(tags, tag) == tags.end()) return not_a_node();

    auto switched = connection::switch_node(m, std::string(tag));
    if (!switched) return std::unexpected(std::move(switched.error()));
    // Reached only after a successful switch, so a refused one keeps the remembered node. The name
    // stored is the one the new snapshot reports, not the tag passed in.
    store::remember_node(state.profiles, chosen, switched->selected_node);
    return std::move(*switched);
}

}  // namespace commands
}  // namespace zorl_cli
