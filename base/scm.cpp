/*
 * Answers two questions about one service: its state and process id, and the path of its program.
 * Both queries open the manager, then the service, with just the access right each needs, and the
 * owning handles close on every return path. service_status explains its failures, while
 * service_config reduces them to nothing.
 */
#include "base/scm.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"

namespace zorl::base::scm {
namespace {

// The executable of a service's configured command line.
std::string executable_of_command(std::string_view command) {
    std::string_view text = trim_unicode(command);
    // In quotes, spaces belong to the path: "C:\My App\a.exe" -x gives C:\My App\a.exe. Without a
    // closing quote the rest of the text is taken.
    if (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
        const auto end = text.find('"');
        return std::string(end == std::string_view::npos ? text : text.substr(0, end));
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves pos past the character, so its start is kept to cut before the space:
        // C:\a.exe -x gives C:\a.exe.
        const std::size_t start = pos;
        if (is_unicode_space(decode_utf8(text, pos)))
            return std::string(text.substr(0, start));
    }
    return std::string(text);
}

}  // namespace

static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

std::expected<ServiceStatus, ScmError> service_status(std::string_view name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        // Read at once, before formatting or closing a handle can change the last error.
        const DWORD code = ::GetLastError();
        return std::unexpected(
            ScmError{fmt::format("打开服务控制管理器失败（Win32 {}）", code), code});
    }
    const std::wstring wname = widen(name);
    ScHandle service(::OpenServiceW(manager.get(), wname.c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
        const DWORD code = ::GetLastError();
        return std::unexpected(
            ScmError{fmt::format("服务 {} 未安装（Win32 {}）", name, code), code});
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&status), sizeof(status), &needed)) {
        const DWORD code = ::GetLastError();
        // The empty message is what ScmError::status_query_failed looks for.
        return std::unexpected(ScmError{"", code});
    }
    return ServiceStatus{status.dwCurrentState, status.dwProcessId};
}

std::optional<std::string> service_config(std::string_view name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::nullopt;
    const std::wstring wname = widen(name);
    ScHandle service(::OpenServiceW(manager.get(), wname.c_str(), SERVICE_QUERY_CONFIG));
    if (!service) return std::nullopt;

    // This call is meant to fail for lack of room and report the size; a size of 0 means it failed
    // for another reason.
    DWORD needed = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    if (needed == 0) return std::nullopt;
    // The structure's pointers refer to strings stored in this same buffer, so it must outlive
    // their use. A need of 300 bytes rounds up to 38 words, 304 bytes.
    std::vector<std::uint64_t> buffer((needed + 7) / 8, 0);  // 8-byte aligned, zeroed
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size() * 8),
                               &needed))
        return std::nullopt;
    // A command that names no program is an empty path, not an unreadable configuration.
    if (config->lpBinaryPathName == nullptr) return std::string();
    return executable_of_command(narrow(config->lpBinaryPathName));
}

}  // namespace zorl::base::scm
