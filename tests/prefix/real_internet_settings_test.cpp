// The Windows system-proxy backend on the prefix's real per-user Internet Settings, which
// the connection flows' end-to-end tests and the guard's recovery change too: one at a time.
#include "src/proxy/system_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/registry.hpp"
#include "tests/proxy/proxy_test_support.hpp"

namespace zorl_cli::proxy {
namespace {

using ::testing::ElementsAre;
using zorl::test::RawValue;
using zorl::test::TestKey;

// The one test on the user's real settings: they are put back byte for byte afterwards.
TEST(RealInternetSettings, SetAndRestoreLeaveTheUsersValuesAsTheyWere) {
    const InternetSettings real;
    HKEY raw = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, real.key_path.c_str(), 0, nullptr, 0, KEY_READ,
                                nullptr, &raw, &disposition),
              ERROR_SUCCESS);
    zorl::base::registry::RegKey(raw).reset();
    const wchar_t* names[] = {L"ProxyEnable", L"ProxyServer", L"AutoConfigURL"};
    std::optional<RawValue> saved[3];
    for (int i = 0; i < 3; ++i) saved[i] = TestKey::read_raw(real.key_path, names[i]);
    struct PutBack {
        const InternetSettings& real;
        const wchar_t* const* names;
        std::optional<RawValue>* saved;
        DWORD disposition;
        ~PutBack() {
            for (int i = 0; i < 3; ++i) {
                if (saved[i])
                    TestKey::write_raw(real.key_path, names[i], *saved[i]);
                else
                    TestKey::remove_raw(real.key_path, names[i]);
            }
            if (disposition == REG_CREATED_NEW_KEY)
                ::RegDeleteKeyW(HKEY_CURRENT_USER, real.key_path.c_str());
        }
    } put_back{real, names, saved, disposition};

    std::vector<DWORD> notes;
    const WindowsSystemProxy backend(InternetSettings{.notify = [&](DWORD option) {
        notes.push_back(option);
        notify_wininet(option);
    }});
    const auto before = backend.snapshot();
    ASSERT_TRUE(before.has_value()) << before.error();
    ASSERT_TRUE(backend.set(17897).has_value());
    EXPECT_EQ(backend.read_current_proxy().value(), "127.0.0.1:17897");
    ASSERT_TRUE(backend.restore_system_proxy(*before).has_value());
    EXPECT_EQ(backend.snapshot().value(), *before);
    EXPECT_THAT(notes, ElementsAre(39u, 37u, 39u, 37u));
}

}  // namespace
}  // namespace zorl_cli::proxy
