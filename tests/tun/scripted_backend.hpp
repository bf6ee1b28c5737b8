// An in-memory TUN backend for tests: every operation answers through a replaceable
// handler (with the answers of a running helper that runs no tunnel by default) and is
// recorded in the order of the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zorl-tun/backend.hpp"

namespace zorl::test {

using zorl_tun::ClashApi;
using zorl_tun::HelperStatus;
using zorl_tun::PresenceOutcome;
using zorl_tun::StartReply;
using zorl_tun::TunBackend;
using zorl_tun::TunClientError;
using zorl_tun::TunErrorCode;
using zorl_tun::TunResult;
using zorl_tun::TunSnapshot;

// A call is recorded first and its handler then runs with mutex_ released, so a handler may call
// back into the backend or block on another thread. The mutex guards the two records but not the
// handlers, so replace a handler while no other thread can be calling it.
class ScriptedBackend final : public TunBackend {
  public:
    // ------------------------------------------------------------ canned answers

    static StartReply start_reply(std::uint32_t pid) {
        // The controller is derived from the pid, so answers of different starts can be told
        // apart: pid 4321 gives port 9000 + 321 = 9321 and the secret "secret-4321". Pids that
        // differ by 1000 share a port but not a secret, and the start time is the same for all
        // pids.
        return StartReply{.pid = pid,
                          .clash_api = {"127.0.0.1:" + std::to_string(9000 + pid % 1000),
                                        "secret-" + std::to_string(pid)},
                          .since = "2025-01-31T08:05:09Z",
                          .dns_hijack = {}};
    }
    // With since and clash_api left at their defaults this is a status that names a running
    // process but leaves out its start time and controller.
    static TunSnapshot running(std::uint32_t pid, std::optional<std::string> since = std::nullopt,
                               std::optional<ClashApi> clash_api = std::nullopt) {
        TunSnapshot s;
        s.running = true;
        s.pid = pid;
        s.since = std::move(since);
        s.clash_api = std::move(clash_api);
        return s;
    }
    static TunSnapshot not_running() { return TunSnapshot{}; }

    static TunClientError helper_missing() {
        return TunClientError::local(TunErrorCode::helper_missing, "Zorl 特权服务不可用",
                                     "Zorl 特权服务不可用");
    }
    // The first text is the one that log lines and message() are expected to carry; the second
    // holds the detail of the time-out.
    static TunClientError timed_out() {
        return TunClientError::local(TunErrorCode::timeout, "Zorl 特权服务没有在限定时间内回复",
                                     "Zorl 特权服务没有在期限内回复：读回复超过 10000 ms 未完成");
    }
    // The service's refusal saying that the client's lease is gone and the tunnel is ending.
    static TunClientError precondition_refusal() {
        return TunClientError::refused(std::string("precondition_failed"),
                                       std::string("租约已断开"));
    }

    // ------------------------------------------------------------ handlers

    std::function<TunResult<HelperStatus>()> on_helper_status = [] {
        return TunResult<HelperStatus>(HelperStatus::enabled);
    };
    std::function<TunResult<void>()> on_ensure_helper = [] { return TunResult<void>(); };
    std::function<TunResult<StartReply>(const std::string&)> on_start = [](const std::string&) {
        return TunResult<StartReply>(start_reply(100));
    };
    std::function<TunResult<void>()> on_stop = [] { return TunResult<void>(); };
    std::function<TunResult<void>(std::chrono::milliseconds)> on_stop_session =
        [](std::chrono::milliseconds) { return TunResult<void>(); };
    std::function<TunResult<void>()> on_flush_dns = [] { return TunResult<void>(); };
    std::function<TunResult<TunSnapshot>()> on_status = [] {
        return TunResult<TunSnapshot>(not_running());
    };
    std::function<TunResult<PresenceOutcome>()> on_presence = [] {
        return TunResult<PresenceOutcome>(PresenceOutcome::not_applicable);
    };

    // ------------------------------------------------------------ what was called

    // Operation names in call order, e.g. "ensure_helper", "start", "stop_session 10000ms".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // An entry matches when it equals op or continues with a space after it. So "stop_session"
    // counts stops with whatever limit, "stop_session 10000ms" counts those with that limit, and
    // "stop" does not count "stop_session 10000ms", because the character after its four letters
    // is '_'.
    std::size_t count(std::string_view op) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& c : calls_) {
            if (c == op || (c.starts_with(op) && c.size() > op.size() && c[op.size()] == ' ')) ++n;
        }
        return n;
    }
    std::vector<std::string> configs() const {
        std::lock_guard lock(mutex_);
        return configs_;
    }
    // The recorded configs stay, so after this configs() may hold more entries than calls() has
    // starts.
    void forget_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // ------------------------------------------------------------ TunBackend

    TunResult<HelperStatus> helper_status() override {
        note("helper_status");
        return on_helper_status();
    }
    TunResult<void> ensure_helper() override {
        note("ensure_helper");
        return on_ensure_helper();
    }
    TunResult<StartReply> start(const std::string& config) override {
        {
            // One lock covers both records, so the order of the configs matches the order of the
            // "start" entries when starts race. The block ends before on_start runs, because a
            // handler may start another tunnel and std::mutex cannot be locked twice by one
            // thread.
            std::lock_guard lock(mutex_);
            calls_.push_back("start");
            configs_.push_back(config);
        }
        return on_start(config);
    }
    TunResult<void> stop() override {
        note("stop");
        return on_stop();
    }
    TunResult<void> stop_session(std::chrono::milliseconds limit) override {
        // The limit becomes part of the entry, which lets a test check the time that a stop was
        // granted.
        note("stop_session " + std::to_string(limit.count()) + "ms");
        return on_stop_session(limit);
    }
    TunResult<void> flush_dns() override {
        note("flush_dns");
        return on_flush_dns();
    }
    TunResult<TunSnapshot> status() override {
        note("status");
        return on_status();
    }
    // This operation has no handler and fails with the same error on each call, after recording
    // it.
    TunResult<void> install_helper() override {
        note("install_helper");
        return std::unexpected(TunClientError(TunErrorCode::unsupported_platform,
                                              "这个平台还不支持接管全部流量，请改用代理模式"));
    }
    TunResult<PresenceOutcome> presence() override {
        note("presence");
        return on_presence();
    }

  private:
    // The lock is gone when this returns, before the caller invokes its handler.
    void note(std::string op) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(op));
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> configs_;
};

}  // namespace zorl::test
