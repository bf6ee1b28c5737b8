// Times the node delay test (one worker per node, a few at a time) against the stand-in
// kernel with scripted delays, next to its floor: ceil(nodes / concurrency) × the slowest
// probe. Run by hand under wine:
//
//     delay_bench FAKE_KERNEL_EXE [NODES] [CONCURRENCY...]   (defaults: 200 nodes; 4)
//
// Node i answers after 40 + (i × 37 mod 261) ms, so the slowest probe takes 300 ms; with the
// environment variable DELAY_BENCH_UNIFORM set every node takes 300 ms. Besides the floor it
// prints the sum of the delays divided by the concurrency, the bound for mixed delays.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "src/commands/node_commands.hpp"
#include "src/connection/controller.hpp"
#include "src/proxy/port.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// 37 and 261 share no factor, so 261 consecutive indices give every delay from 40 to 300 ms once.
// Index 134 is the first to reach 300 (134 × 37 mod 261 = 260); a run of 8 to 134 nodes peaks at
// 299, from index 7.
int delay_of(int i) {
    if (std::getenv("DELAY_BENCH_UNIFORM") != nullptr) return 300;
    return 40 + (i * 37) % 261;
}

}  // namespace

// Returns 2 on missing arguments and 1 when set-up fails; failed probes are only printed and leave
// the exit code at 0.
int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: delay_bench FAKE_KERNEL_EXE [NODES] [CONCURRENCY...]\n");
        return 2;
    }
    const std::filesystem::path kernel = argv[1];
    // _wtoi gives 0 for text that is no number, so such an argument becomes 1. The same clamp on
    // the levels below keeps the divisions by the concurrency valid.
    const int nodes = argc > 2 ? std::max(1, _wtoi(argv[2])) : 200;
    std::vector<std::size_t> levels;
    for (int i = 3; i < argc; ++i)
        levels.push_back(static_cast<std::size_t>(std::max(1, _wtoi(argv[i]))));
    if (levels.empty()) levels.push_back(4);

    const auto port = zorl_cli::port::pick_control();
    if (!port) {
        std::fprintf(stderr, "no free controller port\n");
        return 1;
    }
    json outbounds = json::array();
    json members = json::array();
    json delays = json::object();
    std::vector<std::string> tags;
    int slowest = 0;
    long sum = 0;
    for (int i = 0; i < nodes; ++i) {
        // Tags count from 1 but delays from index 0: the first node answers after 40 ms, the
        // second after 77.
        const std::string tag = "节点 " + std::to_string(i + 1);
        tags.push_back(tag);
        members.push_back(tag);
        outbounds.push_back({{"type", "shadowsocks"}, {"tag", tag}});
        delays[tag] = delay_of(i);
        slowest = std::max(slowest, delay_of(i));
        sum += delay_of(i);
    }
    // The selector copies the member list, so it can only be built once the loop has filled it.
    outbounds.insert(outbounds.begin(),
                     json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}});
    const std::string secret = "bench-secret";
    json config = {
        {"log", {{"level", "warn"}}},
        {"outbounds", outbounds},
        {"experimental",
         {{"clash_api",
           {{"external_controller", "127.0.0.1:" + std::to_string(*port)}, {"secret", secret}}}}},
        {"fake_kernel", {{"delays", delays}}}};
    const auto file = std::filesystem::temp_directory_path() / L"zorl-delay-bench.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the kernel is started on it.
    std::ofstream(file, std::ios::binary) << config.dump();

    auto started =
        zorl::base::process::start(kernel.wstring(),
                                  zorl::base::process::quote_argument(kernel.wstring()) + L" run -c " +
                                      zorl::base::process::quote_argument(file.wstring()),
                                  CREATE_NO_WINDOW, {});
    if (!started) {
        std::fprintf(stderr, "cannot start the stand-in kernel\n");
        return 1;
    }
    auto http = zorl_cli::http_client::build();
    if (!http) return 1;
    const std::string addr = "127.0.0.1:" + std::to_string(*port);
    const auto ready_by = Clock::now() + std::chrono::seconds(20);
    // Polls until the controller answers, so the kernel's start-up time stays out of the measured
    // rounds.
    while (!zorl_cli::controller::ping(*http, addr, secret)) {
        if (Clock::now() > ready_by) {
            std::fprintf(stderr, "the stand-in kernel did not answer\n");
            started->end();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::printf("nodes=%d slowest_probe_ms=%d\n", nodes, slowest);
    for (const std::size_t c : levels) {
        for (int round = 0; round < 3; ++round) {
            const auto t0 = Clock::now();
            const auto results =
                zorl_cli::commands::measure_nodes(*http, addr, secret, tags, {}, c);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            // Adding c - 1 rounds the division up: 200 nodes at concurrency 3 give 202 / 3 = 67
            // batches, or 20100 ms with a slowest probe of 300.
            const long floor_ms = static_cast<long>((tags.size() + c - 1) / c) * slowest;
            const auto failed =
                std::ranges::count_if(results, [](const auto& r) { return !r.delay_ms; });
            // With uniform delays and a node count divisible by c this equals the floor: 200 × 300
            // / 4 = 15000 ms. Mixed delays make it smaller, so a ratio below 1 is possible.
            const long sum_bound = sum / static_cast<long>(c);
            std::printf(
                "concurrency=%zu round=%d total_ms=%lld floor_ms=%ld sum_over_c_ms=%ld "
                "ratio_to_floor=%.2f failed=%lld\n",
                c, round + 1, static_cast<long long>(ms), floor_ms, sum_bound,
                static_cast<double>(ms) / static_cast<double>(floor_ms),
                static_cast<long long>(failed));
        }
    }
    // The kernel is ended before its configuration is removed, as Windows can refuse to delete a
    // file that is still open. The error code keeps a failed removal from throwing.
    started->end(std::chrono::milliseconds(0), std::chrono::milliseconds(5000));
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return 0;
}
