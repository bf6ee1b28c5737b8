// Times a system-proxy connect against the stand-in kernel: from the connect call to the
// publish of `connected`, next to the stand-in kernel's own time from its start to the first
// answer of its controller (polled every 5 ms). Run by hand under wine:
//
//     connect_bench FAKE_KERNEL_EXE [RUNS]   (default: 20 runs)
//
// The proxy settings it changes are those of a private registry key, and the guard is not
// started (the pretend client folder has none), so the machine's settings stay untouched.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"
#include "src/connection/connect.hpp"
#include "src/connection/controller.hpp"
#include "src/proxy/lease.hpp"
#include "src/proxy/port.hpp"
#include "tests/support/test_identity.hpp"
#include "zorl-tun/identity.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Both values are in milliseconds.
struct Stats {
    double best = 0;
    double median = 0;
};

// Takes the list by value because it sorts it, which leaves the caller's run order alone. The list
// must not be empty.
Stats stats_of(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t n = values.size();
    // An even count averages the two middle values: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5. An odd
    // count takes the middle one.
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median};
}

// A small profile: a selector over two nodes, and a direct outbound. It serves both the kernel
// started alone and the full connect, so the two timings rest on the same outbounds.
std::string profile_config() {
    json outbounds = json::array();
    // The inner {"a", "b"} becomes an array of two strings; nlohmann would build an object only
    // from a list of pairs.
    outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"a", "b"}}});
    outbounds.push_back({{"type", "shadowsocks"}, {"tag", "a"}});
    outbounds.push_back({{"type", "shadowsocks"}, {"tag", "b"}});
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    return json{{"outbounds", outbounds}}.dump();
}

// The stand-in kernel's start-to-controller-ready time for one run, in milliseconds.
std::optional<double> kernel_ready_ms(const std::filesystem::path& kernel,
                                      const std::filesystem::path& dir,
                                      const zorl_cli::http_client::Client& http) {
    // A port is picked anew for each call and written into the configuration, so the address
    // polled below is the one this kernel was told to use.
    const auto port = zorl_cli::port::pick_control();
    if (!port) return std::nullopt;
    const std::string addr = "127.0.0.1:" + std::to_string(*port);
    const json config = {
        {"log", {{"level", "warn"}}},
        {"outbounds", json::parse(profile_config())["outbounds"]},
        {"experimental", {{"clash_api", {{"external_controller", addr}, {"secret", "s"}}}}}};
    const auto file = dir / L"ready.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the kernel is started on it.
    std::ofstream(file, std::ios::binary) << config.dump();
    // Taken before the process is created, so the cost of creating it is part of the result.
    const auto t0 = Clock::now();
    auto started = zorl::base::process::start(
        kernel.wstring(),
        zorl::base::process::quote_argument(kernel.wstring()) + L" run -c " +
            zorl::base::process::quote_argument(file.wstring()),
        CREATE_NO_WINDOW, {});
    if (!started) return std::nullopt;
    std::optional<double> ready;
    // The limit of 20 seconds keeps a kernel that never answers from hanging the benchmark;
    // `ready` then stays empty and the run yields no kernel time.
    while (Clock::now() - t0 < std::chrono::seconds(20)) {
        if (zorl_cli::controller::ping(http, addr, "s")) {
            // The figure includes the successful ping itself and up to one pause of the poll, so
            // it is slightly later than the moment the controller became ready.
            ready = Ms(Clock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reached after an answer and after a timeout alike, so the kernel is ended before the caller
    // starts its own connect.
    started->end(std::chrono::milliseconds(0), std::chrono::milliseconds(5000));
    return ready;
}

}  // namespace

// Returns 2 for a missing argument, 1 when the setup fails or no usable times were gathered, and 0
// otherwise.
int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: connect_bench FAKE_KERNEL_EXE [RUNS]\n");
        return 2;
    }
    const std::filesystem::path kernel = argv[1];
    // _wtoi gives 0 for text that is not a number; max turns that, and negative counts, into a
    // single run.
    const int runs = argc > 2 ? std::max(1, _wtoi(argv[2])) : 20;
    (void)zorl_tun::install(zorl::test::test_identity());

    // The process id in the folder name, and in the registry key below, keeps two benchmarks
    // running side by side apart.
    const auto dir = std::filesystem::temp_directory_path() /
                     (L"zorl-connect-bench-" + std::to_wstring(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir / L"user");
    std::filesystem::create_directories(dir / L"client");
    // Everything the benchmark writes to the registry by its own choice of path lies under this
    // key, so deleting this one tree at the end removes it.
    const std::wstring parent =
        L"Software\\zorl-cli-bench-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring settings_key = parent + L"\\Internet Settings";
    (void)zorl::base::registry::RegKey::create(HKEY_CURRENT_USER, settings_key, KEY_ALL_ACCESS);

    auto http = zorl_cli::http_client::build();
    if (!http) return 1;
    auto backend = std::make_shared<zorl_cli::proxy::WindowsSystemProxy>(
        zorl_cli::proxy::InternetSettings{HKEY_CURRENT_USER, settings_key, [](DWORD) {}});
    zorl_cli::guard::GuardSetup guard;
    // Names a program in the client folder, which was created empty, so there is nothing at that
    // path to launch. The path is captured by value and stays valid for as long as the guard setup
    // is kept.
    guard.own_exe = [exe = dir / L"client" /
                           L"zorl-cli.exe"]() -> std::expected<std::filesystem::path, std::string> {
        return exe;
    };
    // Placed under the private parent key instead of the user's real RunOnce key.
    guard.run_once_key = parent + L"\\RunOnce";
    auto lease = std::make_shared<zorl_cli::proxy::LeaseHolder>(dir / L"user", dir / L"user",
                                                                backend, guard);
    auto runtime = std::make_shared<zorl_cli::WindowsProxyRuntime>(kernel, dir);
    auto manager =
        std::make_shared<zorl_cli::ConnectionManager>(nullptr, *http, runtime, lease, nullptr);
    std::mutex mutex;
    std::optional<Clock::time_point> connecting_at, connected_at;
    // Records the first publish of each state and ignores repeats until the main loop resets the
    // times. The mutex covers both optionals, since the callback may come from another thread than
    // the loop.
    manager->on_state_change([&](const zorl_cli::ConnectionSnapshot& s) {
        std::lock_guard lock(mutex);
        if (s.state.is(zorl_cli::ConnectionState::Kind::connecting) && !connecting_at)
            connecting_at = Clock::now();
        if (s.state.is(zorl_cli::ConnectionState::Kind::connected) && !connected_at)
            connected_at = Clock::now();
    });

    const std::string config = profile_config();
    zorl_cli::Profile profile;
    profile.id = "bench";
    profile.connect_mode = zorl_cli::ConnectMode::system_proxy;

    std::vector<double> connect_ms, ready_ms, prepare_ms, spawn_ms, lease_ms;
    for (int i = 0; i < runs; ++i) {
        // Measured before the connect and finished by then, so the two kernels do not compete for
        // the machine. A failed measurement adds nothing to the list.
        if (auto r = kernel_ready_ms(kernel, dir, *http)) ready_ms.push_back(*r);
        {
            // Without the reset the callback would keep the times of the previous run, because it
            // fills empty slots only.
            std::lock_guard lock(mutex);
            connected_at.reset();
            connecting_at.reset();
        }
        // Started after the reset and right before the call, so both published times are measured
        // from the same point.
        const auto t0 = Clock::now();
        auto result = zorl_cli::connection::connect(*manager, profile, config);
        // A run that fails here may already have added a kernel time, so the lists can differ in
        // length; the summary prints their sizes for that reason.
        if (!result || !result->state.is(zorl_cli::ConnectionState::Kind::connected)) {
            std::fprintf(stderr, "run %d: connect failed: %s\n", i + 1,
                         result ? "not connected" : result.error().message().c_str());
            continue;
        }
        {
            std::lock_guard lock(mutex);
            // Uses the time recorded at the publish and not the return of connect, so work done
            // after the publish is left out.
            if (connected_at) connect_ms.push_back(Ms(*connected_at - t0).count());
            if (connecting_at) prepare_ms.push_back(Ms(*connecting_at - t0).count());
        }
        (void)zorl_cli::connection::disconnect(*manager);

        // Two pieces of the connect on their own: the kernel start (the call that spawns it)
        // and the proxy take-over (lease, guard launch attempt, registry).
        const auto s0 = Clock::now();
        auto started = runtime->start("bench-spawn", json::parse(config), 0, "s", 0);
        // Covers the start call alone; stopping the kernel comes afterwards and is not counted.
        spawn_ms.push_back(Ms(Clock::now() - s0).count());
        runtime->stop();
        if (!started) std::fprintf(stderr, "spawn: %s\n", started.error().c_str());
        const auto l0 = Clock::now();
        if (zorl_cli::proxy::take_lease(*lease, 17890)) {
            // Recorded before the release, so the figure is the take-over without the hand-back.
            lease_ms.push_back(Ms(Clock::now() - l0).count());
            (void)zorl_cli::proxy::release(*lease);
        }
        std::printf("run=%d connect_ms=%.1f to_connecting_ms=%.1f kernel_ready_ms=%.1f\n", i + 1,
                    connect_ms.empty() ? 0.0 : connect_ms.back(),
                    prepare_ms.empty() ? 0.0 : prepare_ms.back(),
                    ready_ms.empty() ? 0.0 : ready_ms.back());
    }
    // The manager is shut down before the registry tree and the folder it worked with are deleted.
    manager->shutdown();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, parent.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, parent.c_str());
    // With an error code remove_all does not throw, so a file still in use cannot cost the results
    // gathered so far.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // stats_of needs at least one value, so without a connect time or a kernel time there is no
    // summary.
    if (connect_ms.empty() || ready_ms.empty()) return 1;

    const Stats c = stats_of(connect_ms), k = stats_of(ready_ms), p = stats_of(prepare_ms);
    std::printf("runs=%zu connect best=%.1f ms median=%.1f ms\n", connect_ms.size(), c.best,
                c.median);
    std::printf("runs=%zu kernel start-to-ready best=%.1f ms median=%.1f ms\n", ready_ms.size(),
                k.best, k.median);
    std::printf("runs=%zu call to connecting publish best=%.1f ms median=%.1f ms\n",
                prepare_ms.size(), p.best, p.median);
    // These two parts are extras: if either list is empty their line is left out and the rest is
    // still printed.
    if (!spawn_ms.empty() && !lease_ms.empty()) {
        const Stats sp = stats_of(spawn_ms), le = stats_of(lease_ms);
        std::printf(
            "kernel start call best=%.1f ms median=%.1f ms; proxy take-over best=%.1f ms "
            "median=%.1f ms\n",
            sp.best, sp.median, le.best, le.median);
    }
    // What the connect adds to the kernel's own start: medians of 640 ms and 410 ms would print
    // 230.0 ms. The interval in the text is a fixed label and is not measured here.
    std::printf("median connect - kernel ready = %.1f ms (poll interval 300 ms)\n",
                c.median - k.median);
    return 0;
}
