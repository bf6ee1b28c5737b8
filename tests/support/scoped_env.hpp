// Setting an environment variable of the test process for one scope.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <utility>

namespace zorl::test {

// Sets (or, with no value, removes) an environment variable of this process for the
// scope; the previous value comes back on destruction. Children inherit it.
class ScopedEnv {
  public:
    ScopedEnv(std::wstring name, std::optional<std::wstring> value) : name_(std::move(name)) {
        const DWORD n = ::GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
        if (n > 0) {
            std::wstring old(n, L'\0');
            old.resize(::GetEnvironmentVariableW(name_.c_str(), old.data(), n));
            old_ = std::move(old);
        }
        ::SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
    }
    ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

}  // namespace zorl::test
