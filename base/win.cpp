/*
 * Wraps three process-level Win32 services: the DLL search rule, environment variables and
 * standard error. The functions are independent of each other and keep no state.
 */
#include "base/win.hpp"

#include "base/text.hpp"

namespace zorl::base {

bool restrict_dll_search() { return ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0; }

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
        // On success the count leaves out the terminator, so it is smaller than the buffer.
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        // The loop asks again instead of trusting this size, because the variable may have grown
        // between the two calls.
        buffer.resize(n);  // the size needed, terminator included
    }
}

void write_standard_error(std::string_view text) {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    DWORD written = 0;
    // GetConsoleMode fails for files and pipes, which makes it the test for a console.
    if (::GetConsoleMode(err, &mode)) {
        const std::wstring wide = widen(text);
        (void)::WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        (void)::WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

}  // namespace zorl::base
