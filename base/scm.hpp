// The service control manager: owned handles and the queries of one service.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/win.hpp"

namespace zorl::base::scm {

namespace detail {
inline void close_service(SC_HANDLE h) { ::CloseServiceHandle(h); }
}  // namespace detail

// A handle of the service control manager or of one service.
using ScHandle = UniqueHandle<SC_HANDLE, detail::close_service, nullptr>;

// The failure of service_status: a message, or only the Win32 code of the status query.
struct ScmError {
    std::string message;  // empty when the status query itself failed
    std::uint32_t code = 0;

    bool status_query_failed() const { return message.empty(); }
    bool operator==(const ScmError&) const = default;
};

struct ServiceStatus {
    std::uint32_t current_state = 0;  // SERVICE_STOPPED, SERVICE_RUNNING, ...
    std::uint32_t process_id = 0;
    bool operator==(const ServiceStatus&) const = default;
};

// The current state and process id of the service named `name`.
// Errors: "打开服务控制管理器失败（Win32 {code}）", "服务 {name} 未安装（Win32 {code}）",
// or the bare code of a failed QueryServiceStatusEx.
std::expected<ServiceStatus, ScmError> service_status(std::string_view name);

// The executable path of the service's configured command (quotes and arguments
// removed; empty when the command names no program), or nothing when the service or its
// configuration cannot be read.
std::optional<std::string> service_config(std::string_view name);

}  // namespace zorl::base::scm
