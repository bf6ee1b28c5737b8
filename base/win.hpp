// Win32 helpers: RAII handles and the last error captured as a value.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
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

// The null device ("NUL") opened with `access` by an inheritable handle, for the standard
// streams of a child that gets none of ours; an invalid handle on failure (see
// Win32Error::last()).
FileHandle open_null_device(DWORD access);

// The only handles a new process inherits: the attribute list for
// STARTUPINFOEXW::lpAttributeList. Start the child with EXTENDED_STARTUPINFO_PRESENT and
// bInheritHandles TRUE; of this process's inheritable handles it then gets these alone.
// The handles must be inheritable and stay open until the child has been created.
class InheritList {
  public:
    static std::expected<InheritList, Win32Error> make(std::vector<HANDLE> handles);

    InheritList(InheritList&&) noexcept = default;
    InheritList& operator=(InheritList&&) noexcept = default;
    ~InheritList();

    LPPROC_THREAD_ATTRIBUTE_LIST get() const {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    }

  private:
    InheritList() = default;

    // The list points into `handles_`, so both live on the heap and move together.
    std::unique_ptr<std::vector<HANDLE>> handles_;
    std::unique_ptr<std::uint64_t[]> buffer_;
};

}  // namespace zorl::base
