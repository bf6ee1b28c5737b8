/*
 * Registers, starts, stops, queries and removes one Windows service through the service control
 * manager. The operations that need a handle open the manager first and the service second, and a
 * service that does not exist comes back as an empty optional, so each caller decides whether that
 * is success or an error. Start, stop and delete requests may return before their effect is
 * complete, so these functions then poll the service by name until the result shows or a deadline
 * passes. Failures are returned as display text, mostly with the Win32 code, and no state is kept
 * between calls.
 */
#include "src/installer/service_control.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/text.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_cli::install {
namespace {

using zorl::base::scm::ScHandle;

// Null machine and database names select the local machine's active service database. The caller
// passes the least access it needs; only create_service also asks for the right to create
// services.
std::expected<ScHandle, std::string> open_manager(DWORD access) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
    if (!manager)
        return std::unexpected(fmt::format("打开服务控制管理器失败（Win32 {}）", ::GetLastError()));
    return manager;
}

// The manager's handle and the service's, or none when the service does not exist.
struct Opened {
    ScHandle manager;
    std::optional<ScHandle> service;
};

std::expected<Opened, std::string> open_both(DWORD manager_access) {
    auto manager = open_manager(manager_access);
    if (!manager) return std::unexpected(manager.error());
    auto service = open_service(manager->get());
    if (!service) return std::unexpected(service.error());
    return Opened{std::move(*manager), std::move(*service)};
}

// Whole seconds print without a fraction: 30000 ms gives "30s", while 1500 ms takes the second
// path and gives "1.5s".
std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

std::string query_failure_text(const zorl::base::scm::ScmError& error) {
    if (error.status_query_failed())
        return fmt::format("查询服务状态失败：QueryServiceStatusEx（Win32 {}）", error.code);
    return fmt::format("查询服务状态失败：{}", error.message);
}

// Two restarts one minute apart, the failure count reset after a day.
std::expected<void, DWORD> set_failure_actions(SC_HANDLE service) {
    // These delays are in milliseconds, while dwResetPeriod below is in seconds (86400 = 24 * 60 *
    // 60). Windows repeats the last action once the failure count exceeds the array, so a third
    // failure within the period also restarts the service.
    SC_ACTION actions[2] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 86400;
    // Null leaves the stored reboot message and command as they are.
    failure.lpRebootMsg = nullptr;
    failure.lpCommand = nullptr;
    failure.cActions = 2;
    failure.lpsaActions = actions;
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return std::unexpected(::GetLastError());
    return {};
}

}  // namespace

std::string service_name() { return std::string(zorl_tun::identity::service_name()); }

// Three outcomes: a handle, an empty optional when the service does not exist, or an error text
// for any other failure. Full access is requested so that the one handle serves for stopping,
// starting and deleting; a caller without those rights gets the error.
std::expected<std::optional<ScHandle>, std::string> open_service(SC_HANDLE manager) {
    const std::wstring name = zorl::base::widen(service_name());
    ScHandle service(::OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS));
    if (service) return std::optional<ScHandle>(std::move(service));
    const DWORD code = ::GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return std::optional<ScHandle>();
    return std::unexpected(fmt::format("打开服务失败（Win32 {}）", code));
}

std::expected<ServiceState, std::string> query_service_state() {
    const auto status = zorl::base::scm::service_status(service_name());
    // Pending and paused states count as installed but not running.
    if (status) return ServiceState{true, status->current_state == SERVICE_RUNNING};
    if (!status.error().status_query_failed()) return ServiceState{false, false};
    return std::unexpected(query_failure_text(status.error()));
}

// Looks at the state before the deadline, so even a zero limit gets one look. With a limit of 1000
// ms and a poll of 300 ms the looks come at about 0, 300, 600, 900 and 1200 ms, and the last one
// gives up. A failed query does not end the wait; it is reported only if it is still failing at
// the deadline.
std::expected<void, std::string> wait_for_service_state(DWORD wanted,
                                                        std::chrono::milliseconds limit,
                                                        std::string_view label,
                                                        std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto status = zorl::base::scm::service_status(service_name());
        if (status && status->current_state == wanted) return {};
        if (std::chrono::steady_clock::now() >= deadline) {
            if (status)
                return std::unexpected(
                    fmt::format("等待服务{}超时（{}）", label, seconds_text(limit)));
            return std::unexpected(query_failure_text(status.error()));
        }
        std::this_thread::sleep_for(poll);
    }
}

std::expected<void, std::string> stop_service(const ServiceTiming& timing) {
    auto opened = open_both(SC_MANAGER_CONNECT);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->service) return {};
    SERVICE_STATUS status{};
    if (!::ControlService(opened->service->get(), SERVICE_CONTROL_STOP, &status)) {
        const DWORD code = ::GetLastError();
        // A service that is not running is already in the wanted state, so there is nothing to
        // wait for.
        if (code == ERROR_SERVICE_NOT_ACTIVE) return {};
        return std::unexpected(fmt::format("ControlService(STOP) 失败（Win32 {}）", code));
    }
    opened->service.reset();
    return wait_for_service_state(SERVICE_STOPPED, timing.stop, "停止", timing.poll);
}

std::expected<void, std::string> start_service(const ServiceTiming& timing) {
    auto opened = open_both(SC_MANAGER_CONNECT);
    if (!opened) return std::unexpected(opened.error());
    // Unlike stopping and deleting, starting a missing service is an error.
    if (!opened->service) return std::unexpected(fmt::format("服务 {} 未安装", service_name()));
    if (!::StartServiceW(opened->service->get(), 0, nullptr)) {
        const DWORD code = ::GetLastError();
        // An instance that is already running falls through to the wait, which confirms the state.
        if (code != ERROR_SERVICE_ALREADY_RUNNING)
            return std::unexpected(fmt::format("StartServiceW 失败（Win32 {}）", code));
    }
    opened->service.reset();
    return wait_for_service_state(SERVICE_RUNNING, timing.start, "启动", timing.poll);
}

// Does not stop the service itself: Windows only marks it for deletion, and a service that is
// still running stays until it has stopped.
std::expected<void, std::string> delete_service(const ServiceTiming& timing) {
    auto opened = open_both(SC_MANAGER_CONNECT);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->service) return {};
    if (!::DeleteService(opened->service->get())) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_SERVICE_MARKED_FOR_DELETE)
            return std::unexpected(fmt::format("DeleteService 失败（Win32 {}）", code));
    }
    // The entry disappears only after every open handle to the service is closed, so keeping this
    // one would make the loop below run into its deadline.
    opened->service.reset();
    opened->manager.reset();
    const auto deadline = std::chrono::steady_clock::now() + timing.removal;
    for (;;) {
        const auto status = zorl::base::scm::service_status(service_name());
        if (!status && !status.error().status_query_failed()) return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::string("服务仍在删除中，稍后重试卸载"));
        std::this_thread::sleep_for(timing.poll);
    }
}

// Returns true when the service was newly registered and false when an existing one was updated in
// place.
std::expected<bool, std::string> create_service(const std::filesystem::path& binary) {
    auto manager = open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager) return std::unexpected(manager.error());
    const std::wstring name = zorl::base::widen(service_name());
    const std::wstring display = zorl::base::widen(service_display_name);
    // Quoted, so that a path with blanks is never cut at its first blank.
    const std::wstring command = L"\"" + binary.wstring() + L"\"";

    ScHandle existing(::OpenServiceW(manager->get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!existing) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_SERVICE_DOES_NOT_EXIST)
            return std::unexpected(fmt::format("打开服务失败（Win32 {}）", code));
        ScHandle created(::CreateServiceW(manager->get(), name.c_str(), display.c_str(),
                                          SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                          SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                          nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!created)
            return std::unexpected(fmt::format("注册服务失败（Win32 {}）", ::GetLastError()));
        // A new service without its restart policy is removed again, so a failed registration
        // leaves no half-configured entry. The error code is already held in `set`, so the delete
        // cannot overwrite it.
        if (auto set = set_failure_actions(created.get()); !set) {
            ::DeleteService(created.get());
            return std::unexpected(fmt::format("设置恢复策略失败（Win32 {}）", set.error()));
        }
        return true;
    }
    // SERVICE_NO_CHANGE and the null arguments keep the service type, error control, account and
    // dependencies. The start type is set back to automatic even if it had been disabled, and a
    // running instance uses the new command only from its next start.
    if (!::ChangeServiceConfigW(existing.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                SERVICE_NO_CHANGE, command.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr, display.c_str()))
        return std::unexpected(fmt::format("更新现有服务失败（Win32 {}）", ::GetLastError()));
    if (auto set = set_failure_actions(existing.get()); !set)
        return std::unexpected(fmt::format("设置恢复策略失败（Win32 {}）", set.error()));
    return false;
}

}  // namespace zorl_cli::install
