// The Windows TUN backend: the service manager for the helper's state and the helper's
// named pipe for start, stop and status.
#pragma once

#include <memory>
#include <string_view>

#include "zorl-tun/backend.hpp"
#include "zorl-tun/windows/peer.hpp"

namespace zorl_tun {

class WindowsPipeBackend final : public TunBackend {
  public:
    // The backend's id text.
    static constexpr std::string_view id = "windows_pipe";

    WindowsPipeBackend() = default;
    // With other pipe time limits (tests).
    explicit WindowsPipeBackend(const pipe_client::Limits& limits) : limits_(limits) {}

    TunResult<HelperStatus> helper_status() override;
    TunResult<void> ensure_helper() override;
    TunResult<StartReply> start(const std::string& config) override;
    TunResult<void> stop() override;
    TunResult<void> stop_session(std::chrono::milliseconds limit) override;
    TunResult<void> flush_dns() override;
    TunResult<TunSnapshot> status() override;
    TunResult<void> install_helper() override;
    TunResult<PresenceOutcome> presence() override;

  private:
    pipe_client::Limits limits_;
};

// A new Windows backend, shared by the session and the presence state.
std::shared_ptr<TunBackend> new_windows_pipe();

}  // namespace zorl_tun
