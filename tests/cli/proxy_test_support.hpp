// Test helpers for the system-proxy code: a private Internet Settings key, raw registry
// values, a recorder of WinINet notifications and a temporary folder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/random.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "src/proxy/system_proxy.hpp"

namespace zorl_cli::testing {

// A folder under the temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        wchar_t tmp[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, tmp);
        // The process id and a random number keep test runs that happen at the same time out of
        // each other's folders.
        path_ = std::filesystem::path(tmp) /
                (L"zorl-proxy-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(zorl::base::random_u32()));
        std::filesystem::create_directories(path_);
    }
    // A copy would make two destructors remove the same folder, the first while the other object
    // still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code reports a failed removal there instead of throwing from
        // a destructor; a file still held open may then leave the folder behind.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// One registry value as stored: its type and its bytes.
struct RawValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    // Type and bytes both count, so the same text stored as REG_SZ and as REG_EXPAND_SZ is not
    // equal.
    bool operator==(const RawValue&) const = default;
};

inline RawValue dword_value(std::uint32_t v) {
    // Lowest byte first, as REG_DWORD is stored: 0x1F90 becomes 90 1F 00 00.
    return {REG_DWORD, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}};
}
// UTF-16 units of a text with the terminating NUL, as REG_SZ stores them.
inline RawValue wide_value(DWORD type, std::wstring_view text, bool terminate = true) {
    RawValue v{type, {}};
    for (const wchar_t c : text) {
        // Each unit goes in low byte first, so "A" with its terminator becomes 41 00 00 00.
        v.data.push_back(BYTE(c & 0xFF));
        v.data.push_back(BYTE(c >> 8));
    }
    // The two zero bytes are one UTF-16 NUL. Passing false for terminate builds a value without
    // it, which the registry can also hold.
    if (terminate) v.data.insert(v.data.end(), {0, 0});
    return v;
}
inline RawValue sz_value(std::string_view utf8) {
    return wide_value(REG_SZ, zorl::base::widen(utf8));
}

// A key of its own under HKCU\Software\zorl-cli-tests, deleted with everything in it.
class TestKey {
  public:
    // With create false only the paths are made up, so a test can start from a key that does not
    // exist.
    explicit TestKey(std::wstring_view purpose, bool create = true) {
        parent_ = L"Software\\zorl-cli-tests\\" + std::wstring(purpose) + L"-" +
                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                  std::to_wstring(zorl::base::random_u32());
        // The settings key lies one level below parent_, so deleting parent_ clears whatever a
        // test put beside it as well.
        path_ = parent_ + L"\\Internet Settings";
        if (create) {
            zorl::base::RegKey key;
            ::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr);
        }
    }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    // The results are ignored, since the key may never have been created or a test may have
    // deleted it already. The shared zorl-cli-tests key above it is left in place.
    ~TestKey() {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, parent_.c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, parent_.c_str());
    }
    const std::wstring& path() const { return path_; }
    const std::wstring& parent() const { return parent_; }

    std::optional<RawValue> get(std::wstring_view name) const { return read_raw(path_, name); }
    bool put(std::wstring_view name, const RawValue& v) const { return write_raw(path_, name, v); }
    void remove(std::wstring_view name) const { remove_raw(path_, name); }

    // Takes a path under HKEY_CURRENT_USER, so it can also read keys other than the one this
    // object owns. A missing key and a missing value both give nullopt.
    static std::optional<RawValue> read_raw(const std::wstring& key_path, std::wstring_view name) {
        zorl::base::RegKey key;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, KEY_READ, key.put()) !=
            ERROR_SUCCESS)
            return std::nullopt;
        // A string_view need not end in a NUL, which the registry functions require, hence the
        // copy.
        const std::wstring n(name);
        DWORD type = 0, size = 0;
        // The first query passes no buffer and only asks for the type and the size in bytes; the
        // second fetches the data.
        if (::RegQueryValueExW(key.get(), n.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        RawValue v{type, std::vector<BYTE>(size)};
        if (::RegQueryValueExW(key.get(), n.c_str(), nullptr, &type,
                               v.data.empty() ? nullptr : v.data.data(), &size) != ERROR_SUCCESS)
            return std::nullopt;
        // The second query stores the number of bytes it really copied in size, so the vector is
        // cut to that.
        v.data.resize(size);
        return v;
    }
    // Opens the key without creating it: writing to a missing key returns false and leaves it
    // missing.
    static bool write_raw(const std::wstring& key_path, std::wstring_view name, const RawValue& v) {
        zorl::base::RegKey key;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, KEY_SET_VALUE, key.put()) !=
            ERROR_SUCCESS)
            return false;
        return ::RegSetValueExW(key.get(), std::wstring(name).c_str(), 0, v.type,
                                v.data.empty() ? nullptr : v.data.data(),
                                static_cast<DWORD>(v.data.size())) == ERROR_SUCCESS;
    }
    // Has no result: a missing key or value simply leaves nothing to delete.
    static void remove_raw(const std::wstring& key_path, std::wstring_view name) {
        zorl::base::RegKey key;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, KEY_SET_VALUE, key.put()) ==
            ERROR_SUCCESS)
            ::RegDeleteValueW(key.get(), std::wstring(name).c_str());
    }

  private:
    std::wstring parent_;
    std::wstring path_;
};

// Records the WinINet options a backend sends, in order.
class NotifyLog {
  public:
    proxy::SettingsNotifier notifier() {
        // The callback holds a pointer to this log, so the log must outlive every backend that was
        // given it.
        return [this](DWORD option) {
            std::lock_guard lock(mutex_);
            options_.push_back(option);
        };
    }
    std::vector<DWORD> take() {
        std::lock_guard lock(mutex_);
        // Takes the list and leaves it empty, so each call returns only what was sent since the
        // one before.
        return std::exchange(options_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<DWORD> options_;
};

// A backend over a private key whose notifications land in a log.
inline proxy::InternetSettings settings_at(const TestKey& key, NotifyLog& log) {
    // The log must live longer than the returned settings, whose notifier points into it; declare
    // the log first in a test.
    return proxy::InternetSettings{HKEY_CURRENT_USER, key.path(), log.notifier()};
}

}  // namespace zorl_cli::testing
