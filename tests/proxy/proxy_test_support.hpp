// Test helpers for the system-proxy code: a private Internet Settings key, raw registry
// values, a recorder of WinINet notifications and a temporary folder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "src/proxy/guard_launch.hpp"
#include "src/proxy/system_proxy.hpp"

#include "tests/support/fake_kernel.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/child_process.hpp"

namespace zorl::test {

namespace guard = zorl_cli::guard;
namespace proxy = zorl_cli::proxy;
using zorl::base::registry::RegKey;

// One registry value as stored: its type and its bytes.
struct RawValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool operator==(const RawValue&) const = default;
};

inline RawValue dword_value(std::uint32_t v) {
    return {REG_DWORD, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}};
}
// UTF-16 units of a text with the terminating NUL, as REG_SZ stores them.
inline RawValue wide_value(DWORD type, std::wstring_view text, bool terminate = true) {
    RawValue v{type, {}};
    for (const wchar_t c : text) {
        v.data.push_back(BYTE(c & 0xFF));
        v.data.push_back(BYTE(c >> 8));
    }
    if (terminate) v.data.insert(v.data.end(), {0, 0});
    return v;
}
inline RawValue sz_value(std::string_view utf8) {
    return wide_value(REG_SZ, zorl::base::widen(utf8));
}

// A key of its own under HKCU\Software\zorl-cli-tests, deleted with everything in it.
class TestKey {
  public:
    // `leaf` names the key below the private parent that the code under test uses.
    explicit TestKey(std::wstring_view purpose, bool create = true,
                     std::wstring_view leaf = L"Internet Settings") {
        parent_ = L"Software\\zorl-cli-tests\\" + std::wstring(purpose) + L"-" +
                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                  std::to_wstring(zorl::base::random_u32());
        path_ = parent_ + L"\\" + std::wstring(leaf);
        if (create) (void)RegKey::create(HKEY_CURRENT_USER, path_, KEY_ALL_ACCESS);
    }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    ~TestKey() {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, parent_.c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, parent_.c_str());
    }
    const std::wstring& path() const { return path_; }
    const std::wstring& parent() const { return parent_; }

    std::optional<RawValue> get(std::wstring_view name) const { return read_raw(path_, name); }
    bool put(std::wstring_view name, const RawValue& v) const { return write_raw(path_, name, v); }
    void remove(std::wstring_view name) const { remove_raw(path_, name); }

    static std::optional<RawValue> read_raw(const std::wstring& key_path, std::wstring_view name) {
        const auto key = RegKey::open(HKEY_CURRENT_USER, key_path, KEY_READ);
        if (!key) return std::nullopt;
        auto value = zorl::base::registry::query_reg_value(key->get(), std::wstring(name));
        if (!value) return std::nullopt;
        return RawValue{value->type, std::move(value->data)};
    }
    static bool write_raw(const std::wstring& key_path, std::wstring_view name, const RawValue& v) {
        const auto key = RegKey::open(HKEY_CURRENT_USER, key_path, KEY_SET_VALUE);
        if (!key) return false;
        return ::RegSetValueExW(key->get(), std::wstring(name).c_str(), 0, v.type,
                                v.data.empty() ? nullptr : v.data.data(),
                                static_cast<DWORD>(v.data.size())) == ERROR_SUCCESS;
    }
    static void remove_raw(const std::wstring& key_path, std::wstring_view name) {
        if (const auto key = RegKey::open(HKEY_CURRENT_USER, key_path, KEY_SET_VALUE))
            ::RegDeleteValueW(key->get(), std::wstring(name).c_str());
    }

  private:
    std::wstring parent_;
    std::wstring path_;
};

// Records the WinINet options a backend sends, in order.
class NotifyLog {
  public:
    proxy::SettingsNotifier notifier() {
        return [this](DWORD option) {
            std::lock_guard lock(mutex_);
            options_.push_back(option);
        };
    }
    std::vector<DWORD> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(options_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<DWORD> options_;
};

// A backend over a private key whose notifications land in a log.
inline proxy::InternetSettings settings_at(const TestKey& key, NotifyLog& log) {
    return proxy::InternetSettings{HKEY_CURRENT_USER, key.path(), log.notifier()};
}

// The stand-in guard program (tests/fixtures/fake_guard) next to the test program.
inline std::filesystem::path fake_guard_exe() {
    return zorl::test::fixture_path(L"fake_guard.exe");
}

// Runs fake_guard with arguments and returns its exit code (-1 when it did not run or end
// within 30 s).
inline int run_fake_guard(const std::vector<std::wstring>& args) {
    const auto outcome = zorl::test::run_program(fake_guard_exe(), args, std::chrono::seconds(30));
    return outcome.finished ? static_cast<int>(outcome.exit_code) : -1;
}

// fake_guard holding a lock from another process until the object goes away.
class LockHolderProcess {
  public:
    explicit LockHolderProcess(const std::filesystem::path& lock,
                               const std::filesystem::path& ready)
        : process_(fake_guard_exe(), {L"hold-lock", lock.wstring(), ready.wstring(), L"60000"},
                   false) {
        if (!process_.started()) return;
        for (int i = 0; i < 300 && !std::filesystem::exists(ready); ++i) {
            if (process_.ends_within(50)) return;
        }
        ready_ = std::filesystem::exists(ready);
    }
    // Whether it holds the lock now.
    bool ready() const { return ready_; }

  private:
    zorl::test::Child process_;
    bool ready_ = false;
};

// Waits up to `wait_ms` for the process `pid` to end, then ends it; only when it still runs
// the program `image` (a process id may have been reused by another program meanwhile).
inline void end_process(std::uint32_t pid, const std::filesystem::path& image,
                        DWORD wait_ms = 10000) {
    if (pid == 0) return;
    zorl::base::Handle h(::OpenProcess(
        SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return;
    wchar_t name[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    if (!::QueryFullProcessImageNameW(h.get(), 0, name, &size)) return;
    if (!zorl::base::path::canonical_eq(zorl::base::narrow(std::wstring(name, size)),
                                        zorl::base::path_to_utf8(image)))
        return;
    zorl::base::process::end_process(h.get(), std::chrono::milliseconds(wait_ms),
                                     std::chrono::seconds(5));
}

// The client's folder as the guard code sees it: "<base>\\client folder\\zorl-cli.exe", with
// fake_guard copied in as zorl-cli-proxy-guard.exe when `with_guard`, and a private RunOnce
// key.
class GuardPlace {
  public:
    explicit GuardPlace(const std::filesystem::path& base, bool with_guard = true)
        : folder_(base / L"client folder") {
        std::filesystem::create_directories(folder_);
        if (with_guard) install_guard();
    }
    void install_guard() const {
        std::filesystem::copy_file(fake_guard_exe(), guard_path(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path guard_path() const { return folder_ / guard::kGuardExe; }
    guard::GuardSetup setup() const {
        guard::GuardSetup s;
        const auto exe = folder_ / L"zorl-cli.exe";
        s.own_exe = [exe]() -> std::expected<std::filesystem::path, std::string> { return exe; };
        s.run_once_key = run_once_.path();
        return s;
    }
    std::optional<RawValue> run_once() const { return run_once_.get(guard::kRunOnceValue); }
    const TestKey& run_once_key() const { return run_once_; }

  private:
    std::filesystem::path folder_;
    TestKey run_once_{L"runonce", true, L"RunOnce"};
};

// The lines of a text file ("" lines dropped); none when it cannot be read.
inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Waits up to `ms` until the file has at least `count` lines; returns its lines.
inline std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t count,
                                               DWORD ms = 20000) {
    std::vector<std::string> lines;
    zorl::test::eventually(
        [&] {
            lines = file_lines(path);
            return lines.size() >= count;
        },
        std::chrono::milliseconds(ms), std::chrono::milliseconds(50));
    return lines;
}

// The "pid=N" of a fake_guard record line; 0 when there is none.
inline std::uint32_t pid_of(const std::string& line) {
    if (!line.starts_with("pid=")) return 0;
    return static_cast<std::uint32_t>(std::stoul(line.substr(4)));
}

}  // namespace zorl::test
