// Win32 helpers: RAII handles and environment variables.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A library of the system folder, loaded when first needed by what the process should not
// pay for before then, or because it is not on the system's KnownDLLs list (see
// base/system_api.hpp): it is looked for in the system folder only, never beside the program.
// It stays loaded for the life of the process. `error` is the Win32 code
// of the first failure, of the load or of a look-up (0 while there was none).
class SystemLibrary {
  public:
    explicit SystemLibrary(const wchar_t* file)
        : module_(::LoadLibraryExW(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        if (!module_) note_failure();
    }
    // Sets `out` to the library's function `name`; false (and `out` null) when it is missing.
    template <typename F>
    bool resolve(const char* name, F& out) {
        out =
            module_
                ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(module_, name)))
                : nullptr;
        if (!out) note_failure();
        return out != nullptr;
    }
    DWORD error() const { return error_; }

  private:
    void note_failure() {
        if (error_ != 0) return;
        error_ = ::GetLastError();
        if (error_ == 0) error_ = ERROR_PROC_NOT_FOUND;
    }

    HMODULE module_;
    DWORD error_ = 0;
};

// One library's table of functions, resolved from the system folder the first time it is
// asked for and kept for the life of the process. `Functions` holds `DWORD error` and
// `void resolve(SystemLibrary&)`; `error` is the loader's error when the library or one of the
// functions is missing.
template <typename Functions>
const Functions& system_functions(const wchar_t* file) {
    static const Functions functions = [file] {
        Functions f;
        SystemLibrary library(file);
        f.resolve(library);
        f.error = library.error();
        return f;
    }();
    return functions;
}

// Calls `fn` with `args` when its library was loaded with all the functions asked for
// (`error` is 0, see SystemLibrary::error); otherwise sets the thread's last error to `error`
// and returns `failed`.
template <typename R, typename F, typename... A>
R call_loaded(DWORD error, F fn, R failed, A... args) {
    if (error != 0 || fn == nullptr) {
        ::SetLastError(error != 0 ? error : ERROR_PROC_NOT_FOUND);
        return failed;
    }
    return fn(args...);
}

// Makes the system folder the only place from which this process loads a library by name
// (SetDefaultDllDirectories with LOAD_LIBRARY_SEARCH_SYSTEM32): never the program's own
// folder, the working folder or PATH. Each program calls it first thing; false when the
// system refused.
bool restrict_dll_search();

// The value of this process's environment variable `name`; none when it is not set (a
// variable set to the empty text gives the empty text).
std::optional<std::wstring> environment_variable(const wchar_t* name);

// Writes UTF-8 `text` to this process's standard error as it is: UTF-16 to a console, which
// would decode bytes by its output code page, and the bytes to a file or a pipe. Nothing
// happens without a standard error.
void write_standard_error(std::string_view text);

}  // namespace zorl::base
