// The installer's operations on the service manager: whether the service exists and runs,
// stop, start and delete with their waits, and its registration with the recovery policy.
// Every operation opens and closes its own handles and answers one error text.
#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/scm.hpp"

namespace zorl_cli::install {

inline constexpr std::string_view service_display_name = "zorl-cli Privileged Service";

struct ServiceState {
    bool installed = false;
    bool running = false;
    bool operator==(const ServiceState&) const = default;
};

// Time limits of the waits and their polling step.
struct ServiceTiming {
    std::chrono::milliseconds stop{20000};
    std::chrono::milliseconds start{30000};
    std::chrono::milliseconds removal{15000};
    std::chrono::milliseconds poll{200};
};

// The service named by the installed identity.
std::string service_name();

std::expected<ServiceState, std::string> query_service_state();

// The open service (all access), none when it does not exist.
std::expected<std::optional<zorl::base::scm::ScHandle>, std::string> open_service(
    SC_HANDLE manager);

// Polls the status until it is `wanted` or `limit` has passed; `label` ("停止", "启动")
// names the wait in the time-out text.
std::expected<void, std::string> wait_for_service_state(
    DWORD wanted, std::chrono::milliseconds limit, std::string_view label,
    std::chrono::milliseconds poll = std::chrono::milliseconds(200));

// A missing or stopped service is success.
std::expected<void, std::string> stop_service(const ServiceTiming& timing = {});
// A running service is success once its state reads running.
std::expected<void, std::string> start_service(const ServiceTiming& timing = {});
// Deletes the registration and waits until the manager no longer knows the service; a
// missing service is success.
std::expected<void, std::string> delete_service(const ServiceTiming& timing = {});
// Creates the registration for `binary` (its path registered in double quotes) or updates
// an existing one; true when it was created.
std::expected<bool, std::string> create_service(const std::filesystem::path& binary);

}  // namespace zorl_cli::install
