// Registry keys and values: an owned key, opened or created in one call, and whole-value
// reads and text writes.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl::base::registry {

namespace detail {
inline void close_key(HKEY k) { ::RegCloseKey(k); }
}  // namespace detail

// An open registry key, closed when the object goes away.
class RegKey {
  public:
    RegKey() = default;
    explicit RegKey(HKEY key) : key_(key) {}

    // Opens the existing key `path` under `root` with `access`.
    static std::expected<RegKey, Win32Error> open(
        HKEY root, std::wstring_view path, REGSAM access,
        std::source_location where = std::source_location::current());
    // Opens the key `path` under `root` with `access`, creating it (and its parents) when
    // missing.
    static std::expected<RegKey, Win32Error> create(
        HKEY root, std::wstring_view path, REGSAM access,
        std::source_location where = std::source_location::current());

    HKEY get() const { return key_.get(); }
    bool valid() const { return key_.valid(); }
    explicit operator bool() const { return valid(); }
    void reset() { key_.reset(); }

  private:
    UniqueHandle<HKEY, detail::close_key, nullptr> key_;
};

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

}  // namespace zorl::base::registry
