/*
 * Starts child processes with an explicit list of handles to inherit, and makes the pipes that
 * carry their output. The write end from output_pipe is meant to go into the standard handles
 * given to start_in, which passes on those handles and no other inheritable ones.
 */
#include "src/service/child.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace zorl_service::child {

using zorl::base::Win32Error;

std::expected<zorl::base::StartedProcess, Win32Error> start_in(
    const std::filesystem::path& application, std::wstring command_line, DWORD flags,
    zorl::base::StdHandles std_handles, const std::filesystem::path& working_dir) {
    std::vector<HANDLE> inherited;
    // Windows refuses a handle list with repeats. When output and error share one pipe and input
    // is another handle, the list has two entries.
    for (HANDLE h : {std_handles.input, std_handles.output, std_handles.error})
        if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
            inherited.push_back(h);
    // The first call is expected to fail; it only reports the size needed.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto buffer = std::make_unique<std::uint64_t[]>((size + 7) / 8);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return std::unexpected(Win32Error::last());
    // Declared after the buffer and so destroyed before it, on every return from here on.
    struct DeleteList {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~DeleteList() { ::DeleteProcThreadAttributeList(list); }
    } delete_list{attributes};
    // The attribute list keeps a pointer to `inherited`, which must stay unchanged until the
    // process is created. With no handles the attribute is left out and inheritance is switched
    // off in CreateProcessW.
    if (!inherited.empty() &&
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                     nullptr))
        return std::unexpected(Win32Error::last());
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_handles.input;
    si.StartupInfo.hStdOutput = std_handles.output;
    si.StartupInfo.hStdError = std_handles.error;
    si.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    const std::wstring app = application.wstring();
    const std::wstring dir = working_dir.wstring();
    // CreateProcessW may write into the command line, hence the by-value string. An empty folder
    // becomes null, which means the parent's current one.
    if (!::CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, !inherited.empty(),
                          flags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                          dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
        return std::unexpected(Win32Error::last());
    return zorl::base::StartedProcess{zorl::base::Handle(pi.hProcess),
                                      zorl::base::Handle(pi.hThread), pi.dwProcessId};
}

std::expected<OutputPipe, Win32Error> output_pipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0)) return std::unexpected(Win32Error::last());
    OutputPipe pipe{zorl::base::Handle(r), zorl::base::Handle(w)};
    // Both ends start out non-inheritable. The parent must close its own write end after the
    // start, or its reads will not see the end of the output.
    if (!::SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return std::unexpected(Win32Error::last());
    return pipe;
}

}  // namespace zorl_service::child
