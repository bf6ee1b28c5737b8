// The way from the client's TUN session and presence thread to the privileged helper:
// the TUN backend interface, the helper's status as the client sees it, and the helper
// registrar interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zorl-tun/error.hpp"
#include "zorl-tun/protocol.hpp"

namespace zorl_tun {

// The state of the privileged helper, in this order (index 0 to 4). The Windows backend
// yields only not_registered, enabled and not_found; the Windows registrar unsupported.
enum class HelperStatus : std::uint8_t {
    not_registered,
    requires_approval,
    enabled,
    not_found,
    unsupported,
};

// The answer of the backend's presence operation.
enum class PresenceOutcome : std::uint8_t {
    not_applicable,
    established,
};

template <typename T>
using TunResult = std::expected<T, TunClientError>;

// The ten operations through which the client reaches the privileged helper, in slot
// order. Every operation returns its value or a TunClientError; implementations may be
// called from any number of threads at once.
class TunBackend {
  public:
    virtual ~TunBackend() = default;

    // 0: the helper's state (the Windows backend asks the service manager; never fails).
    virtual TunResult<HelperStatus> helper_status() = 0;
    // 1: succeeds when the helper is usable (enabled), else fails with helper_missing.
    virtual TunResult<void> ensure_helper() = 0;
    // 2: starts the tunnel with the kernel configuration text.
    virtual TunResult<StartReply> start(const std::string& config) = 0;
    // 3: stops the tunnel.
    virtual TunResult<void> stop() = 0;
    // 4: stops the tunnel within `limit` (a backend with its own deadlines may ignore it).
    virtual TunResult<void> stop_session(std::chrono::milliseconds limit) = 0;
    // 5: flushes the system's DNS cache.
    virtual TunResult<void> flush_dns() = 0;
    // 6: work after a stop; by default nothing, and it succeeds.
    virtual TunResult<void> post_stop_hook() { return {}; }
    // 7: the helper's view of the tunnel.
    virtual TunResult<TunSnapshot> status() = 0;
    // 8: installs the helper from the client.
    virtual TunResult<void> install_helper() = 0;
    // 9: establishes or renews the client's presence lease with the helper.
    virtual TunResult<PresenceOutcome> presence() = 0;
};

// The failure of a registrar operation: a code text and a message.
struct RegistrarError {
    std::string code;
    std::string message;
    bool operator==(const RegistrarError&) const = default;
};

// Registering the helper with the system. On Windows the one implementor is a stub
// (new_windows) that nothing calls.
class HelperRegistrar {
  public:
    virtual ~HelperRegistrar() = default;

    virtual std::string_view name() const = 0;
    virtual HelperStatus status() = 0;
    virtual std::expected<void, RegistrarError> register_helper() = 0;
    // Re-applies an existing registration; by default nothing, and it succeeds.
    virtual std::expected<void, RegistrarError> refresh() { return {}; }
    virtual std::expected<void, RegistrarError> unregister() = 0;

    // The Windows stub: name "unsupported", status unsupported, and register and
    // unregister fail with "helper_missing" "这个平台上还不支持接管全部流量".
    static std::shared_ptr<HelperRegistrar> new_windows();
};

}  // namespace zorl_tun
