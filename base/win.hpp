// Win32 helpers: RAII handles and the last error captured as a value.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorl::base {

// Owns one handle-like value and releases it with Close on destruction.
template <typename T, auto Close, T Invalid = T{}>
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(T value) : value_(value) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : value_(std::exchange(other.value_, Invalid)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, Invalid));
        return *this;
    }
    ~UniqueHandle() { reset(); }

    T get() const { return value_; }
    bool valid() const { return value_ != Invalid; }
    explicit operator bool() const { return valid(); }
    T release() { return std::exchange(value_, Invalid); }
    void reset(T value = Invalid) {
        if (value_ != Invalid) Close(value_);
        value_ = value;
    }
    // For out-parameters: releases the current value and exposes the slot.
    T* put() {
        reset();
        return &value_;
    }

  private:
    T value_ = Invalid;
};

namespace detail {
inline void close_handle(HANDLE h) { ::CloseHandle(h); }
inline void close_key(HKEY k) { ::RegCloseKey(k); }
inline void close_service(SC_HANDLE h) { ::CloseServiceHandle(h); }
}  // namespace detail

// A kernel handle whose "none" value is null (processes, threads, events, jobs, ...).
using Handle = UniqueHandle<HANDLE, detail::close_handle, nullptr>;
// A kernel handle whose "none" value is INVALID_HANDLE_VALUE (files, pipes, snapshots).
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    HANDLE get() const { return h_.get(); }
    bool valid() const { return h_.valid(); }
    explicit operator bool() const { return valid(); }
    HANDLE release() { return h_.release(); }
    void reset(HANDLE h = nullptr) { h_.reset(h == INVALID_HANDLE_VALUE ? nullptr : h); }

  private:
    Handle h_;
};
using RegKey = UniqueHandle<HKEY, detail::close_key, nullptr>;
// A handle of the service control manager or of one service.
using ScHandle = UniqueHandle<SC_HANDLE, detail::close_service, nullptr>;

// A Win32 error code with the system's message for it.
struct Win32Error {
    DWORD code = 0;

    // Captures GetLastError(); call it right after the failing call.
    static Win32Error last() { return Win32Error{::GetLastError()}; }

    // The system's message (FormatMessageW) without its trailing line break;
    // "error N" when the system has none.
    std::string message() const;
    // "{message} (os error {code})"
    std::string describe() const;
};

// The system's message for an error code.
std::string system_message(DWORD code);

// A registry value as stored: its type and its bytes.
struct RegValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Reads the value `name` of an open key whole; a value that grows between asking for its
// size and reading it is asked for again.
std::expected<RegValue, LSTATUS> query_reg_value(HKEY key, const std::wstring& name);

// The UTF-16 text of a string value's bytes (little-endian units), its trailing NULs dropped.
std::wstring reg_text(const std::vector<BYTE>& data);

// Writes `text` as the REG_SZ value `name`, with its terminating NUL.
LSTATUS set_reg_text(HKEY key, const std::wstring& name, std::wstring_view text);

// The value of this process's environment variable `name`; none when it is not set (a
// variable set to the empty text gives the empty text).
std::optional<std::wstring> environment_variable(const wchar_t* name);

// The null device ("NUL") opened with `access` by an inheritable handle, for the standard
// streams of a child that gets none of ours; an invalid handle on failure (see
// Win32Error::last()).
FileHandle open_null_device(DWORD access);

// One argument quoted for a Windows command line (the rules of the C runtime's parser).
std::wstring quote_argument(std::wstring_view arg);

// The standard handles a child starts with; a null one is left unset.
struct StdHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// A child process just started.
struct StartedProcess {
    Handle process;
    Handle thread;
    DWORD pid = 0;
};

// Starts the program at the full path `application` (never searched for) with
// `command_line` (which names the program first) and the creation `flags`. Of this process's
// handles the child inherits only its standard handles `std_handles` (the non-null ones,
// which must be inheritable and stay open until this returns).
std::expected<StartedProcess, Win32Error> start_process(const std::wstring& application,
                                                        std::wstring command_line, DWORD flags,
                                                        StdHandles std_handles);

}  // namespace zorl::base
