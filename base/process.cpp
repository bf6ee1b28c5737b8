#include "base/process.hpp"

#include <tlhelp32.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"

namespace zorl::base::process {
namespace {

DWORD clamp_ms(std::chrono::milliseconds d) {
    const auto ms = d.count();  // kForever and anything past 49 days: no limit
    if (ms <= 0) return 0;
    return ms >= static_cast<long long>(INFINITE) ? INFINITE : static_cast<DWORD>(ms);
}

// True unless the process is known to have ended (its object may outlive it while
// some handle to it is open).
bool still_running(HANDLE process) {
    DWORD code = 0;
    return !::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
}

// Waits up to `limit` for the end of `process`; true when it has ended.
bool wait_for_end(HANDLE process, std::chrono::milliseconds limit) {
    return ::WaitForSingleObject(process, clamp_ms(limit)) == WAIT_OBJECT_0;
}

}  // namespace

// ---------------------------------------------------------------- ending a process

Ending end_process(HANDLE process, std::chrono::milliseconds grace,
                   std::chrono::milliseconds limit) {
    if (wait_for_end(process, grace)) return Ending::exited;
    ::TerminateProcess(process, 1);  // refused for a process that has just ended: fine
    wait_for_end(process, limit);
    return Ending::terminated;
}

// ---------------------------------------------------------------- child processes

bool ChildProcess::running() const {
    return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

bool ChildProcess::wait(std::chrono::milliseconds limit) const {
    return process_ && wait_for_end(process_.get(), limit);
}

std::optional<std::uint32_t> ChildProcess::exit_code() const {
    DWORD code = 0;
    if (!process_ || !::GetExitCodeProcess(process_.get(), &code) || code == STILL_ACTIVE)
        return std::nullopt;
    return static_cast<std::uint32_t>(code);
}

Ending ChildProcess::end(std::chrono::milliseconds grace, std::chrono::milliseconds limit) const {
    if (!process_) return Ending::exited;
    return end_process(process_.get(), grace, limit);
}

std::expected<void, Win32Error> ChildProcess::join(const job::Job& job) const {
    return job.add(process_.get());
}

// ---------------------------------------------------------------- starting a child

FileHandle open_null_device(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return FileHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, 0, nullptr));
}

std::wstring quote_argument(std::wstring_view arg) {
    const bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring_view::npos;
    std::wstring out;
    if (quote) out += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else {
            if (c == L'"') out.append(backslashes + 1, L'\\');  // double them and escape the quote
            backslashes = 0;
        }
        out += c;
    }
    if (quote) {
        out.append(backslashes, L'\\');  // so that the closing quote stays a quote
        out += L'"';
    }
    return out;
}

std::expected<ChildProcess, Win32Error> start(const std::wstring& application,
                                              std::wstring command_line, DWORD flags,
                                              StdHandles std_handles,
                                              const std::optional<std::wstring>& working_dir) {
    // The handle list names each handle once; a handle given twice would fail the start.
    std::vector<HANDLE> inherited;
    for (HANDLE h : {std_handles.input, std_handles.output, std_handles.error}) {
        if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
            inherited.push_back(h);
    }

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto buffer = std::make_unique<std::uint64_t[]>((size + 7) / 8);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return std::unexpected(Win32Error::last());
    struct DeleteList {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~DeleteList() { ::DeleteProcThreadAttributeList(list); }
    } delete_list{attributes};
    // With no handle to pass the child inherits none at all (the list cannot be empty).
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
    // Under wine, a child that ends while the system is still setting it up, before any code
    // of its own ran, fails the start with ERROR_INTERNAL_ERROR (on a busy machine about once
    // in ten thousand starts). Nothing of the child ran, so it is started once more.
    for (int attempt = 1;; ++attempt) {
        if (::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                             !inherited.empty(), flags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                             working_dir ? working_dir->c_str() : nullptr, &si.StartupInfo, &pi))
            break;
        const Win32Error error = Win32Error::last();
        if (error.code != ERROR_INTERNAL_ERROR || attempt == 2) return std::unexpected(error);
    }
    return ChildProcess(Handle(pi.hProcess), Handle(pi.hThread), pi.dwProcessId);
}

std::expected<OutputPipe, Win32Error> output_pipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0)) return std::unexpected(Win32Error::last());
    OutputPipe pipe{Handle(r), Handle(w)};
    if (!::SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return std::unexpected(Win32Error::last());
    return pipe;
}

// ---------------------------------------------------------------- recorded processes


std::optional<ProcessIdentity> identity(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process, 0, image.data(), &size)) return std::nullopt;
    image.resize(std::min<std::size_t>(size, image.size()));
    if (const auto nul = image.find(L'\0'); nul != std::wstring::npos) image.resize(nul);
    return ProcessIdentity{
        (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime,
        narrow(image)};
}

namespace {

// A process opened for query, with its identity, while it still runs. The handle stays
// open for as long as the caller looks at the identity.
struct RunningProcess {
    Handle handle;
    ProcessIdentity id;
};

std::optional<RunningProcess> open_running(std::uint32_t pid) {
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return std::nullopt;
    auto id = identity(h.get());
    if (!id || !still_running(h.get())) return std::nullopt;
    return RunningProcess{std::move(h), std::move(*id)};
}

// Whether the identity is that of the recorded process: same creation time, same
// executable.
bool is_recorded(const ProcessIdentity& id, const ProcessRecord& record) {
    return id.creation_time == record.creation_time &&
           path::canonical_eq(record.image_path, id.image_path);
}

}  // namespace

std::expected<std::vector<Listed>, Win32Error> running() {
    FileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::unexpected(Win32Error::last());
    std::vector<Listed> out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry))
        out.push_back({entry.th32ProcessID, entry.th32ParentProcessID,
                       std::wstring(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH))});
    return out;
}

std::optional<std::uint64_t> open(std::uint32_t pid) {
    // An ended process whose object is still open keeps its creation time and image;
    // callers that care whether it runs ask that separately.
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return std::nullopt;
    const auto id = identity(h.get());
    if (!id) return std::nullopt;
    return id->creation_time;
}

bool is_alive(const ProcessRecord& record) {
    const auto running = open_running(record.pid);
    return running && is_recorded(running->id, record);
}

KillOutcome terminate(const ProcessRecord& record, std::chrono::milliseconds wait) {
    Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                           FALSE, record.pid));
    if (!h) {
        const DWORD open_error = ::GetLastError();
        Handle query(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, record.pid));
        DWORD code = 0;
        if (query && ::GetExitCodeProcess(query.get(), &code) && code == STILL_ACTIVE) {
            // It lives, but this program may not end it.
            return KillOutcome::failed(open_error);
        }
        return KillOutcome::gone();
    }
    // An ended process whose object some handle keeps open has nothing left to end.
    if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return KillOutcome::gone();
    const auto id = identity(h.get());
    if (!id || !is_recorded(*id, record)) return KillOutcome::not_ours();
    if (!::TerminateProcess(h.get(), 1)) return KillOutcome::failed(::GetLastError());
    wait_for_end(h.get(), wait);
    return KillOutcome::killed();
}

}  // namespace zorl::base::process
