#include "base/win.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace zorl::base {

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) {
        std::wstring_view w(buffer, n);
        while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' '))
            w.remove_suffix(1);
        text = narrow(w);
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

std::string Win32Error::message() const { return system_message(code); }

std::string Win32Error::describe() const {
    return message() + " (os error " + std::to_string(code) + ")";
}

std::expected<RegValue, LSTATUS> query_reg_value(HKEY key, const std::wstring& name) {
    RegValue v;
    for (;;) {
        DWORD size = static_cast<DWORD>(v.data.size());
        const LSTATUS status = ::RegQueryValueExW(key, name.c_str(), nullptr, &v.type,
                                                  v.data.empty() ? nullptr : v.data.data(), &size);
        if (status == ERROR_SUCCESS && !v.data.empty()) {
            v.data.resize(size);
            return v;
        }
        if (status == ERROR_SUCCESS && size == 0) return v;
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return std::unexpected(status);
        // First the size, then the data.
        v.data.resize(size == 0 ? 1 : size);
    }
}

std::wstring reg_text(const std::vector<BYTE>& data) {
    std::wstring units(data.size() / 2, L'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<wchar_t>(data[2 * i] | data[2 * i + 1] << 8);
    while (!units.empty() && units.back() == L'\0') units.pop_back();
    return units;
}

LSTATUS set_reg_text(HKEY key, const std::wstring& name, std::wstring_view text) {
    const std::wstring data(text);
    return ::RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

std::optional<std::wstring> environment_variable(const wchar_t* name) {
    std::wstring buffer(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n =
            ::GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            // Set but empty reads as 0 with no error; unset as ERROR_ENVVAR_NOT_FOUND.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(n);  // the size needed, terminator included
    }
}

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

std::expected<StartedProcess, Win32Error> start_process(const std::wstring& application,
                                                        std::wstring command_line, DWORD flags,
                                                        StdHandles std_handles) {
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
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                          !inherited.empty(), flags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                          nullptr, &si.StartupInfo, &pi))
        return std::unexpected(Win32Error::last());
    return StartedProcess{Handle(pi.hProcess), Handle(pi.hThread), pi.dwProcessId};
}

}  // namespace zorl::base
